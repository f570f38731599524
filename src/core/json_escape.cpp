/*
 * Writes a string as a JSON literal in one pass, copying each run of unescaped bytes whole and
 * adding an escape only for a quote, a backslash or a control byte. Bytes from 0x80 up are copied
 * as they are, so UTF-8 text is neither checked nor altered.
 */
#include "core/json_escape.hpp"

namespace qn::json {

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + utf8.size() + 2);
    out.push_back('"');
    // Copy runs of bytes that need no escape in one go; most strings have no escape at all.
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // A byte stays in the current run unless it is below 0x20, a quote or a backslash. For a"b
        // the run "a" is flushed at i = 1, \" is appended, and the run restarts at 2.
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(utf8.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0f]);
        }
    }
    out.append(utf8.data() + run_start, utf8.size() - run_start);
    out.push_back('"');
}

}  // namespace qn::json

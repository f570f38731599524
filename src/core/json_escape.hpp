// JSON string writing shared by every JSON text the system hands out (port lists, parsed
// messages). Only the escapes JSON requires are applied, so valid UTF-8 passes through unchanged
// and the output stays byte-for-byte predictable.
#pragma once

#include <string>
#include <string_view>

namespace qn::json {

// Appends `utf8` to `out` as a JSON string literal, surrounding quotes included:
// '"' -> \"   '\\' -> \\   0x08 -> \b   0x0c -> \f   '\n' -> \n   '\r' -> \r   '\t' -> \t,
// every other byte below 0x20 -> \u00XX (two lower-case hex digits); all other bytes unchanged.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace qn::json

/*
 * Renders an error chain as its outermost message, followed by a "Caused by:" section that lists
 * each cause.
 */
#include "core/error_report.hpp"

#include <fmt/format.h>

namespace qn {
namespace {

void append_indented(std::string& out, const std::string& text, std::string_view first_prefix,
                     std::string_view continuation_prefix) {
    out += first_prefix;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += continuation_prefix;
    }
}

}  // namespace

std::string error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string out = error.message();
    if (chain.size() <= 1) return out;
    out += "\n\nCaused by:";
    // With two or more causes each is numbered from 0, right-aligned in five columns ("    0: "),
    // while a single cause is only indented four spaces; continuation lines of a multi-line cause
    // get matching indentation.
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        out.push_back('\n');
        if (numbered) {
            append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), "       ");
        } else {
            append_indented(out, chain[i], "    ", "    ");
        }
    }
    return out;
}

}  // namespace qn

// Text forms used in log lines and debug texts: quoted strings, byte lists, optionals.
// Every log text of the system that shows such a value is built from these, so the forms stay
// identical everywhere ("[1, 2]", "[0a, ff]", "Some(\"x\")", "None").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qn::debug_fmt {

// A string in double quotes with \" \\ \n \r \t \0 escaped and other control characters
// (U+0001..U+001F, U+007F, U+0080..U+009F) as \u{XX}; any other UTF-8 passes unchanged.
std::string quoted(std::string_view text);

// "[1, 2, 255]"
std::string byte_list(std::span<const std::uint8_t> bytes);

// "[0a, ff]": two lower-case hex digits per byte.
std::string hex_list(std::span<const std::uint8_t> bytes);

// A duration as a decimal number with a unit suffix: the largest of s, ms, µs and ns that is
// at most the duration, with every significant fractional digit and no trailing zero
// ("1.5s", "250ms", "12.000001ms", "0ns"). Negative durations print as 0ns.
std::string duration(std::chrono::nanoseconds d);

// "Some(<inner>)" or "None".
template <typename T, typename F>
std::string optional(const std::optional<T>& value, F&& inner) {
    if (!value) return "None";
    return std::string("Some(") + std::string(inner(*value)) + ")";
}

inline std::string optional_quoted(const std::optional<std::string>& value) {
    return optional(value, [](const std::string& s) { return ::qn::debug_fmt::quoted(s); });
}

}  // namespace qn::debug_fmt

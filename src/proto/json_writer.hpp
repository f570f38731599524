// The JSON form of protobuf messages, one generic writer for the three schemas.
//
// The writer walks a message through reflection and appends its object straight into the
// caller's buffer, with no intermediate tree:
//   - members in the order the fields are declared, keys in lower camel case (msg_id: "msgId");
//   - a field holding its default value is left out (0, 0.0 and -0.0, false, empty text or bytes,
//     empty list, enumeration value 0, absent sub-message); a NaN is not zero and is written;
//   - a present sub-message is always written, as {} when all its fields are default;
//   - a field with presence (a set oneof member, a sub-message) is written whatever its value;
//   - 32-bit integers as numbers, 64-bit integers as strings of their decimal digits;
//   - floats in their shortest round-trip digits, laid out as `append_json_float` says; non-finite
//     values as null (also inside lists);
//   - texts with the JSON escapes of qn::json::append_json_string; bytes as padded standard base64;
//   - enumerations as the schema's value names. A number the schema does not list fails the whole
//     document with "Invalid variant <n>"; a list of enumerations is checked whole before its key.
// Wrappers such as the EEG cap's BoolValue, lists of byte strings and lists of floats need no
// special case: they follow from these rules ({"value":true} or {}, arrays of base64 strings,
// arrays of numbers with null).
//
// The writer keeps no state; it runs on the caller's thread, on any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

namespace qn::proto {

// The JSON writer's error. Its text form reads Error("Invalid variant 9", line: 0, column: 0);
// line and column are always 0 for errors raised while writing.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string text() const;
    bool operator==(const JsonError&) const = default;
};

// The error for an enumeration number that its schema does not list: "Invalid variant -1".
JsonError invalid_variant(long long number);

// Appends the JSON object of `message` to `out`. On failure `out` holds an incomplete text that
// the caller must drop.
std::optional<JsonError> write_json(const google::protobuf::Message& message, std::string& out);

// What write_json would fail with for `message`, found without writing anything: the first
// enumeration number, in writing order, that its schema does not list.
std::optional<JsonError> check_json(const google::protobuf::Message& message);

// Appends a finite or non-finite float as the JSON writer lays it out. With the shortest digits
// d1..dn of the value and the value in [10^(e-1), 10^e):
//   no fractional digit and e <= 13:  the digits, zeros up to e digits, ".0"     (3.0, 250.0)
//   0 < e <= 13:                      decimal point after the first e digits     (12.5)
//   -5 <= e <= 0:                     "0.", -e zeros, the digits                 (0.5, 0.000001)
//   otherwise:                        d1[.d2..dn]e<e-1>                          (1e20, 1.5e-7)
// A minus sign precedes negative values (-0.0 gives "-0.0"); NaN and the infinities give null.
void append_json_float(float value, std::string& out);
// The same layout with the shortest digits of a 64-bit value.
void append_json_double(double value, std::string& out);

}  // namespace qn::proto

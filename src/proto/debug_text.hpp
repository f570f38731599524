// The debug text of protobuf messages, the form log lines print:
//   Name { field: value, other: value }
// Every field in declaration order, set or not; sub-messages as None or Some(Name { ... });
// bytes as decimal lists; floats in their shortest round-trip form; enumeration values by their
// debug names (or their number when unnamed); a oneof as None or Some(Alternative(value)).
// Names come from the schema through the options of qn_options.proto (see schema_names.hpp).
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace qn::proto {

std::string debug_text(const google::protobuf::Message& message);

// Appends the debug text of `message` to `out`.
void append_debug_text(const google::protobuf::Message& message, std::string& out);

// Shortest text that reads back to the same value, with ".0" when whole; exponent form (1e16,
// 1.5e-5) at magnitudes of 1e16 and above or below 1e-4; NaN, inf and -inf.
std::string float_debug_text(float value);
std::string double_debug_text(double value);

}  // namespace qn::proto

// Field tables of the fast decode path (fast_decoder.hpp): for every message type of the schemas,
// one FieldOps per field, in declaration order (the order of DecodePlan::fields), that stores a
// decoded value through the field's generated accessors. The tables are generated at build time
// from the schemas (tools/fast_tables_gen.cpp), so storing a value costs one call into generated
// code instead of the reflection interface's lookups.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qn::proto {

struct FieldOps {
    // Number fields (enumerations included): the raw wire value (a varint as read, or the bits of
    // a fixed-width value), converted as the field's type says, then set (singular) or appended
    // (repeated).
    void (*set_value)(google::protobuf::Message& m, std::uint64_t raw);
    // Text and byte fields: the string to fill (mutable_x for a singular field, a new element of a
    // repeated one).
    std::string* (*string_to_fill)(google::protobuf::Message& m);
    // Message fields: the sub-message to merge into (mutable_x, or a new element).
    google::protobuf::Message* (*message_to_fill)(google::protobuf::Message& m);
    // clear_x.
    void (*clear)(google::protobuf::Message& m);
};

// The table of a type of the schemas (indexed like Descriptor::field(i)), or null for any other
// type and for a type without fields.
const FieldOps* field_ops(const google::protobuf::Descriptor& type);

inline std::int32_t zigzag32(std::uint32_t z) { return static_cast<std::int32_t>((z >> 1) ^ (~(z & 1u) + 1u)); }
inline std::int64_t zigzag64(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1u) + 1u)); }

}  // namespace qn::proto

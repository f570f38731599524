// The decoding table of one message type, shared by the reflection-driven wire decoder and the
// fast path in front of it (fast_decoder.hpp). Internal to src/proto: nothing else reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/fast_tables.hpp"
#include "proto/wire_decoder.hpp"

namespace qn::proto {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

struct FieldPlan {
    const google::protobuf::FieldDescriptor* field = nullptr;
    google::protobuf::FieldDescriptor::Type type{};
    google::protobuf::FieldDescriptor::CppType cpp_type{};
    WireType wire{};        // the wire type of its values when not packed
    bool repeated = false;
    const DecodePlan* message = nullptr;  // the table of a sub-message field's type
    // Enumeration fields: the listed numbers from 0 to 63 as bits, whether those are all, and
    // the type to ask about any other number.
    std::uint64_t listed_low = 0;
    bool only_low = true;
    const google::protobuf::EnumDescriptor* enum_type = nullptr;

    bool listed(std::int32_t number) const {
        const auto u = static_cast<std::uint32_t>(number);
        if (u < 64) return ((listed_low >> u) & 1u) != 0;
        return !only_low && enum_type->FindValueByNumber(number) != nullptr;
    }
};

// What the fast path (fast_decoder.hpp) does with one record of a field in a given wire type:
// read a value of that kind, or defer the payload to the reflection decoder.
enum class FastAction : std::uint8_t {
    Defer,          // unknown field, foreign wire type, or a group
    Varint,
    Enum,           // a varint whose number is checked against the listed values
    Fixed32,
    Fixed64,
    Bytes,
    Text,           // length-delimited, checked as UTF-8
    Message,
    PackedVarint,
    PackedEnum,
    PackedFixed32,
    PackedFixed64,
};

inline FastAction fast_action(const FieldPlan& f, WireType wire) {
    using google::protobuf::FieldDescriptor;
    switch (f.cpp_type) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return f.message != nullptr && wire == WireType::LengthDelimited ? FastAction::Message : FastAction::Defer;
        case FieldDescriptor::CPPTYPE_STRING:
            if (wire != WireType::LengthDelimited) return FastAction::Defer;
            return f.type == FieldDescriptor::TYPE_STRING ? FastAction::Text : FastAction::Bytes;
        default:
            break;
    }
    const bool is_enum = f.cpp_type == FieldDescriptor::CPPTYPE_ENUM;
    if (f.repeated && wire == WireType::LengthDelimited) {
        switch (f.wire) {
            case WireType::Varint: return is_enum ? FastAction::PackedEnum : FastAction::PackedVarint;
            case WireType::ThirtyTwoBit: return FastAction::PackedFixed32;
            case WireType::SixtyFourBit: return FastAction::PackedFixed64;
            default: return FastAction::Defer;
        }
    }
    if (wire != f.wire) return FastAction::Defer;
    switch (f.wire) {
        case WireType::Varint: return is_enum ? FastAction::Enum : FastAction::Varint;
        case WireType::ThirtyTwoBit: return FastAction::Fixed32;
        case WireType::SixtyFourBit: return FastAction::Fixed64;
        default: return FastAction::Defer;
    }
}

struct FastKey {
    FastAction action = FastAction::Defer;
    std::uint8_t field_index = 0;  // into DecodePlan::fields (fields 1 to 15 of a message)
};

class DecodePlan {
public:
    const google::protobuf::Descriptor* descriptor = nullptr;
    // The generated class of this type and its reflection; null when the type has none.
    const google::protobuf::Message* prototype = nullptr;
    const google::protobuf::Reflection* reflection = nullptr;
    std::vector<FieldPlan> fields;

    // The field with this number, or null: what Descriptor::FindFieldByNumber finds.
    const FieldPlan* find(std::uint32_t number) const {
        if (number < by_number.size()) {
            const std::uint16_t i = by_number[number];
            return i == 0 ? nullptr : &fields[i - 1];
        }
        if (sparse.empty()) return nullptr;
        auto it = sparse.find(number);
        return it == sparse.end() ? nullptr : &fields[it->second];
    }

    // The generated stores of the fast path, one per field (null for a type the schemas do not
    // define, whose payloads the fast path defers).
    const FieldOps* ops = nullptr;
    // The fast path's action for each one-byte key (field numbers 1 to 15), by the key byte.
    std::array<FastKey, 128> one_byte_keys{};
    // Bit i: fields[i] is repeated (for the first 64 fields).
    std::uint64_t repeated_mask = 0;

    // Index + 1 into `fields` for numbers up to the densely stored limit, 0 for none.
    std::vector<std::uint16_t> by_number;
    std::unordered_map<std::uint32_t, std::size_t> sparse;  // numbers above that limit
};

}  // namespace qn::proto

/*
 * Decodes protobuf wire bytes into messages through reflection, guided by one decode plan per
 * message type that is cached for the life of the process. decode_plan builds each plan under a
 * mutex: field entries, lookup by field number, enumeration value masks and one-byte key entries,
 * recursing into message-typed fields. A Decoder walks the input with one cursor. merge_one reads
 * a key and either skips the record or hands it to merge_field, which dispatches on the field's
 * C++ type and recurses into sub-messages with a shrinking budget. On failure the first
 * description is kept and each enclosing level adds a (message, field) pair while unwinding.
 * decode clears the message before decoding and again after a failure; merge adds onto existing
 * content and keeps whatever was decoded before an error.
 */
#include "proto/wire_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/debug_fmt.hpp"
#include "proto/decode_plan.hpp"
#include "proto/schema_names.hpp"

namespace qn::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// These are the names printed in wrong-wire-type errors. "?" would need a value outside the six
// enumerators, and both key readers reject raw wire types above 5.
const char* wire_type_name(WireType wt) {
    switch (wt) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// The wire type a field's values use when not packed.
WireType wire_type_of(const FieldDescriptor& field) {
    // A packed repeated field arrives as LengthDelimited instead; merge_field accepts that form
    // before it compares against this type.
    switch (field.type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_SINT32:
        case FieldDescriptor::TYPE_SINT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_ENUM:
            return WireType::Varint;
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE:
            return WireType::SixtyFourBit;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT:
            return WireType::ThirtyTwoBit;
        case FieldDescriptor::TYPE_GROUP:
            return WireType::StartGroup;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return WireType::LengthDelimited;
    }
    return WireType::LengthDelimited;
}

// One decoded scalar, before it is stored into its field.
union Scalar {
    // read_scalar fills u64 for varints and 64-bit fixed values, and u32 by raw copy for 32-bit
    // ones. store_scalar reads float and double back through f32 and f64, which share those bytes.
    std::uint64_t u64;
    std::uint32_t u32;
    float f32;
    double f64;
};

}  // namespace

namespace {

// Field numbers up to this are looked up in a flat table; larger ones in a hash map.
constexpr std::uint32_t kDenseNumbers = 1024;

// Every table built so far, by message type. Guards nothing else; never held while decoding.
struct PlanRegistry {
    std::mutex mutex;
    std::unordered_map<const Descriptor*, std::unique_ptr<DecodePlan>> plans;
};

PlanRegistry& plan_registry() {
    // Never deleted, so references returned by decode_plan stay valid even while other statics are
    // torn down at exit.
    static auto* registry = new PlanRegistry;  // kept for the life of the process, like the tables
    return *registry;
}

// Builds the table of `type` and those it needs, registry locked. A type that refers back to
// itself finds its own (still incomplete) table in the registry.
const DecodePlan* plan_locked(PlanRegistry& registry, const Descriptor* type) {
    // operator[] inserts an empty slot the first time a type is seen. The slot is filled before
    // any recursion, so a type that refers back to itself gets this partly built plan instead of
    // looping.
    auto& slot = registry.plans[type];
    if (slot) return slot.get();
    slot = std::make_unique<DecodePlan>();
    DecodePlan* plan = slot.get();
    plan->descriptor = type;
    // The code allows a null prototype. Then reflection stays unset, merge_with never treats a
    // message as generated, and the Decoder uses each message's own reflection.
    plan->prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    plan->ops = field_ops(*type);
    if (plan->prototype != nullptr) plan->reflection = plan->prototype->GetReflection();
    const int count = type->field_count();
    plan->fields.reserve(static_cast<std::size_t>(count));
    std::uint32_t dense_max = 0;
    for (int i = 0; i < count; ++i) {
        const FieldDescriptor* field = type->field(i);
        FieldPlan fp;
        fp.field = field;
        fp.type = field->type();
        fp.cpp_type = field->cpp_type();
        fp.wire = wire_type_of(*field);
        fp.repeated = field->is_repeated();
        if (fp.cpp_type == FieldDescriptor::CPPTYPE_ENUM) {
            fp.enum_type = field->enum_type();
            for (int v = 0; v < fp.enum_type->value_count(); ++v) {
                const auto number = static_cast<std::uint32_t>(fp.enum_type->value(v)->number());
                // Value numbers 0 to 63 become bits of listed_low; number 5 sets 0x20. A negative
                // number converts to a large unsigned value, so it also clears only_low.
                if (number < 64) {
                    fp.listed_low |= std::uint64_t{1} << number;
                } else {
                    fp.only_low = false;
                }
            }
        }
        plan->fields.push_back(fp);
        const auto number = static_cast<std::uint32_t>(field->number());
        // dense_max is the highest field number below 1024, so by_number gets that number plus one
        // slots instead of a fixed 1024.
        if (number < kDenseNumbers) dense_max = std::max(dense_max, number);
    }
    plan->by_number.assign(dense_max + 1, 0);
    for (std::size_t i = 0; i < plan->fields.size(); ++i) {
        const auto number = static_cast<std::uint32_t>(plan->fields[i].field->number());
        if (number < kDenseNumbers) {
            // Entries hold index plus one so that zero can mean no field. The field at index 0
            // with number 3 stores 1 at slot 3.
            plan->by_number[number] = static_cast<std::uint16_t>(i + 1);
        } else {
            plan->sparse.emplace(number, i);
        }
    }
    // Sub-plans are built only after this plan's fields vector is complete, so recursion cannot
    // reallocate it under fp. Each plan lives behind its own unique_ptr, so rehashing the map
    // during recursion does not move it. Groups get no sub-plan because merge_field skips them.
    for (auto& fp : plan->fields) {
        if (fp.cpp_type == FieldDescriptor::CPPTYPE_MESSAGE && fp.type != FieldDescriptor::TYPE_GROUP) {
            fp.message = plan_locked(registry, fp.field->message_type());
        }
    }
    for (std::size_t i = 0; i < plan->fields.size(); ++i) {
        const FieldPlan& fp = plan->fields[i];
        // Only the first 64 fields can get a bit in repeated_mask.
        if (fp.repeated && i < 64) plan->repeated_mask |= std::uint64_t{1} << i;
        const auto number = static_cast<std::uint32_t>(fp.field->number());
        // Keys of fields 1 to 15 fit in one byte, (number << 3) | wire, so each of the six wire
        // types gets a precomputed entry. Field 2 with LengthDelimited (2) fills slot 18.
        if (number > 15) continue;
        for (unsigned wire = 0; wire <= 5; ++wire) {
            plan->one_byte_keys[(number << 3) | wire] =
                FastKey{fast_action(fp, static_cast<WireType>(wire)), static_cast<std::uint8_t>(i)};
        }
    }
    return plan;
}

// Each merge_with call makes its own Decoder. It holds the cursor over the whole input, the first
// failure with its stack, and whether a stored enumeration value was unlisted.
class Decoder {
public:
    // `generated`: the message is of its type's generated class, so the table's reflection
    // serves it and every sub-message it creates.
    Decoder(const std::uint8_t* begin, const std::uint8_t* end, bool generated)
        : p_(begin), end_(end), generated_(generated) {}

    // Top level: fields up to the end of the input, with the full budget.
    bool merge_top(Message& message, const DecodePlan& plan) {
        const Reflection& refl = reflection_of(message, plan);
        // A record that would overrun the input fails in its own reader, so p_ never passes end_
        // and the loop ends exactly at the end.
        while (p_ < end_) {
            if (!merge_one(message, plan, refl, kRecursionLimit)) return false;
        }
        return true;
    }

    // Moves the error out, so it is meant to be called once, after merge_top has returned false.
    DecodeError take_error() { return std::move(error_); }
    bool unlisted_enum() const { return unlisted_enum_; }

private:
    const Reflection& reflection_of(const Message& message, const DecodePlan& plan) const {
        // For a message of the exact generated class, the plan's cached reflection replaces a
        // virtual call at every level.
        return generated_ ? *plan.reflection : *message.GetReflection();
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Callers return its false at once, so the first description set is the one that gets
    // reported.
    [[gnu::noinline, gnu::cold]] bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    // The fast paths below are inline and handle the common one-byte forms; everything else,
    // every failure included, takes the general path, which starts over from the same byte.
    bool read_varint(std::uint64_t& out) {
        // A byte below 0x80 is a complete varint, so 0x05 gives 5. A larger byte or the end of
        // input goes to the general path, which reads again from the same byte.
        if (p_ != end_ && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        return read_varint_general(out);
    }

    [[gnu::noinline]] bool read_varint_general(std::uint64_t& out) {
        std::uint64_t value = 0;
        // Nine bytes of 7 bits cover 63 bits, so a tenth byte may only add bit 63 and must be 0 or
        // 1. For example, AC 02 gives 0x2C | (0x02 << 7) = 300.
        for (unsigned i = 0; i < 10; ++i) {
            if (p_ == end_) return fail("invalid varint");
            const std::uint8_t b = *p_++;
            if (i == 9 && b > 1) return fail("invalid varint");
            value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (b < 0x80) {
                out = value;
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool read_key(std::uint32_t& tag, WireType& wt) {
        if (p_ != end_) [[likely]] {
            const std::uint8_t b = *p_;
            // One byte with a valid wire type and a tag from 1 to 15.
            if (b < 0x80 && b >= 8 && (b & 7) <= 5) [[likely]] {
                // 0x08 gives tag 1 as Varint; 0x12 gives tag 2 as LengthDelimited.
                ++p_;
                tag = b >> 3;
                wt = static_cast<WireType>(b & 7);
                return true;
            }
        }
        return read_key_general(tag, wt);
    }

    // Bytes below 8 (tag 0), wire types 6 and 7, and multi-byte keys all arrive here, and the
    // checks below say which rule failed.
    [[gnu::noinline]] bool read_key_general(std::uint32_t& tag, WireType& wt) {
        std::uint64_t key;
        if (!read_varint(key)) return false;
        // Keys wider than 32 bits are rejected before the shift, so a tag fits in uint32.
        if (key > 0xffffffffULL) return fail(fmt::format("invalid key value: {}", key));
        const unsigned raw_wt = static_cast<unsigned>(key & 7);
        if (raw_wt > 5) return fail(fmt::format("invalid wire type value: {}", raw_wt));
        tag = static_cast<std::uint32_t>(key >> 3);
        if (tag == 0) return fail("invalid tag value: 0");
        wt = static_cast<WireType>(raw_wt);
        return true;
    }

    // A length prefix and the check that that many bytes remain in the whole input.
    bool read_length(std::size_t& len) {
        // remaining() still counts the prefix byte here, so len < remaining() means that all len
        // bytes after it are present. A prefix of 3 with 4 bytes left passes.
        if (p_ != end_ && *p_ < 0x80 && std::size_t{*p_} < remaining()) [[likely]] {
            len = *p_++;
            return true;
        }
        std::uint64_t v;
        if (!read_varint(v)) return false;
        // The check is against the whole input, not the enclosing sub-message. merge_nested
        // catches a sub-message overrun afterwards.
        if (v > remaining()) return fail("buffer underflow");
        len = static_cast<std::size_t>(v);
        return true;
    }

    bool check_wire_type(WireType expected, WireType actual) {
        if (expected == actual) [[likely]] return true;
        return wrong_wire_type(expected, actual);
    }

    [[gnu::noinline, gnu::cold]] bool wrong_wire_type(WireType expected, WireType actual) {
        return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                                wire_type_name(expected)));
    }

    // One record of `message`: its key, then the field it names or a skip.
    bool merge_one(Message& message, const DecodePlan& plan, const Reflection& refl, std::uint32_t budget) {
        std::uint32_t tag;
        WireType wt;
        if (!read_key(tag, wt)) return false;
        const FieldPlan* field = plan.find(tag);
        // A tag with no field in the plan is skipped, not treated as an error.
        if (field == nullptr) return skip_field(wt, tag, budget);
        if (!merge_field(message, refl, *field, wt, budget)) {
            // Entries are added while the failure unwinds, so the innermost message comes first,
            // as in [(Inner, x), (Outer, inner)]. A failure while skipping an unknown field adds
            // no entry for its own level.
            error_.stack.emplace_back(std::string(message_display_name(*plan.descriptor)),
                                      std::string(field_stack_name(*field->field)));
            return false;
        }
        return true;
    }

    bool skip_field(WireType wt, std::uint32_t tag, std::uint32_t budget) {
        // The budget is checked for every skipped record, so at zero budget even a plain varint
        // skip fails. Each nested group costs one unit.
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (wt) {
            case WireType::Varint: {
                std::uint64_t ignored;
                if (!read_varint(ignored)) return false;
                break;
            }
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited:
                // This length goes through the shared bound check below, not through read_length.
                if (!read_varint(len)) return false;
                break;
            case WireType::StartGroup:
                for (;;) {
                    std::uint32_t inner_tag;
                    WireType inner_wt;
                    if (!read_key(inner_tag, inner_wt)) return false;
                    if (inner_wt == WireType::EndGroup) {
                        // The end key must carry the group's own tag. A group with tag 5 must end
                        // with the key (5 << 3) | 4 = 0x2C.
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip_field(inner_wt, inner_tag, budget - 1)) return false;
                }
                break;
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        // Only the fixed-width and length-delimited cases leave len above zero; varints and groups
        // pass this check with 0.
        if (len > remaining()) return fail("buffer underflow");
        p_ += len;
        return true;
    }

    // One value of a non-message, non-text field, read with the field's own wire type.
    bool read_scalar(const FieldPlan& field, Scalar& out) {
        switch (field.wire) {
            case WireType::Varint:
                return read_varint(out.u64);
            case WireType::ThirtyTwoBit:
                if (remaining() < 4) return fail("buffer underflow");
                std::memcpy(&out.u32, p_, 4);  // little-endian host
                p_ += 4;
                return true;
            case WireType::SixtyFourBit:
                if (remaining() < 8) return fail("buffer underflow");
                std::memcpy(&out.u64, p_, 8);
                p_ += 8;
                return true;
            default:
                return fail("invalid wire type");  // not reached: callers pass numeric fields only
        }
    }

    void store_scalar(Message& m, const Reflection& r, const FieldPlan& fp, const Scalar& v) {
        const FieldDescriptor* f = fp.field;
        const bool rep = fp.repeated;
        switch (fp.type) {
            case FieldDescriptor::TYPE_INT32:
            case FieldDescriptor::TYPE_SFIXED32: {
                // A negative int32 is sent as a ten-byte varint of its 64-bit sign extension.
                // Keeping the low 32 bits turns 0xFFFFFFFFFFFFFFFF back into -1. For SFIXED32, the
                // four copied bytes sit in the low half of u64, which Scalar{} zeroed.
                const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.u64));
                rep ? r.AddInt32(&m, f, x) : r.SetInt32(&m, f, x);
                break;
            }
            case FieldDescriptor::TYPE_SINT32: {
                const auto z = static_cast<std::uint32_t>(v.u64);
                // This is the zigzag decode (z >> 1) ^ -(z & 1): 3 gives 1 ^ 0xFFFFFFFF = -2, and
                // 4 gives 2.
                const auto x = static_cast<std::int32_t>((z >> 1) ^ (~(z & 1) + 1));
                rep ? r.AddInt32(&m, f, x) : r.SetInt32(&m, f, x);
                break;
            }
            case FieldDescriptor::TYPE_INT64:
            case FieldDescriptor::TYPE_SFIXED64: {
                const auto x = static_cast<std::int64_t>(v.u64);
                rep ? r.AddInt64(&m, f, x) : r.SetInt64(&m, f, x);
                break;
            }
            case FieldDescriptor::TYPE_SINT64: {
                const auto x = static_cast<std::int64_t>((v.u64 >> 1) ^ (~(v.u64 & 1) + 1));
                rep ? r.AddInt64(&m, f, x) : r.SetInt64(&m, f, x);
                break;
            }
            case FieldDescriptor::TYPE_UINT32: {
                const auto x = static_cast<std::uint32_t>(v.u64);
                rep ? r.AddUInt32(&m, f, x) : r.SetUInt32(&m, f, x);
                break;
            }
            case FieldDescriptor::TYPE_FIXED32:
                rep ? r.AddUInt32(&m, f, v.u32) : r.SetUInt32(&m, f, v.u32);
                break;
            case FieldDescriptor::TYPE_UINT64:
            case FieldDescriptor::TYPE_FIXED64:
                rep ? r.AddUInt64(&m, f, v.u64) : r.SetUInt64(&m, f, v.u64);
                break;
            case FieldDescriptor::TYPE_BOOL:
                // Any non-zero varint is stored as true.
                rep ? r.AddBool(&m, f, v.u64 != 0) : r.SetBool(&m, f, v.u64 != 0);
                break;
            case FieldDescriptor::TYPE_FLOAT:
                rep ? r.AddFloat(&m, f, v.f32) : r.SetFloat(&m, f, v.f32);
                break;
            case FieldDescriptor::TYPE_DOUBLE:
                rep ? r.AddDouble(&m, f, v.f64) : r.SetDouble(&m, f, v.f64);
                break;
            case FieldDescriptor::TYPE_ENUM: {
                // Open enumerations: any int32 is kept, named or not.
                const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.u64));
                if (!fp.listed(x)) unlisted_enum_ = true;
                rep ? r.AddEnumValue(&m, f, x) : r.SetEnumValue(&m, f, x);
                break;
            }
            default:
                break;
        }
    }

    bool merge_field(Message& m, const Reflection& r, const FieldPlan& fp, WireType wt, std::uint32_t budget) {
        const FieldDescriptor* f = fp.field;
        switch (fp.cpp_type) {
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                if (fp.type == FieldDescriptor::TYPE_GROUP) {
                    // Groups do not exist in proto3 schemas; treat the field as unknown.
                    return skip_field(wt, static_cast<std::uint32_t>(f->number()), budget);
                }
                if (!check_wire_type(WireType::LengthDelimited, wt)) return false;
                // A repeated field gets a new element for each record. For a singular field the
                // existing sub-message is merged into, so two records for the same field combine.
                Message* sub = fp.repeated ? r.AddMessage(&m, f) : r.MutableMessage(&m, f);
                return merge_nested(*sub, *fp.message, budget);
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                if (!check_wire_type(WireType::LengthDelimited, wt)) return false;
                std::size_t len = 0;  // set by read_length whenever it succeeds
                if (!read_length(len)) return false;
                const std::uint8_t* data = p_;
                // The cursor moves past the bytes before validation, so on failure it already
                // stands beyond them.
                p_ += len;
                // Only TYPE_STRING is checked for UTF-8; BYTES fields accept any bytes.
                if (fp.type == FieldDescriptor::TYPE_STRING && !is_valid_utf8({data, len})) {
                    // A singular string is set to empty before the failure, so the rejected bytes
                    // never reach it. A repeated one gets no element.
                    if (!fp.repeated) r.SetString(&m, f, std::string());
                    return fail("invalid string value: data is not UTF-8 encoded");
                }
                std::string value(reinterpret_cast<const char*>(data), len);
                if (fp.repeated) {
                    r.AddString(&m, f, std::move(value));
                } else {
                    r.SetString(&m, f, std::move(value));
                }
                return true;
            }
            default:
                break;
        }
        // Numbers, flags and enumerations.
        if (fp.repeated && wt == WireType::LengthDelimited) {
            // A packed run: values of the element's own wire type up to the announced length.
            std::size_t len = 0;  // set by read_length whenever it succeeds
            if (!read_length(len)) return false;
            const std::uint8_t* run_end = p_ + len;
            // Each packed value is read against the whole input, so the last one can cross
            // run_end. That is caught after the loop, once the values are already stored. A packed
            // fixed32 run of length 6 reads 4 bytes, then 4 more, ends 2 bytes past run_end and
            // fails.
            while (p_ < run_end) {
                Scalar v{};
                if (!read_scalar(fp, v)) return false;
                store_scalar(m, r, fp, v);
            }
            if (p_ != run_end) return fail("delimited length exceeded");
            return true;
        }
        // A repeated field sent unpacked, one value per record, also arrives here and appends one
        // element.
        if (!check_wire_type(fp.wire, wt)) return false;
        Scalar v{};
        if (!read_scalar(fp, v)) return false;
        store_scalar(m, r, fp, v);
        return true;
    }

    // A length-delimited sub-message merged into `sub`, one unit of budget lower. Its records
    // are read against the whole input; running past the announced length is reported after the
    // record that did so.
    bool merge_nested(Message& sub, const DecodePlan& plan, std::uint32_t budget) {
        if (budget == 0) return fail("recursion limit reached");
        std::size_t len = 0;  // set by read_length whenever it succeeds
        if (!read_length(len)) return false;
        const std::uint8_t* sub_end = p_ + len;
        const Reflection& refl = reflection_of(sub, plan);
        while (p_ < sub_end) {
            // With kRecursionLimit K, K nested levels decode, and the next level fails at the zero
            // check above.
            if (!merge_one(sub, plan, refl, budget - 1)) return false;
        }
        if (p_ != sub_end) return fail("delimited length exceeded");
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const bool generated_;
    // Set by any stored enumeration value that is not listed, and never cleared afterwards.
    bool unlisted_enum_ = false;
    // Holds the first failure's description and the (message, field) stack that is built as calls
    // unwind.
    DecodeError error_;
};

}  // namespace

// Lead bytes C0, C1 and F5 to FF are rejected, as are continuation bytes 80 to BF used as leads.
// Each lead narrows the range of the second byte, and later bytes need only the 10xxxxxx form. E0
// 80 80 fails as overlong, and ED A0 80 fails as a surrogate.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            width = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            width = 3;
            if (b == 0xe0) lo = 0xa0;        // no overlong forms
            else if (b == 0xed) hi = 0x9f;   // no surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            width = 4;
            if (b == 0xf0) lo = 0x90;        // no overlong forms
            else if (b == 0xf4) hi = 0x8f;   // nothing above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the span is rejected.
        if (n - i < width) return false;
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        for (std::size_t k = 2; k < width; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
        }
        i += width;
    }
    return true;
}

// The output reads DecodeError { description: "...", stack: [("Msg", "field"), ...] }, with each
// text passed through debug_fmt::quoted.
std::string DecodeError::debug_text() const {
    std::string out = "DecodeError { description: ";
    out += debug_fmt::quoted(description);
    out += ", stack: [";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) out += ", ";
        out += "(";
        out += debug_fmt::quoted(stack[i].first);
        out += ", ";
        out += debug_fmt::quoted(stack[i].second);
        out += ")";
    }
    out += "] }";
    return out;
}

const DecodePlan& decode_plan(const google::protobuf::Descriptor& type) {
    auto& registry = plan_registry();
    // The lock is held for the whole build, recursion included, so no other thread can get a plan
    // that is still being built. plan_locked does not lock again, so recursion does not deadlock.
    std::lock_guard<std::mutex> guard(registry.mutex);
    return *plan_locked(registry, &type);
}

namespace {

std::optional<DecodeError> merge_with(std::span<const std::uint8_t> bytes, Message& message, const DecodePlan& plan,
                                      DecodeNotes* notes) {
    // typeid gives the dynamic type. Only a message of the exact generated class uses the plan's
    // cached reflection; any other implementation of the same descriptor uses its own.
    const bool generated = plan.prototype != nullptr && typeid(message) == typeid(*plan.prototype);
    Decoder decoder(bytes.data(), bytes.data() + bytes.size(), generated);
    if (decoder.merge_top(message, plan)) {
        // notes is written only on success, so after a failure the caller's notes are left as they
        // were.
        if (notes != nullptr) notes->unlisted_enum = decoder.unlisted_enum();
        return std::nullopt;
    }
    return decoder.take_error();
}

}  // namespace

std::optional<DecodeError> merge(std::span<const std::uint8_t> bytes,
                                 google::protobuf::Message& message) {
    // Fields are added onto what the message already holds, and after a failure the part decoded
    // so far stays in it.
    return merge_with(bytes, message, decode_plan(*message.GetDescriptor()), nullptr);
}

std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message,
                                  const DecodePlan& plan, DecodeNotes* notes) {
    // Cleared first so that decode replaces the content rather than merging into it, and cleared
    // again on failure so that no partial message is left.
    message.Clear();
    auto error = merge_with(bytes, message, plan, notes);
    if (error) message.Clear();
    return error;
}

std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes,
                                  google::protobuf::Message& message) {
    // Finds or builds the plan on every call and takes the registry lock each time. A caller that
    // already holds a plan can pass it to the other overload instead.
    return decode(bytes, message, decode_plan(*message.GetDescriptor()));
}

}  // namespace qn::proto

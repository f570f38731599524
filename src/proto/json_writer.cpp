/*
 * Turns a protobuf message into JSON text through reflection, and separately checks, without
 * writing anything, whether that would succeed. Writer walks every field in declaration order: it
 * skips absent or default singular fields and empty repeated ones, quotes 64-bit integers, writes
 * bytes as base64, enumerations by name and floating values through append_shortest. It stops at
 * the first enumeration number the schema does not list and keeps that number for invalid_variant.
 * Checker repeats that walk over only the fields from which an enumeration can be reached, using
 * EnumPaths built once per type under the registry mutex. On failure, write_json leaves in `out`
 * whatever it had already appended.
 */
#include "proto/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <typeinfo>
#include <unordered_map>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "core/base64.hpp"
#include "core/debug_fmt.hpp"
#include "core/json_escape.hpp"

namespace qn::proto {

namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A signed 64-bit minimum, the widest value passed here, takes 20 characters, so the 24-byte
// buffer always holds the result.
template <typename Int>
void append_int(Int value, std::string& out) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Lays out the shortest round-trip digits of a value by its decimal exponent (see the header).
template <typename T>
void append_shortest(T value, std::string& out) {
    // NaN and the infinities have no JSON number form, so they become null.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // Zero keeps its sign, giving "0.0" or "-0.0".
    if (value == 0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // to_chars in scientific form without a precision gives the shortest digits that read back
    // to the same value (the closest of them when there are several): "-1.2345679e+14".
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // Shortest round-trip digits take at most 17 characters for a double, so 40 leaves room.
    char digits[40];
    std::size_t n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    // For "1.5e+03" the loop above leaves digits "15" (n = 2), and this parse gives x = 3.
    int x = 0;  // scientific exponent: value in [10^x, 10^(x+1))
    if (p < end) {
        ++p;
        if (p < end && *p == '+') ++p;
        std::from_chars(p, end, x);
    }
    // e counts the digits before the decimal point; x = 3 gives e = 4.
    const int e = x + 1;
    const auto un = static_cast<int>(n);
    // The digits fit left of the point with zero padding. For digits "15" and e = 4: "15" + "00" +
    // ".0" gives "1500.0". Thirteen integer digits is the most written this way.
    if (un <= e && e <= 13) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(e - un), '0');
        out.append(".0");
    } else if (0 < e && e <= 13) {
        out.append(digits, static_cast<std::size_t>(e));
        out.push_back('.');
        out.append(digits + e, n - static_cast<std::size_t>(e));
    } else if (-5 <= e && e <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-e), '0');
        out.append(digits, n);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        out.push_back('e');
        append_int(x, out);
    }
}

// Writes a comma before every key but the first in the object, which is why `first` is shared
// across all fields of one object.
void append_key(const FieldDescriptor& field, bool& first, std::string& out) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(field.json_name());
    out.append("\":");
}

// Byte fields are written as base64::encode_into output between quotes.
void append_bytes(const std::string& bytes, std::string& out) {
    out.push_back('"');
    base64::encode_into(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
    out.push_back('"');
}

// Appends to a caller's string. bad_number_ records the enumeration number that stopped the walk.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // `descriptor` is the message's own (the field's message type); passing it saves a virtual
    // metadata lookup per object.
    bool object(const Message& message, const google::protobuf::Descriptor* descriptor) {
        // The reflection is fetched once per object and shared by all its fields.
        const Reflection* r = message.GetReflection();
        out_.push_back('{');
        bool first = true;
        const int count = descriptor->field_count();
        for (int i = 0; i < count; ++i) {
            const FieldDescriptor& field = *descriptor->field(i);
            const bool ok = field.is_repeated() ? repeated(message, *r, field, first)
                                                : singular(message, *r, field, first);
            // The first unlisted enumeration aborts the whole walk up through every enclosing
            // object, leaving brackets unclosed in out_.
            if (!ok) return false;
        }
        out_.push_back('}');
        return true;
    }

    // Meaningful only after object has returned false.
    long long bad_number() const { return bad_number_; }

private:
    // Fails for an open-enumeration number that the enum type does not list, and records that
    // number.
    bool enum_name(const FieldDescriptor& field, int number, const EnumValueDescriptor*& value) {
        value = field.enum_type()->FindValueByNumber(number);
        if (value != nullptr) return true;
        bad_number_ = number;
        return false;
    }

    void append_enum(const EnumValueDescriptor& value) {
        out_.push_back('"');
        out_.append(value.name());
        out_.push_back('"');
    }

    // A singular field: written when present (fields with presence) or when not default.
    bool singular(const Message& m, const Reflection& r, const FieldDescriptor& f, bool& first) {
        const bool presence = f.has_presence();
        if (presence && !r.HasField(m, &f)) return true;
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: {
                const auto v = r.GetInt32(m, &f);
                if (v == 0 && !presence) return true;
                append_key(f, first, out_);
                append_int(v, out_);
                return true;
            }
            case FieldDescriptor::CPPTYPE_UINT32: {
                const auto v = r.GetUInt32(m, &f);
                if (v == 0 && !presence) return true;
                append_key(f, first, out_);
                append_int(v, out_);
                return true;
            }
            case FieldDescriptor::CPPTYPE_INT64: {
                const auto v = r.GetInt64(m, &f);
                if (v == 0 && !presence) return true;
                append_key(f, first, out_);
                // 64-bit integers are quoted as strings, as the proto3 JSON mapping writes them.
                out_.push_back('"');
                append_int(v, out_);
                out_.push_back('"');
                return true;
            }
            case FieldDescriptor::CPPTYPE_UINT64: {
                const auto v = r.GetUInt64(m, &f);
                if (v == 0 && !presence) return true;
                append_key(f, first, out_);
                out_.push_back('"');
                append_int(v, out_);
                out_.push_back('"');
                return true;
            }
            case FieldDescriptor::CPPTYPE_FLOAT: {
                const auto v = r.GetFloat(m, &f);
                if (v == 0 && !presence) return true;  // 0.0 and -0.0; NaN is written
                append_key(f, first, out_);
                append_json_float(v, out_);
                return true;
            }
            case FieldDescriptor::CPPTYPE_DOUBLE: {
                const auto v = r.GetDouble(m, &f);
                if (v == 0 && !presence) return true;
                append_key(f, first, out_);
                append_json_double(v, out_);
                return true;
            }
            case FieldDescriptor::CPPTYPE_BOOL: {
                const bool v = r.GetBool(m, &f);
                if (!v && !presence) return true;
                append_key(f, first, out_);
                out_.append(v ? "true" : "false");
                return true;
            }
            case FieldDescriptor::CPPTYPE_ENUM: {
                const int v = r.GetEnumValue(m, &f);
                if (v == 0 && !presence) return true;
                const EnumValueDescriptor* value = nullptr;
                // The name is looked up before the key is appended, so a failure writes nothing
                // for this field.
                if (!enum_name(f, v, value)) return false;
                append_key(f, first, out_);
                append_enum(*value);
                return true;
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                // GetStringReference may return a reference into scratch, so scratch must stay
                // alive while v is used.
                std::string scratch;
                const std::string& v = r.GetStringReference(m, &f, &scratch);
                if (v.empty() && !presence) return true;
                append_key(f, first, out_);
                if (f.type() == FieldDescriptor::TYPE_BYTES) {
                    append_bytes(v, out_);
                } else {
                    json::append_json_string(out_, v);
                }
                return true;
            }
            // Singular message fields always have presence, so an absent sub-message returned
            // above. A present but empty one is written as {}.
            case FieldDescriptor::CPPTYPE_MESSAGE:
                append_key(f, first, out_);
                return object(r.GetMessage(m, &f), f.message_type());
        }
        return true;
    }

    // A repeated field: an array of every element, left out when empty.
    bool repeated(const Message& m, const Reflection& r, const FieldDescriptor& f, bool& first) {
        // An empty list writes no key at all.
        const int n = r.FieldSize(m, &f);
        if (n == 0) return true;
        // Checking every element first means a failing list appends neither its key nor a partial
        // array.
        if (f.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
            // The whole list is checked before anything of the member is written.
            for (int i = 0; i < n; ++i) {
                const EnumValueDescriptor* value = nullptr;
                if (!enum_name(f, r.GetRepeatedEnumValue(m, &f, i), value)) return false;
            }
        }
        append_key(f, first, out_);
        out_.push_back('[');
        for (int i = 0; i < n; ++i) {
            if (i != 0) out_.push_back(',');
            switch (f.cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32: append_int(r.GetRepeatedInt32(m, &f, i), out_); break;
                case FieldDescriptor::CPPTYPE_UINT32: append_int(r.GetRepeatedUInt32(m, &f, i), out_); break;
                case FieldDescriptor::CPPTYPE_INT64:
                    out_.push_back('"');
                    append_int(r.GetRepeatedInt64(m, &f, i), out_);
                    out_.push_back('"');
                    break;
                case FieldDescriptor::CPPTYPE_UINT64:
                    out_.push_back('"');
                    append_int(r.GetRepeatedUInt64(m, &f, i), out_);
                    out_.push_back('"');
                    break;
                case FieldDescriptor::CPPTYPE_FLOAT: append_json_float(r.GetRepeatedFloat(m, &f, i), out_); break;
                case FieldDescriptor::CPPTYPE_DOUBLE: append_json_double(r.GetRepeatedDouble(m, &f, i), out_); break;
                case FieldDescriptor::CPPTYPE_BOOL: out_.append(r.GetRepeatedBool(m, &f, i) ? "true" : "false"); break;
                case FieldDescriptor::CPPTYPE_ENUM: {
                    const EnumValueDescriptor* value = nullptr;
                    // The pre-check above guarantees a non-null value here.
                    enum_name(f, r.GetRepeatedEnumValue(m, &f, i), value);  // checked above
                    append_enum(*value);
                    break;
                }
                case FieldDescriptor::CPPTYPE_STRING: {
                    std::string scratch;
                    const std::string& v = r.GetRepeatedStringReference(m, &f, i, &scratch);
                    if (f.type() == FieldDescriptor::TYPE_BYTES) {
                        append_bytes(v, out_);
                    } else {
                        json::append_json_string(out_, v);
                    }
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // A failure inside an element returns with the array still open.
                    if (!object(r.GetRepeatedMessage(m, &f, i), f.message_type())) return false;
                    break;
            }
        }
        out_.push_back(']');
        return true;
    }

    std::string& out_;
    long long bad_number_ = 0;
};

// The fields of a message type through which an enumeration value can be reached: its
// enumeration fields and the sub-message fields whose types lead to one, in declaration order.
// Built once per type and kept for the life of the process.
struct EnumPaths {
    // Repetition and presence are cached so that Checker asks the descriptor nothing per visit.
    struct Field {
        const FieldDescriptor* field;
        bool repeated;
        bool presence;
        const EnumPaths* message;  // for sub-message fields, else null
    };
    const google::protobuf::Descriptor* descriptor = nullptr;
    const Message* prototype = nullptr;     // of the generated class, when there is one
    const Reflection* reflection = nullptr;  // the prototype's
    std::vector<Field> fields;
    // A recursive type reaches its own entry while that entry is still building.
    bool building = true;  // until `fields` is complete
};

struct EnumPathRegistry {
    // Entries are never removed, so references returned by enum_paths stay valid after the lock is
    // released.
    std::mutex mutex;  // guards `paths` only; never held while checking
    std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<EnumPaths>> paths;
};

EnumPathRegistry& enum_path_registry() {
    // Allocated once and never destroyed, so every EnumPaths stays valid for the life of the
    // process.
    static auto* registry = new EnumPathRegistry;
    return *registry;
}

// Registry locked. Whether an enumeration can be reached is decided over the whole reachable
// graph; a type still being built (a cycle) is taken as leading to one, which only costs a visit.
const EnumPaths* enum_paths_locked(EnumPathRegistry& registry, const google::protobuf::Descriptor* type) {
    // operator[] inserts an empty slot. The slot is filled before recursing so that a cycle finds
    // it. The reference survives later insertions because unordered_map never moves its elements.
    auto& slot = registry.paths[type];
    if (slot) return slot.get();
    slot = std::make_unique<EnumPaths>();
    EnumPaths* paths = slot.get();
    paths->descriptor = type;
    // A type with no generated class gets a null prototype and reflection, and Checker then uses
    // each message's own reflection.
    paths->prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    if (paths->prototype != nullptr) paths->reflection = paths->prototype->GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        const auto cpp = field->cpp_type();
        if (cpp == FieldDescriptor::CPPTYPE_ENUM) {
            paths->fields.push_back({field, field->is_repeated(), field->has_presence(), nullptr});
        } else if (cpp == FieldDescriptor::CPPTYPE_MESSAGE) {
            // For a type A with a field of type A, this inner call finds A's entry still building
            // and returns it at once.
            const EnumPaths* sub = enum_paths_locked(registry, field->message_type());
            // Sub-message fields whose types lead to no enumeration are dropped, so Checker never
            // enters them. A type still building is kept.
            if (sub->building || !sub->fields.empty()) {
                paths->fields.push_back({field, field->is_repeated(), field->has_presence(), sub});
            }
        }
    }
    paths->building = false;
    return paths;
}

// The lock covers only finding or building the paths; the check itself runs unlocked.
const EnumPaths& enum_paths(const google::protobuf::Descriptor* type) {
    auto& registry = enum_path_registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return *enum_paths_locked(registry, type);
}

// Visits what the writer would visit, in its order, looking only for enumeration numbers that
// the schema does not list: the same fields are skipped as default or absent, each list of
// enumerations is checked whole, present sub-messages are entered. Fields through which no
// enumeration can be reached are not visited at all.
class Checker {
public:
    // `generated`: the message is of its type's generated class (and so are its sub-messages),
    // whose reflection the paths hold.
    explicit Checker(bool generated) : generated_(generated) {}

    bool object(const Message& message, const EnumPaths& paths) {
        // A generated message uses the reflection cached in its paths, which saves a virtual call
        // per object.
        const Reflection& r = generated_ ? *paths.reflection : *message.GetReflection();
        for (const auto& f : paths.fields) {
            if (!(f.repeated ? repeated(message, r, f) : singular(message, r, f))) return false;
        }
        return true;
    }

    long long bad_number() const { return bad_number_; }

private:
    bool listed(const FieldDescriptor& field, int number) {
        if (field.enum_type()->FindValueByNumber(number) != nullptr) return true;
        bad_number_ = number;
        return false;
    }

    // A field with presence that is not set is skipped for both sub-messages and enumerations, as
    // in Writer.
    bool singular(const Message& m, const Reflection& r, const EnumPaths::Field& f) {
        if (f.presence && !r.HasField(m, f.field)) return true;
        if (f.message != nullptr) return object(r.GetMessage(m, f.field), *f.message);
        const int v = r.GetEnumValue(m, f.field);
        // A set enumeration with presence is checked even at zero, since zero need not be listed.
        if (v == 0 && !f.presence) return true;
        return listed(*f.field, v);
    }

    // Checks each element in turn, entering sub-messages, and stops at the first unlisted number.
    bool repeated(const Message& m, const Reflection& r, const EnumPaths::Field& f) {
        const int n = r.FieldSize(m, f.field);
        for (int i = 0; i < n; ++i) {
            const bool ok = f.message != nullptr ? object(r.GetRepeatedMessage(m, f.field, i), *f.message)
                                                 : listed(*f.field, r.GetRepeatedEnumValue(m, f.field, i));
            if (!ok) return false;
        }
        return true;
    }

    const bool generated_;
    long long bad_number_ = 0;
};

}  // namespace

// Gives, for example, Error("Invalid variant 7", line: 0, column: 0), with the message quoted by
// debug_fmt::quoted.
std::string JsonError::text() const {
    return "Error(" + debug_fmt::quoted(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
}

// An unlisted enumeration has no position in any source text, so line and column are 0.
JsonError invalid_variant(long long number) {
    return JsonError{"Invalid variant " + std::to_string(number), 0, 0};
}

// Returns no error when the whole message was written. Otherwise it reports the number Writer
// stopped on.
std::optional<JsonError> write_json(const Message& message, std::string& out) {
    Writer writer(out);
    if (writer.object(message, message.GetDescriptor())) return std::nullopt;
    return invalid_variant(writer.bad_number());
}

std::optional<JsonError> check_json(const Message& message) {
    const EnumPaths& paths = enum_paths(message.GetDescriptor());
    // Only a message whose dynamic class is exactly the prototype's may use the cached reflection.
    // A message built dynamically for the same descriptor uses its own.
    Checker checker(paths.prototype != nullptr && typeid(message) == typeid(*paths.prototype));
    if (checker.object(message, paths)) return std::nullopt;
    return invalid_variant(checker.bad_number());
}

// JSON float writing shared with callers outside this file, using the same layout rules as
// append_shortest.
void append_json_float(float value, std::string& out) { append_shortest(value, out); }
void append_json_double(double value, std::string& out) { append_shortest(value, out); }

}  // namespace qn::proto

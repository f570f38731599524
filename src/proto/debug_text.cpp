/*
 * Renders any protobuf message as debug text through reflection. append_debug_text writes the type
 * name, then the plain fields, then each oneof. append_field wraps a field as a list, as None/Some
 * or as a bare value. append_singular and append_repeated_element format one value by its C++ type
 * and call append_debug_text again for sub-messages. Floats and doubles go through
 * format_shortest, which rearranges the shortest scientific output of to_chars into decimal or
 * exponent form.
 */
#include "proto/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "core/debug_fmt.hpp"
#include "proto/schema_names.hpp"

namespace qn::proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Lays out the shortest digits of a finite, non-zero value (as to_chars gives them in
// scientific form, e.g. "-1.5e-05") in the decimal or exponent form.
template <typename T>
std::string format_shortest(T value) {
    // These cases return early because to_chars would give no digit string for the layout below;
    // zero keeps its sign, so -0.0 stays distinct from 0.0.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest scientific form of a double fits well within 64 characters.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    // Collects the mantissa digits without the point. For example, "1.2345e+02" gives digits
    // "12345" and exponent 2.
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars rejects a leading '+', so it is stripped before the exponent is parsed.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out;
    if (negative) out.push_back('-');
    const T magnitude = std::fabs(value);
    // Exponent form keeps the shortest mantissa. For example, 1.5e-5 comes as "1.5e-05" and
    // becomes "1.5e-5", and 1e16 comes as "1e+16" and becomes "1e16".
    if (magnitude >= static_cast<T>(1e16) || magnitude < static_cast<T>(1e-4)) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out += fmt::format("e{}", exponent);
        return out;
    }
    if (exponent >= 0) {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // Whole numbers are padded with zeros to the integer length. For example, 100 gives digits
        // "1" and int_len 3, so the result is "100.0".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            // Splits the digits at the integer length. For example, 123.45 gives "123" and "45".
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len, std::string::npos);
        }
    } else {
        // For an exponent below zero, -exponent-1 zeros go after "0.". For example, 0.00123
        // (exponent -3) becomes "0." plus two zeros plus "123".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// A number the enumeration does not list prints as plain decimal, so an unknown value from the
// wire is still shown.
void append_enum(const FieldDescriptor& field, int number, std::string& out) {
    const auto* value = field.enum_type()->FindValueByNumber(number);
    if (value != nullptr) {
        out += enum_value_debug_name(*value);
    } else {
        out += fmt::format("{}", number);
    }
}

void append_bytes(const std::string& bytes, std::string& out) {
    out += debug_fmt::byte_list(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// One value of a singular field (or of a oneof member).
void append_singular(const Message& m, const Reflection& r, const FieldDescriptor& f,
                     std::string& out) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: out += fmt::format("{}", r.GetInt32(m, &f)); break;
        case FieldDescriptor::CPPTYPE_INT64: out += fmt::format("{}", r.GetInt64(m, &f)); break;
        case FieldDescriptor::CPPTYPE_UINT32: out += fmt::format("{}", r.GetUInt32(m, &f)); break;
        case FieldDescriptor::CPPTYPE_UINT64: out += fmt::format("{}", r.GetUInt64(m, &f)); break;
        case FieldDescriptor::CPPTYPE_FLOAT: out += float_debug_text(r.GetFloat(m, &f)); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: out += double_debug_text(r.GetDouble(m, &f)); break;
        case FieldDescriptor::CPPTYPE_BOOL: out += r.GetBool(m, &f) ? "true" : "false"; break;
        case FieldDescriptor::CPPTYPE_ENUM: append_enum(f, r.GetEnumValue(m, &f), out); break;
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            // The returned reference may point into scratch, so scratch must stay alive until s
            // has been written.
            const std::string& s = r.GetStringReference(m, &f, &scratch);
            if (f.type() == FieldDescriptor::TYPE_BYTES) {
                append_bytes(s, out);
            } else {
                out += debug_fmt::quoted(s);
            }
            break;
        }
        // A sub-message prints bare here; append_field or the oneof loop adds the Some( ) around
        // it.
        case FieldDescriptor::CPPTYPE_MESSAGE: append_debug_text(r.GetMessage(m, &f), out); break;
    }
}

void append_repeated_element(const Message& m, const Reflection& r, const FieldDescriptor& f,
                             int i, std::string& out) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            out += fmt::format("{}", r.GetRepeatedInt32(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            out += fmt::format("{}", r.GetRepeatedInt64(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            out += fmt::format("{}", r.GetRepeatedUInt32(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            out += fmt::format("{}", r.GetRepeatedUInt64(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            out += float_debug_text(r.GetRepeatedFloat(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            out += double_debug_text(r.GetRepeatedDouble(m, &f, i));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            out += r.GetRepeatedBool(m, &f, i) ? "true" : "false";
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            append_enum(f, r.GetRepeatedEnumValue(m, &f, i), out);
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& s = r.GetRepeatedStringReference(m, &f, i, &scratch);
            if (f.type() == FieldDescriptor::TYPE_BYTES) {
                append_bytes(s, out);
            } else {
                out += debug_fmt::quoted(s);
            }
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            append_debug_text(r.GetRepeatedMessage(m, &f, i), out);
            break;
    }
}

// Repeated fields print as "[a, b]", or "[]" when empty. Fields with presence print as None or
// Some(v). Any other field prints its value even when it holds the default.
void append_field(const Message& m, const Reflection& r, const FieldDescriptor& f,
                  std::string& out) {
    if (f.is_repeated()) {
        out.push_back('[');
        const int n = r.FieldSize(m, &f);
        for (int i = 0; i < n; ++i) {
            if (i != 0) out += ", ";
            append_repeated_element(m, r, f, i, out);
        }
        out.push_back(']');
        return;
    }
    // Fields with presence (sub-messages, proto3 `optional` scalars) print as None/Some(...).
    if (f.has_presence()) {
        if (!r.HasField(m, &f)) {
            out += "None";
            return;
        }
        out += "Some(";
        append_singular(m, r, f, out);
        out.push_back(')');
        return;
    }
    append_singular(m, r, f, out);
}

}  // namespace

std::string float_debug_text(float value) { return format_shortest(value); }
std::string double_debug_text(double value) { return format_shortest(value); }

// For example, this gives "Name { a: 1, b: None }"; a type with no members prints its name alone.
void append_debug_text(const Message& message, std::string& out) {
    const auto& desc = *message.GetDescriptor();
    const auto& refl = *message.GetReflection();
    out += message_display_name(desc);
    bool first = true;
    // The first member opens the braces; each later member is preceded by a comma.
    auto begin_member = [&](std::string_view label) {
        out += first ? " { " : ", ";
        first = false;
        out += label;
        out += ": ";
    };
    // Plain fields in declaration order, then each oneof as one member named after it.
    for (int i = 0; i < desc.field_count(); ++i) {
        const auto& field = *desc.field(i);
        // Members of real oneofs are skipped here and printed once under their oneof's name. A
        // proto3 optional field belongs only to a synthetic oneof, so it stays here and takes the
        // presence path.
        if (field.real_containing_oneof() != nullptr) continue;
        begin_member(field_debug_label(field));
        append_field(message, refl, field, out);
    }
    // Protobuf places real oneofs ahead of synthetic ones, so this range visits only real oneofs.
    for (int i = 0; i < desc.real_oneof_decl_count(); ++i) {
        const auto& oneof = *desc.oneof_decl(i);
        begin_member(oneof.name());
        const FieldDescriptor* set = refl.GetOneofFieldDescriptor(message, &oneof);
        if (set == nullptr) {
            out += "None";
            continue;
        }
        out += "Some(";
        // Prints as "Some(Variant(value))". A message alternative gives "Some(Variant(Name { ...
        // }))" with no inner Some.
        out += field_variant_name(*set);
        out.push_back('(');
        append_singular(message, refl, *set, out);
        out += "))";
    }
    // The closing brace is written only if an opening one was.
    if (!first) out += " }";
}

std::string debug_text(const Message& message) {
    std::string out;
    append_debug_text(message, out);
    return out;
}

}  // namespace qn::proto

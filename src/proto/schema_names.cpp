/*
 * Resolves the names that debug texts and decode-error stacks print for messages, fields and
 * enumeration values. Each lookup reads a custom option from qn_options on the descriptor first
 * and falls back to the schema's own name when the option is absent or holds an empty text, so an
 * empty option never blanks a name. upper_camel and debug_case turn schema names into the fallback
 * forms for oneof members and enumeration values.
 */
#include "proto/schema_names.hpp"

#include <cctype>

#include "qn_options.pb.h"

namespace qn::proto {

std::string_view message_display_name(const google::protobuf::Descriptor& message) {
    const auto& opts = message.options();
    if (opts.HasExtension(qn_options::message_name)) {
        const std::string& name = opts.GetExtension(qn_options::message_name);
        if (!name.empty()) return name;
    }
    return message.name();
}

std::string_view field_stack_name(const google::protobuf::FieldDescriptor& field) {
    // real_containing_oneof leaves out the synthetic oneof that proto3 makes for an optional
    // field, so such a field keeps its own name instead of that oneof's.
    if (const auto* oneof = field.real_containing_oneof()) return oneof->name();
    return field.name();
}

std::string_view field_debug_label(const google::protobuf::FieldDescriptor& field) {
    const auto& opts = field.options();
    if (opts.HasExtension(qn_options::debug_label)) {
        const std::string& label = opts.GetExtension(qn_options::debug_label);
        if (!label.empty()) return label;
    }
    return field.name();
}

std::string type_path(const google::protobuf::Descriptor& message) {
    std::string out;
    for (char c : message.full_name()) {
        // Each dot becomes "::": pkg.sub.Outer.Inner gives pkg::sub::Outer::Inner, so a nested
        // message keeps its outer message as one part of the path.
        if (c == '.') {
            out += "::";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string upper_camel(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper_next = true;
    for (char c : snake) {
        if (c == '_') {
            upper_next = true;
            continue;
        }
        // Leading, doubled or trailing underscores only set the flag and vanish. The cast to
        // unsigned char keeps a negative char from being passed to toupper.
        out.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper_next = false;
    }
    return out;
}

std::string debug_case(std::string_view screaming_snake) {
    std::string out;
    out.reserve(screaming_snake.size());
    bool first_of_piece = true;
    for (char c : screaming_snake) {
        if (c == '_') {
            first_of_piece = true;
            continue;
        }
        // The first character of a piece is kept as it is, not raised: abc_def gives abcDef, and
        // MOTOR_STALL gives MotorStall.
        out.push_back(first_of_piece ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        first_of_piece = false;
    }
    return out;
}

std::string field_variant_name(const google::protobuf::FieldDescriptor& field) {
    const auto& opts = field.options();
    if (opts.HasExtension(qn_options::variant_name)) {
        const std::string& name = opts.GetExtension(qn_options::variant_name);
        if (!name.empty()) return name;
    }
    return upper_camel(field.name());
}

std::string enum_value_debug_name(const google::protobuf::EnumValueDescriptor& value) {
    const auto& opts = value.options();
    if (opts.HasExtension(qn_options::debug)) {
        const std::string& name = opts.GetExtension(qn_options::debug);
        if (!name.empty()) return name;
    }
    return debug_case(value.name());
}

}  // namespace qn::proto

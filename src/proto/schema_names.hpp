// Names under which schema elements appear in debug texts and decode-error stacks.
// Where these differ from the schema's own names, the .proto files say so through the options of
// qn_options.proto; every reader of names goes through here so the rules live in one place.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace qn::proto {

// The message's printed name: its `message_name` option, or its own name.
std::string_view message_display_name(const google::protobuf::Descriptor& message);

// The name a field has in decode-error stacks: the name of its oneof for a oneof member, or
// the field's own name.
std::string_view field_stack_name(const google::protobuf::FieldDescriptor& field);

// The label a field prints under in debug texts: its `debug_label` option, or its name.
std::string_view field_debug_label(const google::protobuf::FieldDescriptor& field);

// The alternative name of a oneof member in debug texts: its `variant_name` option, or its name
// in UpperCamelCase (next_offset_expected gives NextOffsetExpected).
std::string field_variant_name(const google::protobuf::FieldDescriptor& field);

// The debug name of an enumeration value: its `debug` option, or the value name split at its
// underscores, each piece keeping its first character and lower-casing the rest, pieces joined
// (NVS_WRITE_FAILED gives NvsWriteFailed, ACC_SR_12_5 gives AccSr125).
std::string enum_value_debug_name(const google::protobuf::EnumValueDescriptor& value);

// The message's type path as log lines name it: its full name with "::" between the parts,
// e.g. qn_device_sdk::generated::corvane_proto::UMtrToApp.
std::string type_path(const google::protobuf::Descriptor& message);

// The text forms of the two conversions above, for names given as text.
std::string upper_camel(std::string_view snake);
std::string debug_case(std::string_view screaming_snake);

}  // namespace qn::proto

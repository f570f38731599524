/*
 * Builds the text form of a ParseError by visiting its variant. Each alternative becomes its own
 * name followed by its fields in parentheses, and a MsgType is shown through its fmt formatter as
 * the member name.
 */
#include "proto/parse_error.hpp"

namespace qn::proto {

namespace {

// Merges several lambdas into one callable, so that std::visit calls the lambda whose parameter
// matches the held alternative; an alternative with no matching lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string ParseError::text() const {
    return std::visit(
        Overloaded{
            [](const UnknownProtoType& e) { return fmt::format("UnknownProtoType({})", e.msg_type); },
            [](const UnsupportedHeaderVersion& e) {
                return fmt::format("UnsupportedHeaderVersion({}, {})", e.msg_type, e.header_version);
            },
            [](const UnsupportedPayloadVersion& e) {
                return fmt::format("UnsupportedPayloadVersion({}, {})", e.msg_type, e.version);
            },
            [](const InvalidSourceModule& e) {
                return fmt::format("InvalidSourceModule({}, {})", e.msg_type, e.source);
            },
            [](const InvalidDestinationModule& e) {
                return fmt::format("InvalidDestinationModule({}, {})", e.msg_type, e.destination);
            },
            [](const InvalidModule& e) {
                return fmt::format("InvalidModule({}, {}, {})", e.msg_type, e.source, e.destination);
            },
            [](const DecodingError& e) { return "DecodingError(" + e.error.debug_text() + ")"; },
            [](const JsonError& e) { return "JsonError(" + e.error.text() + ")"; },
        },
        value_);
}

}  // namespace qn::proto

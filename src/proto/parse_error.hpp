// The error of one frame that yields no message: what the stream parser and the family decoders
// report instead of a parsed message.
//
// Its text form (display and debug alike) is the variant name followed by its fields in
// parentheses, separated by ", ": a MsgType by its member name, numbers in decimal, the codec's
// and the JSON writer's errors in their own text forms:
//   UnknownProtoType(Pallowen)          InvalidSourceModule(Sondral, 5)
//   InvalidModule(Kesto, 4, 7)          DecodingError(DecodeError { description: "...", stack: [] })
//   JsonError(Error("Invalid variant 9", line: 0, column: 0))
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "proto/json_writer.hpp"
#include "proto/msg_type.hpp"
#include "proto/wire_decoder.hpp"

namespace qn::proto {

class ParseError {
public:
    // No decoder for the type and header version.
    struct UnknownProtoType {
        MsgType msg_type;
        bool operator==(const UnknownProtoType&) const = default;
    };
    // A header version other than 0, 1 and 2.
    struct UnsupportedHeaderVersion {
        MsgType msg_type;
        std::uint8_t header_version;
        bool operator==(const UnsupportedHeaderVersion&) const = default;
    };
    // Part of the error vocabulary; nothing in this system raises it.
    struct UnsupportedPayloadVersion {
        MsgType msg_type;
        std::uint8_t version;
        bool operator==(const UnsupportedPayloadVersion&) const = default;
    };
    struct InvalidSourceModule {
        MsgType msg_type;
        std::uint8_t source;
        bool operator==(const InvalidSourceModule&) const = default;
    };
    struct InvalidDestinationModule {
        MsgType msg_type;
        std::uint8_t destination;
        bool operator==(const InvalidDestinationModule&) const = default;
    };
    struct InvalidModule {
        MsgType msg_type;
        std::uint8_t source;
        std::uint8_t destination;
        bool operator==(const InvalidModule&) const = default;
    };
    // The protobuf codec rejected the payload.
    struct DecodingError {
        DecodeError error;
        bool operator==(const DecodingError&) const = default;
    };
    // The JSON form of a hand message could not be written.
    struct JsonError {
        proto::JsonError error;
        bool operator==(const JsonError&) const = default;
    };

    // Variant order is the error's tag (0 to 7).
    using Value = std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion,
                               InvalidSourceModule, InvalidDestinationModule, InvalidModule,
                               DecodingError, JsonError>;

    template <typename V>
        requires std::is_constructible_v<Value, V&&>
    ParseError(V&& value) : value_(std::forward<V>(value)) {}

    const Value& value() const { return value_; }
    std::size_t tag() const { return value_.index(); }
    template <typename V>
    const V* get_if() const { return std::get_if<V>(&value_); }

    // The text form of the file comment.
    std::string text() const;

    bool operator==(const ParseError&) const = default;

private:
    Value value_;
};

// Either a value or the ParseError of its frame.
template <typename T>
class [[nodiscard]] ParseResult {
public:
    ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ParseResult(ParseError error) : v_(std::in_place_index<1>, std::move(error)) {}
    // The value built in place from `args`.
    template <typename... Args>
    explicit ParseResult(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    const ParseError& error() const& { return std::get<1>(v_); }
    ParseError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ParseError> v_;
};

}  // namespace qn::proto

template <>
struct fmt::formatter<qn::proto::ParseError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qn::proto::ParseError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};

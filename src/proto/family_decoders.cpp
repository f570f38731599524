#include "proto/family_decoders.hpp"

#include <type_traits>
#include <utility>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "proto/schema_names.hpp"

namespace qn::proto {

namespace {

constexpr std::string_view kEnumsTarget = "qn_device_sdk::proto::enums";
constexpr std::string_view kEegTarget = "qn_device_sdk::proto::eeg_cap::msg_builder";

// A frame that yields no message, as the result type Out: a ParseResult keeps the ParseError,
// a Result its text form.
template <typename Out>
struct Failure;
template <typename T>
struct Failure<ParseResult<T>> {
    static ParseResult<T> make(ParseError error) { return error; }
};
template <typename T>
struct Failure<Result<T>> {
    static Result<T> make(const ParseError& error) { return Error(error.text()); }
};

// Converts to what `build` returns by calling it, so that a result type constructed in place
// from it gets the value built right where it lives (the compiler elides the move): a decoded
// message goes once from its decoder to its place in the result.
template <typename F>
struct BuiltInPlace {
    F build;
    operator std::invoke_result_t<F&>() { return build(); }
};
template <typename F>
BuiltInPlace(F) -> BuiltInPlace<F>;

template <typename Family, typename Family::Variant V>
using VariantTag = std::integral_constant<typename Family::Variant, V>;

// Decodes the payload as the message of variant V of Family and wraps it.
template <typename Family, typename Family::Variant V>
ParseResult<Family> decode_as(std::span<const std::uint8_t> payload) {
    auto decoded = decode_message<typename Family::template message_type<V>>(payload);
    if (!decoded.ok()) return std::move(decoded).error();
    return ParseResult<Family>(std::in_place, VariantTag<Family, V>{}, std::move(decoded).value());
}

// The same as a decoded parsed message, in the result type Out (a ParseResult or Result of
// Decoded<ParsedMessage>).
template <typename Out, typename Family, typename Family::Variant V>
Out decode_parsed(std::span<const std::uint8_t> payload, DecodeNotes* notes) {
    auto decoded = decode_message<typename Family::template message_type<V>>(payload, notes);
    if (!decoded.ok()) return Failure<Out>::make(std::move(decoded).error());
    return Out(std::in_place, BuiltInPlace{[&] {
                   return Decoded<ParsedMessage>{
                       ParsedMessage(std::in_place_type<Family>, VariantTag<Family, V>{}, std::move(decoded).value()),
                       std::nullopt};
               }});
}

bool control_box_mode() { return edu_control_box_mode().load(std::memory_order_acquire); }

// The module pairs of each family: `on.template operator()<V>()` for the pair that decodes as
// variant V, the pair's ParseError (as Out) for a rejected pair.

template <typename Out, typename On>
Out route_kesto(std::uint8_t source, std::uint8_t destination, On&& on) {
    using V = KestoVariant;
    if (source == 1) {
        if (destination == 2) return on.template operator()<V::App2Dongle>();
        if (destination == 3) {
            return control_box_mode() ? on.template operator()<V::AppToCtrlBox>()
                                      : on.template operator()<V::App2Sensor>();
        }
        return Failure<Out>::make(ParseError::InvalidDestinationModule{MsgType::Kesto, destination});
    }
    if (destination == 1) {
        if (source == 2) return on.template operator()<V::Dongle2App>();
        if (source == 3) {
            return control_box_mode() ? on.template operator()<V::CtrlBoxToApp>()
                                      : on.template operator()<V::Sensor2App>();
        }
        return Failure<Out>::make(ParseError::InvalidSourceModule{MsgType::Kesto, source});
    }
    return Failure<Out>::make(ParseError::InvalidModule{MsgType::Kesto, source, destination});
}

template <typename Out, typename On>
Out route_sondral(std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload, On&& on) {
    using V = SondralVariant;
    QN_LOG_AT(::qn::log::Level::Trace, kEegTarget, "parse_message: {}, {}, {}", source, destination,
              debug_fmt::byte_list(payload));
    if (source == 2) {
        if (destination == 1) return on.template operator()<V::App2Ble>();
        if (destination == 0) return on.template operator()<V::App2Mcu>();
        return Failure<Out>::make(ParseError::InvalidDestinationModule{MsgType::Sondral, destination});
    }
    if (destination != 2) return Failure<Out>::make(ParseError::InvalidModule{MsgType::Sondral, source, destination});
    if (source == 1) return on.template operator()<V::Ble2App>();
    if (source == 0) return on.template operator()<V::Mcu2App>();
    return Failure<Out>::make(ParseError::InvalidSourceModule{MsgType::Sondral, source});
}

template <typename Out, typename On>
Out route_corvane(std::uint8_t source, std::uint8_t destination, On&& on) {
    using V = CorvaneVariant;
    // 1 main controller, 2 motor board, 3 application; a motor board's slave id (10 to 253)
    // stands for the motor board as a source only. Every other byte, and every pair outside
    // the table below, is InvalidModule with the two bytes as they came.
    const bool from_motor = source == 2 || (source >= 10 && source <= 253);
    if (source == 1 && destination == 2) return on.template operator()<V::Mcu2Mtr>();
    if (source == 1 && destination == 3) return on.template operator()<V::Mcu2AppStd>();
    if (from_motor && destination == 1) return on.template operator()<V::Mtr2Mcu>();
    if (from_motor && destination == 3) return on.template operator()<V::Mtr2App>();
    if (source == 3 && destination == 1) return on.template operator()<V::App2McuStd>();
    if (source == 3 && destination == 2) return on.template operator()<V::App2Mtr>();
    return Failure<Out>::make(ParseError::InvalidModule{MsgType::Corvane, source, destination});
}

}  // namespace

std::atomic<bool>& edu_control_box_mode() {
    static std::atomic<bool> flag{false};
    return flag;
}

void detail::log_decode_failure(const google::protobuf::Descriptor& message,
                                std::span<const std::uint8_t> payload) {
    QN_LOG_AT(::qn::log::Level::Error, kEnumsTarget, "Decoding error for type {}: {}", type_path(message),
              debug_fmt::byte_list(payload));
}

ParseResult<KestoMessage> KestoMessage::decode(std::uint8_t source, std::uint8_t destination,
                                               std::span<const std::uint8_t> payload) {
    return route_kesto<ParseResult<KestoMessage>>(
        source, destination, [&]<KestoVariant V>() { return decode_as<KestoMessage, V>(payload); });
}

ParseResult<SondralMessage> SondralMessage::decode(std::uint8_t source, std::uint8_t destination,
                                                   std::span<const std::uint8_t> payload) {
    return route_sondral<ParseResult<SondralMessage>>(
        source, destination, payload, [&]<SondralVariant V>() { return decode_as<SondralMessage, V>(payload); });
}

ParseResult<SondralMessage> parse_message(std::uint8_t source, std::uint8_t destination,
                                          std::span<const std::uint8_t> payload) {
    return SondralMessage::decode(source, destination, payload);
}

ParseResult<CorvaneMessage> CorvaneMessage::decode(std::uint8_t source, std::uint8_t destination,
                                                   std::span<const std::uint8_t> payload) {
    return route_corvane<ParseResult<CorvaneMessage>>(
        source, destination, [&]<CorvaneVariant V>() { return decode_as<CorvaneMessage, V>(payload); });
}

namespace {

// The family decoder of the frame, as Out (ParseResult or Result of Decoded<ParsedMessage>).
// `json_text`: write the hand's JSON document (else only check that it could be written).
template <typename Out>
Out decode_frame(const FrameInfo& frame, std::span<const std::uint8_t> payload, bool json_text) {
    const auto src = frame.source_module;
    const auto dst = frame.destination_module;
    switch (frame.header_version) {
        case 2:
            if (frame.msg_type == MsgType::Kesto) {
                return route_kesto<Out>(src, dst, [&]<KestoVariant V>() {
                    return decode_parsed<Out, KestoMessage, V>(payload, nullptr);
                });
            }
            if (frame.msg_type == MsgType::Sondral) {
                return route_sondral<Out>(src, dst, payload, [&]<SondralVariant V>() {
                    return decode_parsed<Out, SondralMessage, V>(payload, nullptr);
                });
            }
            return Failure<Out>::make(ParseError::UnknownProtoType{frame.msg_type});
        case 1:
            return Failure<Out>::make(ParseError::UnknownProtoType{frame.msg_type});
        case 0: {
            if (frame.msg_type != MsgType::Corvane) {
                return Failure<Out>::make(ParseError::UnknownProtoType{frame.msg_type});
            }
            DecodeNotes notes;
            Out out = route_corvane<Out>(src, dst, [&]<CorvaneVariant V>() {
                return decode_parsed<Out, CorvaneMessage, V>(payload, &notes);
            });
            if (!out.ok()) return out;
            Decoded<ParsedMessage>& decoded = out.value();
            // Hand messages are published only once their JSON form could be written, at any log
            // level. Only an enumeration number that the schema does not list can fail it, and the
            // decoder says whether it stored any.
            if (!json_text) {
                if (notes.unlisted_enum) {
                    if (auto error = check_json(decoded.message.message())) {
                        return Failure<Out>::make(ParseError::JsonError{std::move(*error)});
                    }
                }
                return out;
            }
            std::string json;
            json.reserve(1024);
            if (auto error = write_json(decoded.message, json)) {
                return Failure<Out>::make(ParseError::JsonError{std::move(*error)});
            }
            decoded.json = std::move(json);
            return out;
        }
        default:
            return Failure<Out>::make(ParseError::UnsupportedHeaderVersion{frame.msg_type, frame.header_version});
    }
}

}  // namespace

ParseResult<Decoded<ParsedMessage>> decode_frame_payload(const FrameInfo& frame,
                                                         std::span<const std::uint8_t> payload) {
    return decode_frame<ParseResult<Decoded<ParsedMessage>>>(frame, payload, true);
}

Result<Decoded<ParsedMessage>> decode_for_parser(const FrameInfo& frame, std::span<const std::uint8_t> payload) {
    return decode_frame<Result<Decoded<ParsedMessage>>>(frame, payload, frame.decoded_shown);
}

Result<Decoded<ParsedMessage>> decode_payload(const FrameInfo& frame, std::span<const std::uint8_t> payload) {
    return decode_frame<Result<Decoded<ParsedMessage>>>(frame, payload, true);
}

void recycle(ParsedMessage&& message) {
    std::move(message).release_box([](auto&& box) { detail::keep_spare(std::move(box)); });
}

MsgParser make_msg_parser(std::string device_id, MsgType msg_type, PublishHook<ParsedMessage> publish) {
    return MsgParser(std::move(device_id), msg_type, &decode_for_parser, std::move(publish));
}

}  // namespace qn::proto

#include "proto/family_decoders.hpp"

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "proto/schema_names.hpp"

namespace qn::proto {

namespace {

constexpr std::string_view kEnumsTarget = "qn_device_sdk::proto::enums";
constexpr std::string_view kEegTarget = "qn_device_sdk::proto::eeg_cap::msg_builder";

// Decodes the payload as the message of variant V of Family and wraps it.
template <typename Family, typename Family::Variant V>
ParseResult<Family> decode_as(std::span<const std::uint8_t> payload, DecodeNotes* notes = nullptr) {
    using M = typename Family::template message_type<V>;
    auto decoded = decode_message<M>(payload, notes);
    if (!decoded.ok()) return std::move(decoded).error();
    return Family::template make<V>(std::move(decoded).value());
}

bool control_box_mode() { return edu_control_box_mode().load(std::memory_order_acquire); }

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
    using V = KestoVariant;
    if (source == 1) {
        if (destination == 2) return decode_as<KestoMessage, V::App2Dongle>(payload);
        if (destination == 3) {
            return control_box_mode() ? decode_as<KestoMessage, V::AppToCtrlBox>(payload)
                                      : decode_as<KestoMessage, V::App2Sensor>(payload);
        }
        return ParseError(ParseError::InvalidDestinationModule{MsgType::Kesto, destination});
    }
    if (destination == 1) {
        if (source == 2) return decode_as<KestoMessage, V::Dongle2App>(payload);
        if (source == 3) {
            return control_box_mode() ? decode_as<KestoMessage, V::CtrlBoxToApp>(payload)
                                      : decode_as<KestoMessage, V::Sensor2App>(payload);
        }
        return ParseError(ParseError::InvalidSourceModule{MsgType::Kesto, source});
    }
    return ParseError(ParseError::InvalidModule{MsgType::Kesto, source, destination});
}

ParseResult<SondralMessage> SondralMessage::decode(std::uint8_t source, std::uint8_t destination,
                                                   std::span<const std::uint8_t> payload) {
    using V = SondralVariant;
    QN_LOG_AT(::qn::log::Level::Trace, kEegTarget, "parse_message: {}, {}, {}", source, destination,
              debug_fmt::byte_list(payload));
    if (source == 2) {
        if (destination == 1) return decode_as<SondralMessage, V::App2Ble>(payload);
        if (destination == 0) return decode_as<SondralMessage, V::App2Mcu>(payload);
        return ParseError(ParseError::InvalidDestinationModule{MsgType::Sondral, destination});
    }
    if (destination != 2) return ParseError(ParseError::InvalidModule{MsgType::Sondral, source, destination});
    if (source == 1) return decode_as<SondralMessage, V::Ble2App>(payload);
    if (source == 0) return decode_as<SondralMessage, V::Mcu2App>(payload);
    return ParseError(ParseError::InvalidSourceModule{MsgType::Sondral, source});
}

ParseResult<SondralMessage> parse_message(std::uint8_t source, std::uint8_t destination,
                                          std::span<const std::uint8_t> payload) {
    return SondralMessage::decode(source, destination, payload);
}

namespace {

ParseResult<CorvaneMessage> decode_corvane(std::uint8_t source, std::uint8_t destination,
                                           std::span<const std::uint8_t> payload, DecodeNotes* notes) {
    using V = CorvaneVariant;
    // 1 main controller, 2 motor board, 3 application; a motor board's slave id (10 to 253)
    // stands for the motor board as a source only. Every other byte, and every pair outside
    // the table below, is InvalidModule with the two bytes as they came.
    const bool from_motor = source == 2 || (source >= 10 && source <= 253);
    if (source == 1 && destination == 2) return decode_as<CorvaneMessage, V::Mcu2Mtr>(payload, notes);
    if (source == 1 && destination == 3) return decode_as<CorvaneMessage, V::Mcu2AppStd>(payload, notes);
    if (from_motor && destination == 1) return decode_as<CorvaneMessage, V::Mtr2Mcu>(payload, notes);
    if (from_motor && destination == 3) return decode_as<CorvaneMessage, V::Mtr2App>(payload, notes);
    if (source == 3 && destination == 1) return decode_as<CorvaneMessage, V::App2McuStd>(payload, notes);
    if (source == 3 && destination == 2) return decode_as<CorvaneMessage, V::App2Mtr>(payload, notes);
    return ParseError(ParseError::InvalidModule{MsgType::Corvane, source, destination});
}

}  // namespace

ParseResult<CorvaneMessage> CorvaneMessage::decode(std::uint8_t source, std::uint8_t destination,
                                                   std::span<const std::uint8_t> payload) {
    return decode_corvane(source, destination, payload, nullptr);
}

namespace {

// `json_text`: write the hand's JSON document (else only check that it could be written).
ParseResult<Decoded<ParsedMessage>> decode_frame(const FrameInfo& frame, std::span<const std::uint8_t> payload,
                                                 bool json_text) {
    const auto src = frame.source_module;
    const auto dst = frame.destination_module;
    switch (frame.header_version) {
        case 2:
            if (frame.msg_type == MsgType::Kesto) {
                auto r = KestoMessage::decode(src, dst, payload);
                if (!r.ok()) return std::move(r).error();
                return Decoded<ParsedMessage>{ParsedMessage(std::move(r).value()), std::nullopt};
            }
            if (frame.msg_type == MsgType::Sondral) {
                auto r = parse_message(src, dst, payload);
                if (!r.ok()) return std::move(r).error();
                return Decoded<ParsedMessage>{ParsedMessage(std::move(r).value()), std::nullopt};
            }
            return ParseError(ParseError::UnknownProtoType{frame.msg_type});
        case 1:
            return ParseError(ParseError::UnknownProtoType{frame.msg_type});
        case 0: {
            if (frame.msg_type != MsgType::Corvane) return ParseError(ParseError::UnknownProtoType{frame.msg_type});
            DecodeNotes notes;
            auto r = decode_corvane(src, dst, payload, &notes);
            if (!r.ok()) return std::move(r).error();
            ParsedMessage message(std::move(r).value());
            // Hand messages are published only once their JSON form could be written, at any log
            // level. Only an enumeration number that the schema does not list can fail it, and the
            // decoder says whether it stored any.
            if (!json_text) {
                if (notes.unlisted_enum) {
                    if (auto error = check_json(message.message())) {
                        return ParseError(ParseError::JsonError{std::move(*error)});
                    }
                }
                return Decoded<ParsedMessage>{std::move(message), std::nullopt};
            }
            std::string json;
            json.reserve(1024);
            if (auto error = write_json(message, json)) return ParseError(ParseError::JsonError{std::move(*error)});
            return Decoded<ParsedMessage>{std::move(message), std::move(json)};
        }
        default:
            return ParseError(ParseError::UnsupportedHeaderVersion{frame.msg_type, frame.header_version});
    }
}

}  // namespace

ParseResult<Decoded<ParsedMessage>> decode_frame_payload(const FrameInfo& frame,
                                                         std::span<const std::uint8_t> payload) {
    return decode_frame(frame, payload, true);
}

Result<Decoded<ParsedMessage>> decode_for_parser(const FrameInfo& frame, std::span<const std::uint8_t> payload) {
    auto r = decode_frame(frame, payload, frame.decoded_shown);
    if (!r.ok()) return Error(r.error().text());
    return std::move(r).value();
}

Result<Decoded<ParsedMessage>> decode_payload(const FrameInfo& frame, std::span<const std::uint8_t> payload) {
    auto r = decode_frame_payload(frame, payload);
    if (!r.ok()) return Error(r.error().text());
    return std::move(r).value();
}

void recycle(ParsedMessage&& message) {
    std::move(message).release_box([](auto&& box) { detail::keep_spare(std::move(box)); });
}

MsgParser make_msg_parser(std::string device_id, MsgType msg_type, PublishHook<ParsedMessage> publish) {
    return MsgParser(std::move(device_id), msg_type, &decode_for_parser, std::move(publish));
}

}  // namespace qn::proto

// The typed value of one decoded frame: which device family it came from, which way it travelled
// within the family, and the generated message it carries.
//
//   ParsedMessage  = Kesto(KestoMessage) | Sondral(SondralMessage) | Corvane(CorvaneMessage)
//   KestoMessage   = App2Dongle(AppDongle) | Dongle2App(DongleApp) | App2Sensor(AppSensor)
//                  | Sensor2App(SensorApp) | AppToCtrlBox(AppToControlBox) | CtrlBoxToApp(ControlBoxToApp)
//   SondralMessage = App2Ble(AppBle) | Ble2App(BleApp) | App2Mcu(AppMain) | Mcu2App(MainApp)
//   CorvaneMessage = App2Mtr(UAppToMtr) | App2McuStd(UAppToMainStd) | App2McuPrem(UAppToMainPrem)
//                  | Mtr2App(UMtrToApp) | Mcu2AppStd(UMainToAppStd) | Mcu2AppPrem(UMainToAppPrem)
//                  | Mcu2Mtr(UMainToMtr) | Mtr2Mcu(UMtrToMain)
// The order in each list is the variant's tag.
//
// Ownership: each family value owns its message through one pointer: either to a message on the
// heap, or (for decoded messages) to a message on an arena of its own that holds the whole
// message tree and goes with it. A ParsedMessage is two tags and one pointer (24 bytes) whatever
// the message. Copying is deep: the broadcast channel gives every receiver its own copy, which it may read,
// keep or drop on its own thread with nothing shared and no reference count touched. A value is
// complete when built and never changed afterwards; a moved-from value may only be destroyed or
// assigned to.
//
// Debug text (the form log lines print): Corvane(Mtr2App(UMtrToApp { ... })), the family value
// alone as Sensor2App(SensorApp { ... }).
// JSON: {"Kesto":{"Sensor2App":{...}}}; the family value alone as {"Sensor2App":{...}}; see
// json_writer.hpp for the message objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "corvane_proto.pb.h"
#include "edu_proto.pb.h"
#include "eeg_cap_proto.pb.h"
#include "proto/json_writer.hpp"
#include "proto/parse_error.hpp"

namespace qn::proto {

namespace hand_pb = qn_device_sdk::generated::corvane_proto;
namespace eeg_pb = qn_device_sdk::generated::eeg_cap_proto;
namespace kit_pb = qn_device_sdk::generated::edu_proto;

namespace detail {

// Destroys an arena made by new_arena(), and with it everything on it.
struct ArenaDelete {
    void operator()(google::protobuf::Arena* arena) const noexcept;
};
using ArenaHandle = std::unique_ptr<google::protobuf::Arena, ArenaDelete>;

// A new arena whose first block (`first_block` bytes) is part of the arena's own allocation, so
// that a message tree that fits costs one allocation (and one release) in all.
ArenaHandle new_arena(std::size_t first_block);

}  // namespace detail

// One generated message, owned alone; copying copies the message deeply (onto the heap).
template <typename M>
class Boxed {
public:
    // A message on the heap.
    explicit Boxed(std::unique_ptr<M> message) : message_(message.release()) {}
    // A message created on `arena` (from detail::new_arena), which the box owns from now on
    // together with everything on it.
    Boxed(detail::ArenaHandle arena, M* message) : message_(message) { (void)arena.release(); }
    Boxed(const Boxed& other) : message_(other.message_ ? new M(*other.message_) : nullptr) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other) *this = Boxed(other);
        return *this;
    }
    Boxed(Boxed&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    Boxed& operator=(Boxed&& other) noexcept {
        if (this != &other) {
            destroy();
            message_ = std::exchange(other.message_, nullptr);
        }
        return *this;
    }
    ~Boxed() { destroy(); }

    const M& get() const { return *message_; }
    // The message itself, for the decoder alone: it fills a new box, or refills a box taken back
    // from a value that nobody received (family_decoders.hpp), before the box becomes a value.
    M& mutable_message() { return *message_; }

private:
    void destroy() noexcept {
        if (message_ == nullptr) return;
        if (google::protobuf::Arena* arena = message_->GetArena()) {
            detail::ArenaDelete{}(arena);  // the arena is the box's own (see the constructor)
        } else {
            delete message_;
        }
        message_ = nullptr;
    }

    M* message_;
};

// A family value: one direction variant owning one message of the family's schema.
// `Derived` supplies kVariantNames; `VariantEnum` numbers the variants as `Msgs` lists them.
template <typename Derived, typename VariantEnum, typename... Msgs>
class FamilyMessage {
public:
    using Variant = VariantEnum;
    template <Variant V>
    using message_type = std::tuple_element_t<static_cast<std::size_t>(V), std::tuple<Msgs...>>;
    using Storage = std::variant<Boxed<Msgs>...>;
    static constexpr std::size_t kVariantCount = sizeof...(Msgs);

    explicit FamilyMessage(Storage value) : value_(std::move(value)) {}
    // The value of variant V owning `message`, built in place.
    template <Variant V>
    FamilyMessage(std::integral_constant<Variant, V>, Boxed<message_type<V>>&& message)
        : value_(std::in_place_index<static_cast<std::size_t>(V)>, std::move(message)) {}

    // The value of variant V owning `message`.
    template <Variant V>
    static Derived make(std::unique_ptr<message_type<V>> message) {
        return Derived(Storage(std::in_place_index<static_cast<std::size_t>(V)>,
                               Boxed<message_type<V>>(std::move(message))));
    }
    template <Variant V>
    static Derived make(message_type<V> message) {
        return make<V>(std::make_unique<message_type<V>>(std::move(message)));
    }
    template <Variant V>
    static Derived make(Boxed<message_type<V>> message) {
        return Derived(Storage(std::in_place_index<static_cast<std::size_t>(V)>, std::move(message)));
    }

    Variant variant() const { return static_cast<Variant>(value_.index()); }
    std::string_view variant_name() const { return Derived::kVariantNames[value_.index()]; }

    // The message when the value is variant V, else null.
    template <Variant V>
    const message_type<V>* get_if() const {
        const auto* boxed = std::get_if<static_cast<std::size_t>(V)>(&value_);
        return boxed != nullptr ? &boxed->get() : nullptr;
    }

    // The held message, whatever the variant.
    const google::protobuf::Message& message() const {
        return std::visit([](const auto& boxed) -> const google::protobuf::Message& { return boxed.get(); },
                          value_);
    }

    // Hands the box of the held message to `fn` (called with a Boxed<M>&&); the value is left
    // moved-from. For taking back the message of a value that nobody received.
    template <typename Fn>
    void release_box(Fn&& fn) && {
        std::visit([&](auto& boxed) { fn(std::move(boxed)); }, value_);
    }

private:
    Storage value_;
};

// ---- education kit -------------------------------------------------------------------------

enum class KestoVariant : std::uint8_t {
    App2Dongle = 0,
    Dongle2App = 1,
    App2Sensor = 2,
    Sensor2App = 3,
    AppToCtrlBox = 4,
    CtrlBoxToApp = 5,
};

class KestoMessage
    : public FamilyMessage<KestoMessage, KestoVariant, kit_pb::AppDongle, kit_pb::DongleApp, kit_pb::AppSensor,
                           kit_pb::SensorApp, kit_pb::AppToControlBox, kit_pb::ControlBoxToApp> {
public:
    using FamilyMessage::FamilyMessage;
    static constexpr std::array<std::string_view, 6> kVariantNames{
        "App2Dongle", "Dongle2App", "App2Sensor", "Sensor2App", "AppToCtrlBox", "CtrlBoxToApp"};

    // The kit decoder: the (source, destination) module pair chooses the message (1 application,
    // 2 dongle, 3 sensor module, or the control box while edu_control_box_mode() is set).
    static ParseResult<KestoMessage> decode(std::uint8_t source, std::uint8_t destination,
                                            std::span<const std::uint8_t> payload);
};

// ---- EEG cap --------------------------------------------------------------------------------

enum class SondralVariant : std::uint8_t {
    App2Ble = 0,
    Ble2App = 1,
    App2Mcu = 2,
    Mcu2App = 3,
};

class SondralMessage : public FamilyMessage<SondralMessage, SondralVariant, eeg_pb::AppBle, eeg_pb::BleApp,
                                            eeg_pb::AppMain, eeg_pb::MainApp> {
public:
    using FamilyMessage::FamilyMessage;
    static constexpr std::array<std::string_view, 4> kVariantNames{"App2Ble", "Ble2App", "App2Mcu", "Mcu2App"};

    // The EEG-cap decoder (module 0 main controller, 1 Bluetooth module, 2 application); the
    // same as parse_message().
    static ParseResult<SondralMessage> decode(std::uint8_t source, std::uint8_t destination,
                                              std::span<const std::uint8_t> payload);
};

// ---- dexterous hand -------------------------------------------------------------------------

enum class CorvaneVariant : std::uint8_t {
    App2Mtr = 0,
    App2McuStd = 1,
    App2McuPrem = 2,
    Mtr2App = 3,
    Mcu2AppStd = 4,
    Mcu2AppPrem = 5,
    Mcu2Mtr = 6,
    Mtr2Mcu = 7,
};

class CorvaneMessage
    : public FamilyMessage<CorvaneMessage, CorvaneVariant, hand_pb::UAppToMtr, hand_pb::UAppToMainStd,
                           hand_pb::UAppToMainPrem, hand_pb::UMtrToApp, hand_pb::UMainToAppStd,
                           hand_pb::UMainToAppPrem, hand_pb::UMainToMtr, hand_pb::UMtrToMain> {
public:
    using FamilyMessage::FamilyMessage;
    static constexpr std::array<std::string_view, 8> kVariantNames{
        "App2Mtr", "App2McuStd", "App2McuPrem", "Mtr2App", "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr", "Mtr2Mcu"};

    // The hand decoder (module 1 main controller, 2 motor board, 3 application, 10 to 253 a
    // motor board by its slave id, accepted as a source only). Never yields the premium variants.
    static ParseResult<CorvaneMessage> decode(std::uint8_t source, std::uint8_t destination,
                                              std::span<const std::uint8_t> payload);
};

// ---- the parsed message ---------------------------------------------------------------------

enum class Family : std::uint8_t { Kesto = 0, Sondral = 1, Corvane = 2 };

class ParsedMessage {
public:
    ParsedMessage(KestoMessage message) : value_(std::in_place_index<0>, std::move(message)) {}
    ParsedMessage(SondralMessage message) : value_(std::in_place_index<1>, std::move(message)) {}
    ParsedMessage(CorvaneMessage message) : value_(std::in_place_index<2>, std::move(message)) {}
    // The family value built in place from `args` (a decoder's message, without moving the
    // family value).
    template <typename FamilyValue, typename... Args>
    ParsedMessage(std::in_place_type_t<FamilyValue> family, Args&&... args)
        : value_(family, std::forward<Args>(args)...) {}

    Family family() const { return static_cast<Family>(value_.index()); }
    // "Kesto", "Sondral" or "Corvane".
    std::string_view family_name() const;
    // The direction variant's name ("Sensor2App").
    std::string_view variant_name() const;

    const KestoMessage* kesto() const { return std::get_if<0>(&value_); }
    const SondralMessage* sondral() const { return std::get_if<1>(&value_); }
    const CorvaneMessage* corvane() const { return std::get_if<2>(&value_); }

    // The held generated message.
    const google::protobuf::Message& message() const;

    // Hands the box of the held message to `fn` (see FamilyMessage::release_box).
    template <typename Fn>
    void release_box(Fn&& fn) && {
        std::visit([&](auto& family) { std::move(family).release_box(fn); }, value_);
    }

private:
    std::variant<KestoMessage, SondralMessage, CorvaneMessage> value_;
};

// ---- debug text -----------------------------------------------------------------------------

// Corvane(Mtr2App(UMtrToApp { ... }))
std::string debug_text(const ParsedMessage& message);
// Mtr2App(UMtrToApp { ... })
std::string debug_text(const KestoMessage& message);
std::string debug_text(const SondralMessage& message);
std::string debug_text(const CorvaneMessage& message);
void append_debug_text(const ParsedMessage& message, std::string& out);

// ---- JSON form ------------------------------------------------------------------------------

// Appends {"Kesto":{"Sensor2App":{...}}}. On failure `out` holds an incomplete text to drop.
std::optional<JsonError> write_json(const ParsedMessage& message, std::string& out);
// Appends the family object alone: {"Sensor2App":{...}} (what the EEG-cap response callback
// receives for a SondralMessage).
std::optional<JsonError> write_json(const KestoMessage& message, std::string& out);
std::optional<JsonError> write_json(const SondralMessage& message, std::string& out);
std::optional<JsonError> write_json(const CorvaneMessage& message, std::string& out);

// The document as a new text, or the writer's error.
ParseResult<std::string> to_json(const ParsedMessage& message);

}  // namespace qn::proto

template <>
struct fmt::formatter<qn::proto::ParsedMessage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qn::proto::ParsedMessage& m, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(qn::proto::debug_text(m), ctx);
    }
};
template <>
struct fmt::formatter<qn::proto::KestoMessage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qn::proto::KestoMessage& m, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(qn::proto::debug_text(m), ctx);
    }
};
template <>
struct fmt::formatter<qn::proto::SondralMessage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qn::proto::SondralMessage& m, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(qn::proto::debug_text(m), ctx);
    }
};
template <>
struct fmt::formatter<qn::proto::CorvaneMessage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qn::proto::CorvaneMessage& m, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(qn::proto::debug_text(m), ctx);
    }
};

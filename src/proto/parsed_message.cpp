/*
 * Gives a ParsedMessage its family name, variant name, debug text and JSON form, each nesting the
 * family around the variant around the protobuf message. It also allocates protobuf arenas whose
 * first block shares one allocation with the arena object. The writers append into the caller's
 * string, so the whole-message forms reuse the per-family helpers in one buffer.
 */
#include "proto/parsed_message.hpp"

#include "proto/debug_text.hpp"

#include <new>

namespace qn::proto {

namespace detail {

namespace {
// Where the first block starts after the arena object in their common allocation.
constexpr std::size_t kFirstBlockOffset = (sizeof(google::protobuf::Arena) + 15) / 16 * 16;
}  // namespace

// The arena sits in memory from ::operator new, so it is destroyed in place and that memory is
// freed as raw bytes. The destructor runs first, while the first block inside the same allocation
// is still valid.
void ArenaDelete::operator()(google::protobuf::Arena* arena) const noexcept {
    arena->~Arena();
    ::operator delete(static_cast<void*>(arena));
}

// One allocation holds the arena object and then the first block of first_block bytes. The block
// starts at the arena's size rounded up to a multiple of 16, so 72 becomes 80.
ArenaHandle new_arena(std::size_t first_block) {
    void* memory = ::operator new(kFirstBlockOffset + first_block);
    google::protobuf::ArenaOptions options;
    options.initial_block = static_cast<char*>(memory) + kFirstBlockOffset;
    options.initial_block_size = first_block;
    return ArenaHandle(new (memory) google::protobuf::Arena(options));
}

}  // namespace detail

namespace {

// Indexed by the alternative index of the ParsedMessage variant, so this order must follow the
// variant's alternative order.
constexpr std::array<std::string_view, 3> kFamilyNames{"Kesto", "Sondral", "Corvane"};

template <typename FamilyValue>
void append_family_debug(const FamilyValue& value, std::string& out) {
    out.append(value.variant_name());
    out.push_back('(');
    append_debug_text(value.message(), out);
    out.push_back(')');
}

// Writes {"Variant":<message JSON>}. On a writer error it returns at once, and out keeps the text
// written so far without its closing brace.
template <typename FamilyValue>
std::optional<JsonError> append_family_json(const FamilyValue& value, std::string& out) {
    out.append("{\"");
    out.append(value.variant_name());
    out.append("\":");
    if (auto error = write_json(value.message(), out)) return error;
    out.push_back('}');
    return std::nullopt;
}

}  // namespace

std::string_view ParsedMessage::family_name() const { return kFamilyNames[value_.index()]; }

std::string_view ParsedMessage::variant_name() const {
    return std::visit([](const auto& family) { return family.variant_name(); }, value_);
}

const google::protobuf::Message& ParsedMessage::message() const {
    return std::visit([](const auto& family) -> const google::protobuf::Message& { return family.message(); },
                      value_);
}

void append_debug_text(const ParsedMessage& message, std::string& out) {
    out.append(message.family_name());
    out.push_back('(');
    switch (message.family()) {
        case Family::Kesto: append_family_debug(*message.kesto(), out); break;
        case Family::Sondral: append_family_debug(*message.sondral(), out); break;
        case Family::Corvane: append_family_debug(*message.corvane(), out); break;
    }
    out.push_back(')');
}

std::string debug_text(const ParsedMessage& message) {
    std::string out;
    append_debug_text(message, out);
    return out;
}

std::string debug_text(const KestoMessage& message) {
    std::string out;
    append_family_debug(message, out);
    return out;
}

std::string debug_text(const SondralMessage& message) {
    std::string out;
    append_family_debug(message, out);
    return out;
}

std::string debug_text(const CorvaneMessage& message) {
    std::string out;
    append_family_debug(message, out);
    return out;
}

std::optional<JsonError> write_json(const KestoMessage& message, std::string& out) {
    return append_family_json(message, out);
}

std::optional<JsonError> write_json(const SondralMessage& message, std::string& out) {
    return append_family_json(message, out);
}

std::optional<JsonError> write_json(const CorvaneMessage& message, std::string& out) {
    return append_family_json(message, out);
}

std::optional<JsonError> write_json(const ParsedMessage& message, std::string& out) {
    out.append("{\"");
    out.append(message.family_name());
    out.append("\":");
    std::optional<JsonError> error;
    switch (message.family()) {
        case Family::Kesto: error = append_family_json(*message.kesto(), out); break;
        case Family::Sondral: error = append_family_json(*message.sondral(), out); break;
        case Family::Corvane: error = append_family_json(*message.corvane(), out); break;
    }
    if (error) return error;
    out.push_back('}');
    return std::nullopt;
}

// A write error is wrapped as ParseError::JsonError, and the partial text is dropped with out.
ParseResult<std::string> to_json(const ParsedMessage& message) {
    std::string out;
    out.reserve(1024);
    if (auto error = write_json(message, out)) return ParseError(ParseError::JsonError{std::move(*error)});
    return out;
}

}  // namespace qn::proto

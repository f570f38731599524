#include "proto/fast_decoder.hpp"

#include <cstring>
#include <typeinfo>

#include "proto/decode_plan.hpp"

namespace qn::proto {

// Reads and writes the nodes of a FieldPresence for the code below.
class PresenceAccess {
public:
    using Node = FieldPresence::Node;
    static constexpr std::uint32_t kNone = FieldPresence::kNone;

    static std::vector<Node>& nodes(FieldPresence& p) { return p.nodes_; }
    static std::uint32_t used(const FieldPresence& p) { return p.used_; }
    static const std::vector<Node>& nodes(const FieldPresence& p) { return p.nodes_; }
    static void set_known(FieldPresence& p, bool known) { p.known_ = known; }

    // Only the top-level node, in storage kept from earlier use.
    static void reset(FieldPresence& p) {
        if (p.nodes_.empty()) p.nodes_.resize(16);
        p.nodes_[0] = Node{};
        p.used_ = 1;
    }

    // The child node of `parent` for its field `index`, made when there is none yet.
    [[gnu::always_inline]] static std::uint32_t child_of(FieldPresence& p, std::uint32_t parent,
                                                         std::uint32_t index) {
        const std::uint32_t found = find_child_of(p.nodes_, parent, index);
        if (found != kNone) return found;
        return new_child(p, parent, index);
    }

    // A new child node of `parent` for its field `index` (which has none).
    [[gnu::always_inline]] static std::uint32_t new_child(FieldPresence& p, std::uint32_t parent,
                                                          std::uint32_t index) {
        if (p.used_ == p.nodes_.size()) p.nodes_.resize(p.nodes_.size() * 2);
        const std::uint32_t made = p.used_++;
        Node& node = p.nodes_[made];
        node = Node{};
        node.field_index = index;
        node.parent = parent;
        node.next_sibling = p.nodes_[parent].first_child;
        p.nodes_[parent].first_child = made;
        return made;
    }

    [[gnu::always_inline]] static std::uint32_t find_child_of(const std::vector<Node>& n, std::uint32_t parent,
                                                              std::uint32_t index) {
        for (std::uint32_t c = n[parent].first_child; c != kNone; c = n[c].next_sibling) {
            if (n[c].field_index == index) return c;
        }
        return kNone;
    }
};

void FieldPresence::set_empty() {
    PresenceAccess::reset(*this);
    known_ = true;
}

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Node = PresenceAccess::Node;
constexpr std::uint32_t kNone = PresenceAccess::kNone;

// Longest length prefix taken (21 bits): every payload fits.
constexpr unsigned kMaxLengthBytes = 3;
// Messages with more fields than bits in a presence set are deferred.
constexpr std::size_t kTrackedFields = 64;

// One pass over a payload that checks every record and stores it through the generated field
// tables, noting the presence of the payload's fields. Every read is bounded by the end of the
// enclosing message (or packed run), so a record that would run past it is deferred rather than
// read. On `false` the message is left partly filled.
//
// A message with a presence node (`node`) is decoded for reuse: a repeated field is emptied when
// it first occurs in the payload, and when the message has a node in the earlier payload's
// presence (`before_node`), the fields that the earlier payload set and this one has not (so far)
// are cleared after its records. A message without a node (an element of a repeated message
// field, new or cleared by its field's emptying) is merged plainly.
class Decoder {
public:
    Decoder(const std::uint8_t* begin, const FieldPresence& before, FieldPresence& after)
        : p_(begin),
          before_(PresenceAccess::nodes(before)),
          before_used_(PresenceAccess::used(before)),
          after_presence_(after),
          after_(PresenceAccess::nodes(after)) {}

    bool message(const DecodePlan& plan, Message& m, const std::uint8_t* end, std::uint32_t budget,
                 std::uint32_t node, std::uint32_t before_node) {
        if (plan.ops == nullptr && !plan.fields.empty()) return false;
        if (node != kNone && plan.fields.size() > kTrackedFields) return false;
        // The node's field set, kept here while the records are read (nothing else reads it
        // before the end) and stored back after them.
        std::uint64_t seen = node != kNone ? after_[node].fields : 0;
        while (p_ < end) {
            FastKey k;
            const std::uint8_t first = *p_;
            if (first < 0x80) [[likely]] {
                ++p_;
                k = plan.one_byte_keys[first];
            } else {
                // Two bytes, canonical: field numbers up to 2047. Longer keys are deferred.
                if (end - p_ < 2 || p_[1] == 0 || p_[1] >= 0x80) return false;
                const std::uint32_t key = (first & 0x7Fu) | (static_cast<std::uint32_t>(p_[1]) << 7);
                p_ += 2;
                const FieldPlan* field = plan.find(key >> 3);
                if (field == nullptr || field - plan.fields.data() > 255) return false;  // unknown field
                k.field_index = static_cast<std::uint8_t>(field - plan.fields.data());
                k.action = fast_action(*field, static_cast<WireType>(key & 7u));
            }
            if (k.action == FastAction::Defer) return false;
            const FieldOps& op = plan.ops[k.field_index];
            bool first_record = false;  // the field's first record in this message
            if (node != kNone) {
                const std::uint64_t bit = std::uint64_t{1} << k.field_index;
                if ((seen & bit) == 0) {
                    first_record = true;
                    seen |= bit;
                    if ((plan.repeated_mask & bit) != 0) {
                        after_[node].repeated = true;
                        op.clear(m);
                    }
                }
            }
            if (!record(plan, m, op, k, end, budget, node, before_node, first_record)) return false;
        }
        if (node != kNone) {
            after_[node].fields = seen;
            if (before_node != kNone) {
                for (std::uint64_t stale = before_[before_node].fields & ~seen; stale != 0; stale &= stale - 1) {
                    plan.ops[__builtin_ctzll(stale)].clear(m);
                }
            }
        }
        return true;
    }

    bool unlisted_enum() const { return unlisted_enum_; }

private:
    // The value of one record whose key has been read.
    [[gnu::always_inline]] bool record(const DecodePlan& plan, Message& m, const FieldOps& op, FastKey k,
                                       const std::uint8_t* end, std::uint32_t budget, std::uint32_t node,
                                       std::uint32_t before_node, bool first_record) {
        const FieldPlan& field = plan.fields[k.field_index];
        switch (k.action) {
            case FastAction::Varint:
            case FastAction::Enum: {
                std::uint64_t v;
                if (!varint(end, v)) return false;
                if (k.action == FastAction::Enum) note_enum(field, v);
                op.set_value(m, v);
                return true;
            }
            case FastAction::Fixed32:
                if (end - p_ < 4) return false;
                op.set_value(m, fixed32());
                return true;
            case FastAction::Fixed64:
                if (end - p_ < 8) return false;
                op.set_value(m, fixed64());
                return true;
            case FastAction::Bytes:
            case FastAction::Text: {
                std::size_t len;
                if (!length(end, len)) return false;
                if (k.action == FastAction::Text && !is_valid_utf8({p_, len})) return false;
                std::string& text = *op.string_to_fill(m);
                if (text.size() == len) {
                    // A reused string of the same length (a stream of fixed-size samples).
                    if (len != 0) std::memcpy(text.data(), p_, len);
                } else {
                    text.assign(reinterpret_cast<const char*>(p_), len);
                }
                p_ += len;
                return true;
            }
            case FastAction::Message: {
                if (budget == 0) return false;
                std::size_t len;
                if (!length(end, len)) return false;
                Message* sub = op.message_to_fill(m);
                std::uint32_t child = kNone, before_child = kNone;
                if (node != kNone && !field.repeated) {
                    // A field's first record has no node yet; one the earlier payload lacked has
                    // none there.
                    child = first_record ? PresenceAccess::new_child(after_presence_, node, k.field_index)
                                         : PresenceAccess::child_of(after_presence_, node, k.field_index);
                    if (before_node != kNone && ((before_[before_node].fields >> k.field_index) & 1u) != 0) {
                        // Payloads of one shape make their nodes in the same order, so the node
                        // at the same place in the earlier presence is tried first.
                        before_child = child < before_used_ && before_[child].parent == before_node &&
                                               before_[child].field_index == k.field_index
                                           ? child
                                           : PresenceAccess::find_child_of(before_, before_node, k.field_index);
                    }
                }
                return message(*field.message, *sub, p_ + len, budget - 1, child, before_child);
            }
            case FastAction::PackedVarint:
            case FastAction::PackedEnum: {
                std::size_t len;
                if (!length(end, len)) return false;
                const std::uint8_t* run_end = p_ + len;
                while (p_ < run_end) {
                    std::uint64_t v;
                    if (!varint(run_end, v)) return false;
                    if (k.action == FastAction::PackedEnum) note_enum(field, v);
                    op.set_value(m, v);
                }
                return true;
            }
            case FastAction::PackedFixed32:
            case FastAction::PackedFixed64: {
                std::size_t len;
                if (!length(end, len)) return false;
                const bool wide = k.action == FastAction::PackedFixed64;
                if (len % (wide ? 8 : 4) != 0) return false;
                const std::uint8_t* run_end = p_ + len;
                while (p_ < run_end) op.set_value(m, wide ? fixed64() : fixed32());
                return true;
            }
            case FastAction::Defer:
                break;
        }
        return false;
    }

    std::uint64_t fixed32() {
        std::uint32_t x;
        std::memcpy(&x, p_, 4);  // little-endian host
        p_ += 4;
        return x;
    }

    std::uint64_t fixed64() {
        std::uint64_t x;
        std::memcpy(&x, p_, 8);
        p_ += 8;
        return x;
    }

    // A varint of at most ten bytes (the tenth at most 1) that ends before `end`.
    bool varint(const std::uint8_t* end, std::uint64_t& out) {
        if (p_ < end && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        if (end - p_ >= 2 && p_[1] < 0x80) {
            out = static_cast<std::uint64_t>(p_[0] & 0x7Fu) | (static_cast<std::uint64_t>(p_[1]) << 7);
            p_ += 2;
            return true;
        }
        return varint_long(end, out);
    }

    [[gnu::noinline]] bool varint_long(const std::uint8_t* end, std::uint64_t& out) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (p_ == end) return false;
            const std::uint8_t b = *p_++;
            if (i == 9 && b > 1) return false;
            v |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return false;
    }

    // A length prefix whose bytes follow inside the enclosing message.
    bool length(const std::uint8_t* end, std::size_t& len) {
        if (p_ < end && *p_ < 0x80 && static_cast<std::ptrdiff_t>(*p_) < end - p_) [[likely]] {
            len = *p_++;
            return true;
        }
        const std::uint8_t* start = p_;
        std::uint64_t v;
        if (!varint(end, v) || p_ - start > static_cast<std::ptrdiff_t>(kMaxLengthBytes)) return false;
        if (v > static_cast<std::uint64_t>(end - p_)) return false;
        len = static_cast<std::size_t>(v);
        return true;
    }

    void note_enum(const FieldPlan& field, std::uint64_t v) {
        if (!field.listed(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))) unlisted_enum_ = true;
    }

    const std::uint8_t* p_;
    const std::vector<Node>& before_;
    std::uint32_t before_used_;  // nodes in use in before_
    FieldPresence& after_presence_;
    std::vector<Node>& after_;  // its nodes (the vector may grow; indices stay valid)
    bool unlisted_enum_ = false;
};

bool generated_class_of(const Message& message, const DecodePlan& plan) {
    return plan.prototype != nullptr && typeid(message) == typeid(*plan.prototype);
}

}  // namespace

bool fast_redecode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                   FieldPresence& held, DecodeNotes* notes) {
    thread_local FieldPresence scratch;
    return fast_redecode(bytes, message, plan, held, scratch, notes);
}

bool fast_redecode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                   FieldPresence& held, FieldPresence& scratch, DecodeNotes* notes) {
    // The presence of the new payload is built in `scratch` and swapped into `held`, so that a
    // steady stream reuses the storage of both.
    if (!generated_class_of(message, plan)) {
        held.set_unknown();
        return false;
    }
    if (!held.known()) {
        message.Clear();
        held.set_empty();
    }
    PresenceAccess::reset(scratch);
    Decoder decoder(bytes.data(), held, scratch);
    if (!decoder.message(plan, message, bytes.data() + bytes.size(), kRecursionLimit, 0, 0)) {
        held.set_unknown();
        return false;
    }
    PresenceAccess::set_known(scratch, true);
    swap(held, scratch);
    if (notes != nullptr) notes->unlisted_enum = decoder.unlisted_enum();
    return true;
}

bool fast_decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                 DecodeNotes* notes) {
    thread_local FieldPresence held;
    held.set_unknown();  // the message is cleared first
    return fast_redecode(bytes, message, plan, held, notes);
}

}  // namespace qn::proto

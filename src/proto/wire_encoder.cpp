/*
 * Produces a message's wire bytes through libprotobuf, but first makes sure that no float or
 * double field without presence, anywhere in the message tree, holds -0.0. A read-only recursive
 * scan decides this first. Only when it finds such a zero is the message copied and the copy
 * rewritten to +0.0, so most messages are serialized as they stand. encode_append, encode and
 * encoded_len all go through the same normalization, so the length reported matches the bytes
 * written.
 */
#include "proto/wire_encoder.hpp"

#include <cmath>
#include <memory>

#include <google/protobuf/descriptor.h>

namespace qn::proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// -0.0 == 0 holds, so signbit is what tells it apart from +0.0; a NaN compares unequal to 0 and
// never matches.
bool is_negative_zero(double v) { return v == 0 && std::signbit(v); }


// Walks every set singular sub-message and each element of repeated ones, returning at the first
// hit.
bool scan_negative_zeros(const Message& message) {
    const auto& desc = *message.GetDescriptor();
    const auto& refl = *message.GetReflection();
    for (int i = 0; i < desc.field_count(); ++i) {
        const auto& f = *desc.field(i);
        const auto ct = f.cpp_type();
        if (ct == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f.is_repeated()) {
                const int n = refl.FieldSize(message, &f);
                for (int k = 0; k < n; ++k) {
                    if (scan_negative_zeros(refl.GetRepeatedMessage(message, &f, k))) return true;
                }
            } else if (refl.HasField(message, &f) &&
                       scan_negative_zeros(refl.GetMessage(message, &f))) {
                return true;
            }
            continue;
        }
        // A -0.0 in these fields is written as it is, so it is neither reported nor rewritten.
        if (f.is_repeated() || f.has_presence()) continue;  // written whatever their value
        if (ct == FieldDescriptor::CPPTYPE_FLOAT && is_negative_zero(refl.GetFloat(message, &f)))
            return true;
        if (ct == FieldDescriptor::CPPTYPE_DOUBLE && is_negative_zero(refl.GetDouble(message, &f)))
            return true;
    }
    return false;
}

// Follows the same walk and skip rules as scan_negative_zeros, but visits every field instead of
// stopping at the first hit.
void clear_negative_zeros(Message& message) {
    const auto& desc = *message.GetDescriptor();
    const auto& refl = *message.GetReflection();
    for (int i = 0; i < desc.field_count(); ++i) {
        const auto& f = *desc.field(i);
        const auto ct = f.cpp_type();
        if (ct == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f.is_repeated()) {
                const int n = refl.FieldSize(message, &f);
                for (int k = 0; k < n; ++k) {
                    clear_negative_zeros(*refl.MutableRepeatedMessage(&message, &f, k));
                }
            } else if (refl.HasField(message, &f)) {
                clear_negative_zeros(*refl.MutableMessage(&message, &f));
            }
            continue;
        }
        if (f.is_repeated() || f.has_presence()) continue;
        if (ct == FieldDescriptor::CPPTYPE_FLOAT && is_negative_zero(refl.GetFloat(message, &f)))
            refl.SetFloat(&message, &f, 0.0f);
        if (ct == FieldDescriptor::CPPTYPE_DOUBLE && is_negative_zero(refl.GetDouble(message, &f)))
            refl.SetDouble(&message, &f, 0.0);
    }
}

// The message to hand to libprotobuf: the original, or a copy without negative zeros.
const Message& normalized(const Message& message, std::unique_ptr<Message>& holder) {
    if (!scan_negative_zeros(message)) return message;
    holder.reset(message.New());
    holder->CopyFrom(message);
    clear_negative_zeros(*holder);
    return *holder;
}

}  // namespace

void encode_append(const Message& message, std::vector<std::uint8_t>& out) {
    std::unique_ptr<Message> holder;
    const Message& m = normalized(message, holder);
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so both run on
    // the same object m. For example, with 3 bytes already in out and a 5-byte encoding, out grows
    // to 8 and writing starts at offset 3.
    const std::size_t len = m.ByteSizeLong();
    const std::size_t old = out.size();
    out.resize(old + len);
    if (len != 0) m.SerializeWithCachedSizesToArray(out.data() + old);
}

std::vector<std::uint8_t> encode(const Message& message) {
    std::vector<std::uint8_t> out;
    encode_append(message, out);
    return out;
}

// holder lives until the return, so the reference from normalized stays valid while its size is
// taken.
std::size_t encoded_len(const Message& message) {
    std::unique_ptr<Message> holder;
    return normalized(message, holder).ByteSizeLong();
}

}  // namespace qn::proto

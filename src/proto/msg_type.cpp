#include "proto/msg_type.hpp"

namespace qn::proto {
namespace {

// The header table is indexed by value; make sure every member sits at its own value and that
// every header can hold the length field it is read from.
constexpr bool header_table_consistent() {
    for (const auto& m : MSG_TYPE_MEMBERS) {
        const FrameHeader& h = frame_header(m.value);
        if (h.msg_type != m.value) return false;
        if (h.msg_type == MsgType::Fendrel) continue;  // no frame format, see msg_parser.cpp
        if (h.header_len < h.prefix_len + 2) return false;
    }
    return true;
}
static_assert(header_table_consistent());
static_assert(msg_type_name(MsgType::Quendar) == "Quendar");
static_assert(!msg_type_from_value(14).has_value());
static_assert(frame_header(MsgType::Corvane).prefix().size() == 4);
static_assert(frame_header(MsgType::Vesk).prefix().size() == 7);

}  // namespace
}  // namespace qn::proto

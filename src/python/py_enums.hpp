// Enumeration classes of the top module and their native enums.
#pragma once

#include "proto/msg_type.hpp"
#include "python/binding/enum_class.hpp"

namespace qn::py {

struct MsgTypeEnum {
    using Native = qn::proto::MsgType;
    static constexpr const char* kName = "MsgType";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::MSG_TYPE_MEMBERS;
};

}  // namespace qn::py

QN_PY_ENUM(qn::py::MsgTypeEnum);

// Helpers shared by the parsed-message tests.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

#include "corvane_proto.pb.h"
#include "edu_proto.pb.h"
#include "eeg_cap_proto.pb.h"
#include "proto/json_writer.hpp"

namespace qn::proto::test {

namespace hand = qn_device_sdk::generated::corvane_proto;
namespace eeg = qn_device_sdk::generated::eeg_cap_proto;
namespace kit = qn_device_sdk::generated::edu_proto;

// The JSON object of `message`, or "error: <writer message>" when the writer fails.
inline std::string json_of(const google::protobuf::Message& message) {
    std::string out;
    if (auto error = write_json(message, out)) return "error: " + error->message;
    return out;
}

inline std::vector<std::uint8_t> serialized(const google::protobuf::Message& message) {
    const std::string s = message.SerializeAsString();
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace qn::proto::test

namespace qn::proto::test {

// An enumeration number for any generated enumeration setter, listed or not: set_x(En{9}).
struct En {
    int value;
    template <typename E>
        requires std::is_enum_v<E>
    constexpr operator E() const { return static_cast<E>(value); }
};

}  // namespace qn::proto::test

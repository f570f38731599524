// Helpers shared by the protobuf tests: hex input, messages by schema-qualified name, the
// payloads that Python protobuf encoded.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "corvane_proto.pb.h"
#include "edu_proto.pb.h"
#include "eeg_cap_proto.pb.h"

namespace qn::proto::test {

namespace hand = qn_device_sdk::generated::corvane_proto;
namespace eeg = qn_device_sdk::generated::eeg_cap_proto;
namespace kit = qn_device_sdk::generated::edu_proto;

// "0A 02 08 01" (blanks optional) to bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ') continue;
        else throw std::invalid_argument("bad hex text");
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    if (nibble >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// A new empty message from a name such as "corvane_proto.UMtrToApp".
inline std::unique_ptr<google::protobuf::Message> make_message(std::string_view name) {
    // Reference one type per schema so that their descriptors are linked in and registered.
    (void)hand::UMtrToApp::descriptor();
    (void)eeg::AppBle::descriptor();
    (void)kit::AppDongle::descriptor();
    const std::string full = "qn_device_sdk.generated." + std::string(name);
    const auto* desc =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full);
    if (desc == nullptr) throw std::invalid_argument("unknown message " + full);
    const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
    return std::unique_ptr<google::protobuf::Message>(proto->New());
}

// One line of tests/data/proto/python_vectors.txt (tests/data/proto/make_vectors.py): a message
// name and the payload Python protobuf encoded for it.
struct PythonVector {
    std::string line;
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Every vector of the file, in file order; none when the file cannot be read.
inline std::vector<PythonVector> python_vectors() {
    std::ifstream in(std::string(QN_TEST_DATA_DIR) + "/proto/python_vectors.txt");
    std::vector<PythonVector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string name, payload_hex;
        fields >> name >> payload_hex;
        out.push_back({line, name, hex(payload_hex)});
    }
    return out;
}

}  // namespace qn::proto::test

// Messages that Python protobuf filled and wrote with json_format (tests/data/parsed/
// make_json_vectors.py), for every message type of the three schemas: decoding the payload with
// our decoder and writing it with our JSON writer must give the same text.
#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "parsed_test_util.hpp"
#include "proto/json_writer.hpp"
#include "proto/wire_decoder.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// Reads two hex digits per byte from the start. The loop condition i + 1 < size skips an odd
// trailing digit, and a pair that std::stoi cannot parse throws.
std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Touching one descriptor from each of the three schemas makes their generated files register with
// the generated pool before the lookup. The function returns nullptr for an unknown name,
// otherwise a new empty message owned by the caller.
std::unique_ptr<google::protobuf::Message> make_message(const std::string& name) {
    (void)hand::UMtrToApp::descriptor();
    (void)eeg::AppBle::descriptor();
    (void)kit::AppDongle::descriptor();
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "qn_device_sdk.generated." + name);
    if (desc == nullptr) return nullptr;
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

}  // namespace

// Each line reads: type name, space, hex payload, space, expected JSON. The JSON is taken to the
// end of the line, so it may itself contain spaces.
TEST(PythonJson, SameTextAsJsonFormatWhereTheRulesCoincide) {
    std::ifstream in(std::string(QN_TEST_DATA_DIR) + "/parsed/json_vectors.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    int with_members = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos);
        const std::string name = line.substr(0, first);
        const auto bytes = from_hex(line.substr(first + 1, second - first - 1));
        const std::string expected = line.substr(second + 1);
        SCOPED_TRACE(name + " " + line.substr(first + 1, second - first - 1));

        auto message = make_message(name);
        ASSERT_NE(message, nullptr);
        // The decoder fills the empty message; an error must not occur for any vector.
        const auto error = decode(bytes, *message);
        ASSERT_FALSE(error.has_value()) << error->debug_text();
        std::string out;
        const auto json_error = write_json(*message, out);
        ASSERT_FALSE(json_error.has_value()) << json_error->text();
        EXPECT_EQ(out, expected);
        ++count;
        if (expected != "{}") ++with_members;
    }
    // The two lower bounds catch a vector file that is truncated, or that holds mostly empty
    // messages.
    EXPECT_GT(count, 300);
    EXPECT_GT(with_members, 250);
}

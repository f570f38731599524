// Payloads that Python protobuf encoded (tests/data/proto/make_vectors.py) for every message type
// of the three schemas: our decoder must read the same values as libprotobuf's own parser, and
// our encoder must give back the same bytes.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "proto/debug_text.hpp"
#include "proto/wire_decoder.hpp"
#include "proto/wire_encoder.hpp"
#include "proto_test_util.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

TEST(PythonVectors, DecodeToTheSameValuesAndReencodeToTheSameBytes) {
    const auto vectors = python_vectors();
    ASSERT_FALSE(vectors.empty()) << "python_vectors.txt not read";
    int count = 0;
    int non_empty = 0;
    for (const auto& [line, name, bytes] : vectors) {
        SCOPED_TRACE(line);
        auto ours = make_message(name);
        const auto error = decode(bytes, *ours);
        ASSERT_FALSE(error.has_value()) << error->debug_text();

        auto reference = make_message(name);
        ASSERT_TRUE(reference->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        std::string diff;
        google::protobuf::util::MessageDifferencer differencer;
        differencer.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differencer.Compare(*reference, *ours)) << diff;

        EXPECT_EQ(to_hex(encode(*ours)), to_hex(bytes));
        EXPECT_FALSE(debug_text(*ours).empty());
        ++count;
        if (!bytes.empty()) ++non_empty;
    }
    EXPECT_GT(count, 500);
    EXPECT_GT(non_empty, 400);
}

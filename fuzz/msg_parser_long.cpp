// The stream parser on long streams (msg_parser_harness.hpp): frames up to the longest a frame
// can be (65,550 bytes) among short ones, and streams past the parser's buffer, which a chunk
// holding all the rest at once overflows. msg_parser_long.options raises libFuzzer's input length
// limit for them.
//
// An input no longer than the short-stream target's limit returns at once: fuzz_msg_parser tests
// such streams many times faster, and a short input that reaches nothing is not kept, so that the
// corpus of this target stays long.
#include <cstddef>
#include <cstdint>

#include "msg_parser_harness.hpp"

namespace {
// fuzz_msg_parser's -max_len (fuzz/seeds/msg_parser.options).
constexpr std::size_t kShortStreamTargetLimit = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size <= kShortStreamTargetLimit) return 0;
    return fuzz_targets::msg_parser::run(data, size);
}

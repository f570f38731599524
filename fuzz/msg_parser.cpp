// The stream parser on short streams (msg_parser_harness.hpp): a few frames of the usual sizes
// among noise, cut into chunks. msg_parser.options keeps inputs within 4,096 bytes, so that a
// short run tests thousands of streams a second; long frames and streams past the parser's
// buffer are fuzz_msg_parser_long's.
#include <cstddef>
#include <cstdint>

#include "msg_parser_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_targets::msg_parser::run(data, size);
}

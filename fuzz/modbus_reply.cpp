// Looks for the reply to a request in random received bytes, as the Modbus client does with
// whatever the line brings: every reply found must lie inside the bytes, carry a valid
// checksum, come from the slave and answer the request's function.
//
// Input: [slave] [function selector] [quantity] [bytes...]
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/crc.hpp"
#include "utils/modbus_rtu.hpp"

using namespace qn::modbus;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t slave = data[0];
    const std::uint8_t quantity = data[2];
    Request request;
    switch (data[1] % 4) {
        case 0: request = Request::read_holding(100, quantity); break;
        case 1: request = Request::read_input(2000, quantity); break;
        case 2: request = Request::write_single(1010, quantity); break;
        default: request = Request::write_multiple(1010, std::vector<std::uint16_t>(quantity % 124, 7)); break;
    }
    const std::span<const std::uint8_t> bytes(data + 3, size - 3);
    std::size_t from = 0;
    // Take every reply in turn, as the client does when it skips a late one.
    while (auto found = find_reply(bytes.subspan(from), slave, request)) {
        require(found->begin < found->end && from + found->end <= bytes.size());
        const auto frame = bytes.subspan(from + found->begin, found->end - found->begin);
        require(frame.size() >= 5 && frame[0] == slave);
        require((frame[1] & 0x7F) == static_cast<std::uint8_t>(request.function));
        const std::uint16_t crc = qn::utils::crc16_modbus(frame.first(frame.size() - 2));
        require(frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8));
        if (found->response.ok()) {
            (void)has_reply_shape(found->response.value(), request);
            if (const auto* values = std::get_if<RegisterValues>(&found->response.value())) {
                require(values->values.size() * 2 + 5 == frame.size());
            }
        }
        from += found->end;
    }
    auto adu = encode_request(slave, request);
    if (adu.ok()) require(adu.value().size() <= kMaxAduLength);
    return 0;
}

// The two frame checksums.
//
// crc16_modbus: CRC-16/MODBUS (poly 0x8005 reflected, init 0xFFFF, no final XOR); frames of
// header versions 1 and 2 carry it little-endian.
// crc32_words: CRC-32 with poly 0x04C11DB7, MSB first, init 0xFFFFFFFF, no final XOR, fed with
// 32-bit little-endian words; the hand's frames (header version 0) carry it big-endian. It equals
// CRC-32/MPEG-2 over the data with every 4-byte group reversed. Only whole words count: trailing
// bytes of a length that is not a multiple of 4 are ignored (frames are always padded).
#pragma once

#include <cstdint>
#include <span>

namespace qn::utils {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);
std::uint32_t crc32_words(std::span<const std::uint8_t> data);

}  // namespace qn::utils

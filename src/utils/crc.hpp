// The two frame checksums.
//
// crc16_modbus: CRC-16/MODBUS (poly 0x8005 reflected, init 0xFFFF, no final XOR); frames of
// header versions 1 and 2 carry it little-endian.
// crc32_words: CRC-32 with poly 0x04C11DB7, MSB first, init 0xFFFFFFFF, no final XOR, fed with
// 32-bit little-endian words; the hand's frames (header version 0) carry it big-endian. It equals
// CRC-32/MPEG-2 over the data with every 4-byte group reversed. Only whole words count: trailing
// bytes of a length that is not a multiple of 4 are ignored (frames are always padded).
//
// Both take any length and alignment. crc16_modbus folds long inputs with carry-less
// multiplication where the processor has it (and otherwise slices sixteen bytes at a time through
// tables); crc32_words takes two words at a time through slice tables.
#pragma once

#include <cstdint>
#include <span>

namespace qn::utils {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);
std::uint32_t crc32_words(std::span<const std::uint8_t> data);

// The two ways crc16_modbus computes, for tests that compare them on any input.
namespace detail {
std::uint16_t crc16_modbus_tables(std::span<const std::uint8_t> data);
// Whether this processor runs the folding form; crc16_modbus_clmul must not be called otherwise.
bool crc16_modbus_clmul_available();
std::uint16_t crc16_modbus_clmul(std::span<const std::uint8_t> data);
}  // namespace detail

}  // namespace qn::utils

// Line settings of an open serial device, kept apart from <termios.h>: the kernel's termios2
// structure, which takes any baud rate, clashes with the C library's termios declarations.
#pragma once

#include <cstdint>

namespace qn::serial {

// Puts the device `fd` in raw mode with 8 data bits, no parity, 1 stop bit, no flow control,
// the receiver on and modem control lines ignored, at `baud_rate` (standard or not).
// Returns 0, or the errno of the failing call.
int configure_serial_line(int fd, std::uint32_t baud_rate);

}  // namespace qn::serial

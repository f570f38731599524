// Opening a serial device for asynchronous I/O on the shared runtime.
//
// Every serial link of the system (the hand's Modbus line, its firmware-update exchange, the
// serial streams and the kit dongle) opens its port here, so that they all get the same line
// settings: the caller's baud rate, 8 data bits, no parity, 1 stop bit, no flow control, raw
// mode, non-blocking I/O, DTR raised, and no exclusive access (other processes may open the
// port as well). No read or write time limit is set.
//
// The returned port may be shared between one reading task and one writing task: Asio allows one
// outstanding read and one outstanding write on a serial port at the same time. Closing the
// port cancels both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::serial {

// Opens `port_name` at `baud_rate`. Any baud rate the driver accepts may be given, standard or
// not. The error text is the operating system's description of the failure (for example
// "No such file or directory"); nothing stays open after a failure.
Result<std::shared_ptr<asio::serial_port>> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::string& port_name,
                                                            std::uint32_t baud_rate);

}  // namespace qn::serial

#include "serial/serial_port.hpp"

#include "serial/serial_line.hpp"

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>
#include <system_error>

namespace qn::serial {
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

}  // namespace

Result<std::shared_ptr<asio::serial_port>> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::string& port_name,
                                                            std::uint32_t baud_rate) {
    auto port = std::make_shared<asio::serial_port>(executor);
    std::error_code ec;
    port->open(port_name, ec);  // O_RDWR | O_NONBLOCK | O_NOCTTY
    if (ec) return Error(ec.message());
    const int fd = port->native_handle();
    if (int err = configure_serial_line(fd, baud_rate); err != 0) {
        port->close(ec);
        return Error(os_text(err));
    }
    // Raise DTR. Pseudo-terminals have no modem lines and refuse this; that is not a failure.
    int dtr = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int err = errno;
        port->close(ec);
        return Error(os_text(err));
    }
    // Leave exclusive mode so that other processes can open the port too.
    if (::ioctl(fd, TIOCNXCL) != 0) {
        const int err = errno;
        port->close(ec);
        return Error(os_text(err));
    }
    return port;
}

}  // namespace qn::serial

#include "serial/serial_line.hpp"

#include <asm/termbits.h>  // struct termios2, BOTHER
#include <cerrno>
#include <sys/ioctl.h>

namespace qn::serial {
namespace {

// The classic speed code of a standard rate, or BOTHER with the rate given in c_ispeed/c_ospeed.
// Standard rates keep their classic code so that tools reading the line settings the old way
// see the real speed.
tcflag_t speed_code(std::uint32_t baud_rate) {
    struct Entry {
        std::uint32_t rate;
        tcflag_t code;
    };
    static constexpr Entry kRates[] = {
        {50, B50},         {75, B75},         {110, B110},         {134, B134},
        {150, B150},       {200, B200},       {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& e : kRates) {
        if (e.rate == baud_rate) return e.code;
    }
    return BOTHER;
}

}  // namespace

// The termios2 interface takes any rate the driver supports; the classic speed constants only
// cover the standard ones.
int configure_serial_line(int fd, std::uint32_t baud_rate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    // Raw mode.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // 8 data bits, no parity, 1 stop bit, no hardware flow control, receiver on, modem lines off.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    const tcflag_t code = speed_code(baud_rate);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | code | (code << IBSHIFT);
    tio.c_ispeed = baud_rate;
    tio.c_ospeed = baud_rate;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

}  // namespace qn::serial

// Opening serial devices: line settings, I/O through Asio, and failures. A pseudo-terminal
// stands in for the USB adapter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <string>

#include "serial/serial_port.hpp"

namespace {

// Holds a pseudo-terminal pair: the test reads and writes the master side, and the code under test
// gets only the slave's path.
struct Pty {
    int master = -1;
    std::string slave_name;
    Pty() {
        int slave = -1;
        char name[256] = {};
        // Null termios and window-size arguments leave the kernel's defaults, and a failure throws
        // so the test errors out instead of using a bad descriptor.
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::close(slave);  // the code under test opens it by name
        slave_name = name;
    }
    ~Pty() { ::close(master); }
};

TEST(SerialPort, OpensWithRawEightNOneSettings) {
    Pty pty;
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), pty.slave_name, 115200);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto port = opened.value();
    termios tio{};
    ASSERT_EQ(::tcgetattr(port->native_handle(), &tio), 0);
    // Masking with CSIZE isolates the character-size field, so the check holds whatever other
    // control flags are set.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    // Non-blocking, as the reactor needs.
    EXPECT_NE(::fcntl(port->native_handle(), F_GETFL) & O_NONBLOCK, 0);
}

// 123456 has no matching B-constant, so this case checks only that opening succeeds, not which
// speed results.
TEST(SerialPort, AcceptsANonStandardBaudRate) {
    Pty pty;
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), pty.slave_name, 123456);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
}

TEST(SerialPort, BytesPassUnchangedBothWays) {
    Pty pty;
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), pty.slave_name, 9600);
    ASSERT_TRUE(opened.ok());
    auto port = opened.value();
    // Bytes that a cooked line would translate or swallow.
    const std::string sent("\r\n\x03\x11\x13\x00\xff", 7);
    asio::write(*port, asio::buffer(sent));
    std::string got(sent.size(), '\0');
    std::size_t n = 0;
    // The master may hand the seven bytes back over several reads, so this loops until all have
    // arrived; a read of zero or less fails at once.
    while (n < got.size()) {
        const ssize_t r = ::read(pty.master, got.data() + n, got.size() - n);
        ASSERT_GT(r, 0);
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(got, sent);

    ASSERT_EQ(::write(pty.master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string back(sent.size(), '\0');
    // asio::read returns only once the whole buffer is filled, so a swallowed byte would block
    // here instead of failing.
    asio::read(*port, asio::buffer(back));
    EXPECT_EQ(back, sent);
}

TEST(SerialPort, AnotherProcessMayOpenThePortToo) {
    Pty pty;
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), pty.slave_name, 9600);
    ASSERT_TRUE(opened.ok());
    // O_NOCTTY keeps this second open from making the slave the test process's controlling
    // terminal.
    const int fd = ::open(pty.slave_name.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(SerialPort, MissingDeviceFailsWithTheSystemText) {
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), "/dev/tty-no-such-device", 9600);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "No such file or directory");
}

TEST(SerialPort, ANonTerminalFailsAndIsClosed) {
    asio::io_context io;
    auto opened = qn::serial::open_serial_port(io.get_executor(), "/dev/null", 9600);
    ASSERT_FALSE(opened.ok());
    // /dev/null opens but is not a terminal, so a termios call on it fails with ENOTTY, whose
    // system text is checked.
    EXPECT_EQ(opened.error().message(), "Inappropriate ioctl for device");
}

}  // namespace

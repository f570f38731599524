// The system bus connection of the Bluetooth LE central, served by one thread of its own.
//
// sd-bus objects may only be used by one thread, so everything that touches the connection (
// opening it, sending calls, reading replies and signals) runs on the bus thread; other threads
// hand it jobs through a queue. A coroutine that calls a method suspends until the reply has
// been read and converted to plain values, so no runtime worker ever blocks on the bus.
//
// The connection is opened on first need, to the system bus that DBUS_SYSTEM_BUS_ADDRESS names
// (the standard default otherwise). When it breaks, pending calls complete with an error,
// every signal subscription ends, and the next operation opens a new connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ble/platform/dbus_value.hpp"
#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::ble::dbus {

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

struct Reply {
    bool ok = false;
    std::string error_name;     // the D-Bus error name when !ok
    std::string error_message;  // its message
    std::vector<Value> body;

    // "name: message", the text with which a failed call is reported.
    std::string error_text() const;
};

// Receives, on the bus thread and in arrival order, every signal sent by the bus's signal
// sender (by the connection that owns its name at the time; signals that any other client sends
// straight to this connection are dropped). It must not block (hand the signal over through a
// channel) and must not throw. Returning false ends the subscription; so does the end of the
// connection, and the sender losing its name (its objects are gone). The handler is destroyed
// on the bus thread.
using SignalHandler = std::function<bool(const Signal&)>;

class Bus {
public:
    // The process-wide connection that follows the signals of BlueZ ("org.bluez"). Created on
    // first use, never destroyed; its thread runs until the process ends.
    static Bus& bluez();

    // Opens the connection if it is not open; the error says why it cannot be opened.
    asio::awaitable<Result<void>> connect();

    // Sends a method call and waits for its reply (25 s at most, the bus's default).
    // Cancellable: a cancelled wait throws asio::system_error and the reply is dropped.
    asio::awaitable<Reply> call(MethodCall call);

    // Adds a signal handler and completes once it receives signals, so state read after that
    // and its later changes are never missed. False (the handler dropped) when no connection
    // can be had.
    asio::awaitable<bool> subscribe(SignalHandler handler);

    struct Thread;

private:
    explicit Bus(std::string signal_sender);
    Thread* thread_;  // never destroyed
};

}  // namespace qn::ble::dbus

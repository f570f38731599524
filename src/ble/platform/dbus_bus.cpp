/*
 * Bridges coroutines to one systemd sd-bus connection to the system bus, with every bus action run
 * on a single detached thread. Coroutines post jobs (open the connection, start a method call, add
 * a signal handler) to a mutex-guarded queue and wake the thread through an eventfd. The thread
 * runs the queued jobs, processes up to 64 bus messages per round, and then polls the eventfd and
 * the bus descriptor. Results come back through a shared Pending, whose completion fires once:
 * from the bus thread, or earlier from cancellation. Signals reach the handlers only when sent by
 * the current unique owner of the followed name, and handlers are dropped when they return false
 * or throw, when that owner changes, or when the connection closes.
 */
#include "ble/platform/dbus_bus.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/forced_unwind.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/wait_queue.hpp"

namespace qn::ble::dbus {

namespace {

// ---- message <-> values -------------------------------------------------------------------

int read_one(sd_bus_message* m, Value& out);

// Reads the values of the current container until its end.
int read_items(sd_bus_message* m, std::vector<Value>& items) {
    for (;;) {
        Value item;
        int r = read_one(m, item);
        if (r < 0) return r;
        // read_one's 0 (end of container) becomes success here. A negative errno stops the loop
        // and returns at once, leaving the items read so far in `items`.
        if (r == 0) return 1;
        items.push_back(std::move(item));
    }
}

// Enters the container, fills out.items with its children and leaves it again. The result of
// exit_container is passed on, so a failure to leave is reported too.
int read_container(sd_bus_message* m, char type, const char* contents, Value& out) {
    int r = sd_bus_message_enter_container(m, type, contents);
    if (r < 0) return r;
    r = read_items(m, out.items);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Reads the next value; 0 at the end of the current container.
int read_one(sd_bus_message* m, Value& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // A peek of 0 means the current container is exhausted, and read_one passes it on as its own
    // 0.
    if (r <= 0) return r;
    switch (type) {
        case 'a': {
            // Byte arrays are read in one piece into out.bytes instead of one Value per byte. For
            // example, 3 bytes give sig "ay", bytes of size 3 and no items.
            if (contents != nullptr && std::strcmp(contents, "y") == 0) {
                const void* data = nullptr;
                std::size_t size = 0;
                r = sd_bus_message_read_array(m, 'y', &data, &size);
                if (r < 0) return r;
                out.sig = "ay";
                const auto* p = static_cast<const std::uint8_t*>(data);
                // An empty array may yield a null data pointer, so the copy is skipped for size 0.
                if (size > 0) out.bytes.assign(p, p + size);
                return 1;
            }
            // Other arrays keep their element signature. Contents "{sv}" give sig "a{sv}", with
            // one item per dict entry.
            out.sig = std::string("a") + contents;
            r = read_container(m, 'a', contents, out);
            return r < 0 ? r : 1;
        }
        case 'v': {
            out.sig = "v";
            r = read_container(m, 'v', contents, out);
            if (r < 0) return r;
            // A variant must hold exactly one value. append_one checks the same shape at 375.
            return out.items.size() == 1 ? 1 : -EBADMSG;
        }
        case 'r':
            // Struct and dict-entry contents are peeked without their brackets, so they are added
            // back here ("ss" becomes "(ss)"). append_one strips them again at 378 and 380.
            out.sig = std::string("(") + contents + ")";
            r = read_container(m, 'r', contents, out);
            return r < 0 ? r : 1;
        case 'e':
            out.sig = std::string("{") + contents + "}";
            r = read_container(m, 'e', contents, out);
            return r < 0 ? r : 1;
        default:
            break;
    }
    // Wide enough for every basic type. read_basic writes only the member that matches `type`.
    union {
        std::uint8_t y;
        int b;
        std::int16_t n;
        std::uint16_t q;
        std::int32_t i;
        std::uint32_t u;
        std::int64_t x;
        std::uint64_t t;
        double d;
        const char* s;
    } basic{};
    r = sd_bus_message_read_basic(m, type, &basic);
    if (r < 0) return r;
    out.sig = std::string(1, type);
    switch (type) {
        case 'y': out.integer = basic.y; break;
        // sd-bus hands booleans back as an int, so any nonzero value counts as true.
        case 'b': out.boolean = basic.b != 0; break;
        case 'n': out.integer = basic.n; break;
        case 'q': out.integer = basic.q; break;
        case 'i': case 'h': out.integer = basic.i; break;
        case 'u': out.integer = basic.u; break;
        case 'x': out.integer = basic.x; break;
        // Values above INT64_MAX come out negative here. The cast back at 388 restores the same
        // bits, so a round trip keeps the value.
        case 't': out.integer = static_cast<std::int64_t>(basic.t); break;
        case 'd': out.number = basic.d; break;
        // The string is copied into out.text because the pointer refers to memory inside the
        // message.
        case 's': case 'o': case 'g': out.text = basic.s != nullptr ? basic.s : ""; break;
        default: return -EBADMSG;
    }
    return 1;
}

// Writes `v` according to the first character of its signature. Containers recurse over v.items,
// and the first failure is returned as a negative errno.
int append_one(sd_bus_message* m, const Value& v) {
    // A Value without a signature cannot be written.
    if (v.sig.empty()) return -EINVAL;
    int r = 0;
    // Opens the container, appends every item in order and closes it. The close result becomes the
    // function's result.
    auto append_items = [&](char type, const std::string& contents) -> int {
        int rr = sd_bus_message_open_container(m, type, contents.c_str());
        if (rr < 0) return rr;
        for (const auto& item : v.items) {
            rr = append_one(m, item);
            if (rr < 0) return rr;
        }
        return sd_bus_message_close_container(m);
    };
    switch (v.sig[0]) {
        case 'a':
            // "ay" is written from v.bytes, not from items, mirroring read_one.
            if (v.sig == "ay") return sd_bus_message_append_array(m, 'y', v.bytes.data(), v.bytes.size());
            return append_items('a', v.sig.substr(1));
        case 'v':
            if (v.items.size() != 1) return -EINVAL;
            // A variant's container type is its inner value's signature; a string inside gives
            // "s".
            return append_items('v', v.items[0].sig);
        case '(':
            // Strips the outer brackets, so "(ss)" is opened with contents "ss".
            return append_items('r', v.sig.substr(1, v.sig.size() - 2));
        case '{':
            return append_items('e', v.sig.substr(1, v.sig.size() - 2));
        // Integers are narrowed to the wire width by a cast. For example, integer 300 written as
        // 'y' is sent as 44.
        case 'y': { auto x = static_cast<std::uint8_t>(v.integer); r = sd_bus_message_append_basic(m, 'y', &x); break; }
        case 'b': { int x = v.boolean ? 1 : 0; r = sd_bus_message_append_basic(m, 'b', &x); break; }
        case 'n': { auto x = static_cast<std::int16_t>(v.integer); r = sd_bus_message_append_basic(m, 'n', &x); break; }
        case 'q': { auto x = static_cast<std::uint16_t>(v.integer); r = sd_bus_message_append_basic(m, 'q', &x); break; }
        case 'i': { auto x = static_cast<std::int32_t>(v.integer); r = sd_bus_message_append_basic(m, 'i', &x); break; }
        case 'u': { auto x = static_cast<std::uint32_t>(v.integer); r = sd_bus_message_append_basic(m, 'u', &x); break; }
        case 'x': { std::int64_t x = v.integer; r = sd_bus_message_append_basic(m, 'x', &x); break; }
        case 't': { auto x = static_cast<std::uint64_t>(v.integer); r = sd_bus_message_append_basic(m, 't', &x); break; }
        case 'd': { double x = v.number; r = sd_bus_message_append_basic(m, 'd', &x); break; }
        case 's': case 'o': case 'g': r = sd_bus_message_append_basic(m, v.sig[0], v.text.c_str()); break;
        default: return -EINVAL;
    }
    return r;
}

// sd-bus returns errors as negative errno values, while strerror takes the positive one.
std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// ---- completions handed from the bus thread to waiting coroutines --------------------------

template <class R>
struct Pending {
    // Guards `completion`. Nothing is posted or logged while it is held.
    std::mutex mutex;
    // Empty once moved out. That empty state is what makes completion happen only once.
    runtime::detail::Completion<R> completion;

    // Completes the waiting operation once; later calls do nothing.
    void complete(std::error_code ec, R value) {
        // The completion is taken under the lock but posted after it is released. When a reply and
        // a cancellation race, the second caller finds it empty and does nothing.
        runtime::detail::Completion<R> c;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c = std::move(completion);
        }
        if (c) c.post(ec, std::move(value));
    }
};

// An operation that `start(pending)` begins and something later completes through `pending`.
// Cancelling the waiting coroutine completes it at once with operation_aborted.
template <class R, class Start, class Token>
auto async_pending(Start start, Token&& token) {
    // The handler receives (error_code, R). With use_awaitable, a set error_code is thrown in the
    // awaiting coroutine.
    return asio::async_initiate<Token, void(std::error_code, R)>(
        [start = std::move(start)](auto handler) mutable {
            // Shared by the posted job and the CallHolder. The cancellation handler holds only a
            // weak reference, so Pending lives as long as the work that will complete it.
            auto pending = std::make_shared<Pending<R>>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            pending->completion = runtime::detail::Completion<R>::make(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Pending<R>>(pending)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    // Cancellation completes at once with a default R. The started bus work
                    // carries on, and its own later complete finds nothing to post.
                    if (auto p = weak.lock()) p->complete(asio::error::operation_aborted, R{});
                });
            }
            // Started only after the completion and the cancellation slot are set, so a completion
            // from the bus thread cannot find them missing.
            start(std::move(pending));
        },
        token);
}

// A failed Reply; `ok` stays false and the body stays empty.
Reply error_reply(std::string name, std::string message) {
    Reply r;
    r.ok = false;
    r.error_name = std::move(name);
    r.error_message = std::move(message);
    return r;
}

// Heap object passed to sd-bus as the call's userdata. After a successful send, the slot's destroy
// callback owns it and deletes it.
struct CallHolder {
    std::shared_ptr<Pending<Reply>> pending;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* holder = static_cast<CallHolder*>(userdata);
    Reply reply;
    // An error reply copies its name and message; null fields become empty texts.
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        reply = error_reply(e->name != nullptr ? e->name : "", e->message != nullptr ? e->message : "");
    } else {
        // The reply's top-level values become the body. For example, a GetManagedObjects reply
        // yields one "a{oa{sa{sv}}}" item.
        int r = read_items(m, reply.body);
        if (r < 0) {
            reply = error_reply("org.freedesktop.DBus.Error.InvalidArgs",
                                "malformed reply: " + errno_text(r));
        } else {
            reply.ok = true;
        }
    }
    // Completes the caller now. The slot's destroy callback runs afterwards and finds the
    // completion already taken.
    holder->pending->complete({}, std::move(reply));
    return 1;
}

// Runs when the call's slot is freed: after its reply, or when the connection is dropped
// without one. Only in the second case is the completion still there.
void on_call_slot_destroyed(void* userdata) {
    auto* holder = static_cast<CallHolder*>(userdata);
    // Reaches the caller only when no reply came first, for example when close() drops the
    // connection with the call still open.
    holder->pending->complete({}, error_reply("org.freedesktop.DBus.Error.Disconnected",
                                              "the connection to the system bus was closed"));
    // The single place where a sent call's holder is freed, once per slot.
    delete holder;
}

}  // namespace

std::string Reply::error_text() const {
    // With both parts present the result is joined, e.g. "org.bluez.Error.Failed: busy".
    if (error_name.empty()) return error_message;
    if (error_message.empty()) return error_name;
    return error_name + ": " + error_message;
}

// ---- the bus thread ------------------------------------------------------------------------

struct Bus::Thread {
    explicit Thread(std::string sender) : signal_sender(std::move(sender)) {
        // Posts add to the eventfd counter and one read resets it, so many posts in a row cost a
        // single wake-up.
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::runtime_error("cannot create the bus thread's wake-up descriptor");
        runtime::exit_gate::arm();
        // The detached thread holds `this`; run() never returns, so the Thread must never be
        // destroyed.
        std::thread([this] { run(); }).detach();
    }

    // Callable from any thread; the job runs later on the bus thread, in posting order.
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(jobs_mutex);
            jobs.push_back(std::move(job));
        }
        std::uint64_t one = 1;
        // The result is ignored: a write that fails because the counter is full still leaves the
        // descriptor readable.
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // --- everything below runs on the bus thread only ---

    bool open(std::string& error) {
        // Already open. After close() the pointer is null, so the next job that needs the bus
        // connects again.
        if (bus != nullptr) return true;
        sd_bus* b = nullptr;
        int r = sd_bus_open_system(&b);
        if (r < 0) {
            error = "cannot connect to the system bus: " + errno_text(r);
            return false;
        }
        // Matches every signal of the followed name, on any path, interface or member.
        r = sd_bus_match_signal(b, nullptr, signal_sender.c_str(), nullptr, nullptr, nullptr, &Thread::on_signal, this);
        if (r >= 0) {
            // The owner is followed before it is asked for, so that no change is missed.
            const std::string owner_rule =
                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + signal_sender + "'";
            // arg0 limits the owner changes to the followed name.
            r = sd_bus_add_match(b, nullptr, owner_rule.c_str(), &Thread::on_owner_changed, this);
        }
        if (r < 0) {
            error = "cannot subscribe to the signals of " + signal_sender + ": " + errno_text(r);
            // On failure nothing is kept and `bus` stays null, so a later job tries again from the
            // start.
            sd_bus_close_unref(b);
            return false;
        }
        // Asked only after both matches are installed, so an owner change in between still arrives
        // as a signal.
        sender_owner = current_owner(b);
        bus = b;
        return true;
    }

    // The unique name that owns the signal sender's name now; empty when nobody does.
    std::string current_owner(sd_bus* b) const {
        sd_bus_message* reply = nullptr;
        std::string owner;
        // A blocking call on the bus thread. Any failure leaves the owner empty, and on_signal
        // then drops every signal until NameOwnerChanged names an owner.
        int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", nullptr, &reply, "s", signal_sender.c_str());
        const char* name = nullptr;
        // The name points into the reply, so it is copied before the reply is released.
        if (r >= 0 && sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) owner = name;
        sd_bus_message_unref(reply);
        return owner;
    }

    // The bus daemon reports a new owner of the signal sender's name (empty: it has none).
    static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
        auto* self = static_cast<Thread*>(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        // Only the bus daemon may report owner changes; anything else is ignored.
        if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (name == nullptr || self->signal_sender != name) return 0;
        std::string owner = new_owner != nullptr ? new_owner : "";
        // Handlers are cleared only when a known owner is replaced. ":1.5" to ":1.9", or to "",
        // clears them; "" to ":1.9" keeps them.
        if (!self->sender_owner.empty() && owner != self->sender_owner) {
            // The service went away (or another took its name): every object it announced went
            // with it, without the signals that would have said so. The subscriptions that follow
            // those objects end, as they do when the connection breaks.
            self->handlers.clear();
        }
        self->sender_owner = std::move(owner);
        return 0;
    }

    // Ends every subscription and frees the connection; pending calls complete with an error
    // through their slots' destroy callbacks.
    void close() {
        handlers.clear();
        sender_owner.clear();
        if (bus != nullptr) {
            sd_bus* b = bus;
            bus = nullptr;
            // Freeing the connection frees its floating call slots, which fires
            // on_call_slot_destroyed for each call still waiting.
            sd_bus_close_unref(b);
        }
    }

    void start_call(const MethodCall& call, const std::shared_ptr<Pending<Reply>>& pending) {
        std::string error;
        // Calls open the connection lazily. A failure is reported to the caller as NoServer with
        // the open error's text.
        if (!open(error)) {
            pending->complete({}, error_reply("org.freedesktop.DBus.Error.NoServer", error));
            return;
        }
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, call.destination.c_str(), call.path.c_str(),
                                               call.interface.c_str(), call.member.c_str());
        // Arguments are appended in order, and the first failure stops the loop.
        for (std::size_t i = 0; r >= 0 && i < call.args.size(); ++i) r = append_one(m, call.args[i]);
        if (r < 0) {
            sd_bus_message_unref(m);
            pending->complete({}, error_reply("org.freedesktop.DBus.Error.InvalidArgs",
                                              "cannot build the call " + call.member + ": " + errno_text(r)));
            return;
        }
        auto* holder = new CallHolder{pending};
        sd_bus_slot* slot = nullptr;
        // A timeout of 0 asks sd-bus for its default method-call timeout.
        r = sd_bus_call_async(bus, &slot, m, &on_reply, holder, 0);
        sd_bus_message_unref(m);
        if (r < 0) {
            // The send failed, so no slot will ever free the holder; it is deleted here instead.
            delete holder;
            pending->complete({}, error_reply("org.freedesktop.DBus.Error.Failed",
                                              "cannot send the call " + call.member + ": " + errno_text(r)));
            return;
        }
        // The bus owns the slot from here on and frees it after the reply, or with the
        // connection; the holder goes with it.
        sd_bus_slot_set_destroy_callback(slot, &on_call_slot_destroyed);
        // A floating slot belongs to the connection. Dropping this reference leaves freeing to the
        // reply or to the connection's close.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
        auto* self = static_cast<Thread*>(userdata);
        // Any client may send a signal straight to this connection, and such a signal passes the
        // match on the sender's well-known name: only what the name's owner sent is taken.
        const char* sender = sd_bus_message_get_sender(m);
        // An empty owner means nobody holds the name, so every signal is dropped.
        if (sender == nullptr || self->sender_owner.empty() || self->sender_owner != sender) return 0;
        Signal signal;
        const char* path = sd_bus_message_get_path(m);
        const char* interface = sd_bus_message_get_interface(m);
        const char* member = sd_bus_message_get_member(m);
        signal.path = path != nullptr ? path : "";
        signal.interface = interface != nullptr ? interface : "";
        signal.member = member != nullptr ? member : "";
        if (read_items(m, signal.args) < 0) return 0;  // a malformed signal is ignored
        // Handlers run in subscription order. One that returns false or throws is erased during
        // the loop, and erase yields the next handler.
        for (auto it = self->handlers.begin(); it != self->handlers.end();) {
            bool keep = false;
            try {
                keep = (*it)(signal);
            } catch (...) {
                // A forced unwind (thread cancellation) must go on unwinding and is never
                // swallowed.
                if (core::handling_forced_unwind()) throw;
                keep = false;
            }
            it = keep ? std::next(it) : self->handlers.erase(it);
        }
        return 0;
    }

    void run_jobs() {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(jobs_mutex);
            // Swapping lets jobs run without holding the lock. Jobs posted while a batch runs wait
            // for the next round.
            batch.swap(jobs);
        }
        for (auto& job : batch) job();
    }

    // Processes what the connection has; true when more is waiting right away.
    bool process() {
        // At most 64 messages per round, so queued jobs are not kept waiting behind a busy bus.
        for (int i = 0; i < 64 && bus != nullptr; ++i) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                // A processing error closes the connection. Every pending call then gets
                // Disconnected, and the next job reconnects.
                close();
                return false;
            }
            if (r == 0) return false;
        }
        // True after 64 messages with the bus still open: run() then skips the poll and goes round
        // again.
        return bus != nullptr;
    }

    void wait() {
        pollfd fds[2];
        fds[0] = {wake_fd, POLLIN, 0};
        nfds_t count = 1;
        int timeout_ms = -1;
        if (bus != nullptr) {
            int fd = sd_bus_get_fd(bus);
            int events = sd_bus_get_events(bus);
            if (fd >= 0 && events >= 0) {
                fds[1] = {fd, static_cast<short>(events), 0};
                count = 2;
            }
            std::uint64_t until = 0;
            // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds; UINT64_MAX means no
            // timeout.
            if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                // Rounded up to whole milliseconds and capped at 60 s. A deadline 1500 µs ahead
                // gives 2 ms, and a past one gives 0.
                timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
            }
        }
        ::poll(fds, count, timeout_ms);
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            // Reading resets the eventfd counter, so the next poll blocks until a new post
            // arrives.
            [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "qn-ble-bus");
        for (;;) {
            try {
                bool more = false;
                {
                    // Jobs and signal handlers never run while the process exits.
                    runtime::exit_gate::Pass pass;
                    // Jobs run before processing, so a newly posted call is sent within the same
                    // round.
                    run_jobs();
                    more = process();
                }
                // Sleeps only when the bus has nothing more waiting right now.
                if (!more) wait();
            } catch (...) {
                if (core::handling_forced_unwind()) throw;
                // A job that fails has already completed its operation or dropped it; the
                // thread must go on serving the others.
            }
        }
    }

    // The well-known name whose signals and owner changes are followed.
    const std::string signal_sender;
    int wake_fd = -1;
    // Guards `jobs`. Held only to push or swap the queue.
    std::mutex jobs_mutex;
    std::vector<std::function<void()>> jobs;

    // Bus thread only.
    sd_bus* bus = nullptr;
    std::string sender_owner;  // the unique name owning `signal_sender`; empty when none
    // A list, so handlers can be erased while on_signal walks it.
    std::list<SignalHandler> handlers;
};

// Constructing a Bus starts its thread. The connection itself is opened by the first job that
// needs it.
Bus::Bus(std::string signal_sender) : thread_(new Thread(std::move(signal_sender))) {}

Bus& Bus::bluez() {
    // Created on the heap and never destroyed, so the detached thread can still use it while the
    // process exits.
    static Bus* bus = new Bus("org.bluez");
    return *bus;
}

asio::awaitable<Result<void>> Bus::connect() {
    using Outcome = std::string;  // empty: connected
    Thread* thread = thread_;
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
    // twice.
    auto start = [thread](std::shared_ptr<Pending<Outcome>> pending) {
        thread->post([thread, pending] {
            std::string err;
            // The text is empty when the connection opened or was already open; otherwise it holds
            // the open error.
            thread->open(err);
            pending->complete({}, std::move(err));
        });
    };
    // A cancelled connect throws operation_aborted here rather than returning an Error.
    std::string error = co_await async_pending<Outcome>(std::move(start), asio::use_awaitable);
    if (!error.empty()) co_return Error(std::move(error));
    co_return Result<void>();
}

asio::awaitable<Reply> Bus::call(MethodCall call) {
    Thread* thread = thread_;
    auto start = [thread, call = std::move(call)](std::shared_ptr<Pending<Reply>> pending) mutable {
        // The MethodCall is moved into the job; start_call builds and sends it on the bus thread.
        thread->post([thread, call = std::move(call), pending] { thread->start_call(call, pending); });
    };
    Reply reply = co_await async_pending<Reply>(std::move(start), asio::use_awaitable);
    co_return reply;
}

asio::awaitable<bool> Bus::subscribe(SignalHandler handler) {
    Thread* thread = thread_;
    auto start = [thread, handler = std::move(handler)](std::shared_ptr<Pending<bool>> pending) mutable {
        thread->post([thread, handler = std::move(handler), pending]() mutable {
            std::string error;
            const bool open = thread->open(error);
            // The handler is added only while the connection is open. It stays until it returns
            // false or throws, the owner changes, or the connection closes.
            if (open) thread->handlers.push_back(std::move(handler));
            // False tells the caller the bus could not be opened and no handler was added.
            pending->complete({}, open);
        });
    };
    const bool subscribed = co_await async_pending<bool>(std::move(start), asio::use_awaitable);
    co_return subscribed;
}

}  // namespace qn::ble::dbus

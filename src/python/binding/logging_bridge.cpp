/*
 * Forwards native log records to Python's logging module. A LoggingBridge is installed as the log
 * sink. For each "::"-separated target it caches the Python logger, named with dots, and the
 * lowest level that logger accepts. The cache is an immutable tree whose root is swapped
 * atomically, so filter checks read it without the interpreter lock. A record that passes is
 * emitted under with_interpreter_lock through isEnabledFor, makeRecord and handle. Any Python
 * exception pending on the thread is saved before this and restored after.
 */
#include "python/binding/logging_bridge.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/python.hpp"
#include "python/binding/ref.hpp"

namespace qn::py {

namespace {

using qn::log::Level;
using qn::log::LevelFilter;

// Immutable cache tree keyed by target segments. Updates build a new path and swap the root;
// readers walk it without the interpreter lock.
struct Node {
    // The transparent comparator lets find_target look up a string_view segment without building a
    // string.
    std::map<std::string, std::shared_ptr<const Node>, std::less<>> children;
    PyObject* logger = nullptr;  // strong reference kept for the life of the process
    // Empty on nodes that only lie on the path to a deeper target; readers then treat the target
    // as Trace.
    std::optional<LevelFilter> filter;
};

// For example, "a::b::c" gives {"a","b","c"}, "a" gives {"a"}, and "a::" gives {"a",""}.
std::vector<std::string> split_target(std::string_view target) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = target.find("::", start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(target.substr(start));
            return parts;
        }
        parts.emplace_back(target.substr(start, pos - start));
        start = pos + 2;
    }
}

std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Only a pair of colons becomes a dot: "dev::usb" becomes "dev.usb", while a single ':' is
        // copied as is.
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name.push_back('.');
            ++i;
        } else {
            name.push_back(target[i]);
        }
    }
    return name;
}

// Path copying: each node along `path` is copied, and subtrees that are not touched stay shared.
// The old tree never changes, so readers holding an old root stay valid.
std::shared_ptr<const Node> with_entry(const std::shared_ptr<const Node>& node,
                                       const std::vector<std::string>& path, std::size_t depth,
                                       PyObject* logger, LevelFilter filter) {
    // A missing segment starts from an empty node.
    auto copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
    if (depth == path.size()) {
        copy->logger = logger;
        copy->filter = filter;
        return copy;
    }
    std::shared_ptr<const Node> child;
    auto it = copy->children.find(path[depth]);
    if (it != copy->children.end()) child = it->second;
    copy->children[path[depth]] = with_entry(child, path, depth + 1, logger, filter);
    return copy;
}

// Reports an exception raised by Python's logging during a record and clears it, so that it
// never surfaces in an unrelated call on this thread.
void report_unraisable(PyObject* context) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(context);
}

class LoggingBridge final : public qn::log::Sink {
public:
    explicit LoggingBridge(PyObject* logging) : logging_(logging) {
        root_.store(std::make_shared<const Node>());
    }

    bool enabled(Level level, std::string_view target) const override {
        // A record must pass both the target's cached filter and the fixed Debug filter.
        return qn::log::passes(level, cached_filter(target)) &&
               qn::log::passes(level, LevelFilter::Debug);
    }

    void log(const qn::log::Record& record) override {
        // The root is held for the whole call because `node` points into this tree and is used
        // later under the lock.
        std::shared_ptr<const Node> root = root_.load();
        const Node* node = find_target(root.get(), record.target);
        LevelFilter filter = (node && node->filter) ? *node->filter : LevelFilter::Trace;
        if (!qn::log::passes(record.level, filter) || !qn::log::passes(record.level, LevelFilter::Debug)) {
            return;
        }
        // The path is built before the lock is taken, so the work done while holding it stays
        // small.
        auto path = split_target(record.target);
        // During interpreter shutdown, records of threads that do not hold the lock are dropped
        // (the gate of with_interpreter_lock); threads already holding it log as usual.
        if (!Py_IsInitialized()) return;
        with_interpreter_lock([&] { log_with_gil(record, node, path); }, runtime::BlockingKind::Record);
    }

private:
    // The node of `target`, following its segments without building them.
    static const Node* find_target(const Node* root, std::string_view target) {
        const Node* node = root;
        std::size_t start = 0;
        while (true) {
            const std::size_t pos = target.find("::", start);
            const std::string_view segment =
                target.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
            // Lookup stops at the first missing segment; an empty target looks up the "" child.
            auto it = node->children.find(segment);
            if (it == node->children.end()) return nullptr;
            node = it->second.get();
            if (pos == std::string_view::npos) return node;
            start = pos + 2;
        }
    }

    LevelFilter cached_filter(std::string_view target) const {
        auto root = root_.load();
        const Node* node = find_target(root.get(), target);
        return (node && node->filter) ? *node->filter : LevelFilter::Trace;
    }

    void log_with_gil(const qn::log::Record& record, const Node* node, const std::vector<std::string>& path) {
        PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_tb = nullptr;
        // Any pending exception is moved aside so the logging calls start with none set.
        // PyErr_Restore below takes these references back.
        PyErr_Fetch(&saved_type, &saved_value, &saved_tb);

        const std::string name = logger_name(record.target);
        const int py_level = qn::log::python_level(record.level);
        Ref logger;
        bool fetched = false;
        // A cached logger is borrowed. Otherwise getLogger is called, and its result is cached
        // only after a successful emit.
        if (node != nullptr && node->logger != nullptr) {
            logger = Ref::borrow(node->logger);
        } else {
            logger = Ref::steal(PyObject_CallMethod(logging_, "getLogger", "s", name.c_str()));
            fetched = true;
        }
        bool failed = !logger;
        if (!failed) failed = !emit(logger.get(), name, py_level, record);
        if (failed) {
            report_unraisable(logger ? logger.get() : logging_);
        } else if (fetched) {
            // Two threads may both fetch the same logger; the later store replaces the earlier
            // entry.
            store(path, logger.get(), level_filter_of(logger.get()));
        }
        PyErr_Restore(saved_type, saved_value, saved_tb);
    }

    // isEnabledFor, makeRecord and handle; false when one of them raised.
    static bool emit(PyObject* logger, const std::string& name, int py_level, const qn::log::Record& record) {
        Ref enabled = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", py_level));
        if (!enabled) return false;
        int truth = PyObject_IsTrue(enabled.get());
        if (truth < 0) return false;
        // A disabled level is not a failure: no record is built and nothing is reported.
        if (truth == 0) return true;
        Ref file = record.file ? Ref::steal(PyUnicode_DecodeFSDefault(record.file)) : Ref::borrow(Py_None);
        if (!file) return false;
        // "replace" keeps bytes that are not valid UTF-8 from failing the record.
        Ref msg = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(),
                                                  static_cast<Py_ssize_t>(record.message.size()), "replace"));
        if (!msg) return false;
        // An empty args tuple means logging does not %-format the message text.
        Ref args = Ref::steal(PyTuple_New(0));
        if (!args) return false;
        // The arguments are name, level, pathname, line number, message, args and exc_info=None.
        Ref made = Ref::steal(PyObject_CallMethod(logger, "makeRecord", "siOIOOO", name.c_str(), py_level,
                                                  file.get(), static_cast<unsigned>(record.line),
                                                  msg.get(), args.get(), Py_None));
        if (!made) return false;
        Ref handled = Ref::steal(PyObject_CallMethod(logger, "handle", "O", made.get()));
        return static_cast<bool>(handled);
    }

    // The first of Trace..Error that the logger accepts; Off when none; Trace when asking fails.
    static LevelFilter level_filter_of(PyObject* logger) {
        // These are Python logging level numbers. For example, a logger set to WARNING refuses 5,
        // 10 and 20 and accepts 30, giving Warn.
        static constexpr std::pair<int, LevelFilter> kLevels[] = {
            {5, LevelFilter::Trace}, {10, LevelFilter::Debug}, {20, LevelFilter::Info},
            {30, LevelFilter::Warn}, {40, LevelFilter::Error}};
        for (const auto& [number, filter] : kLevels) {
            Ref result = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", number));
            int truth = result ? PyObject_IsTrue(result.get()) : -1;
            if (truth < 0) {
                report_unraisable(logger);
                // Trace sends every record on to Python, where the logger itself decides.
                return LevelFilter::Trace;
            }
            if (truth) return filter;
        }
        return LevelFilter::Off;
    }

    void store(const std::vector<std::string>& path, PyObject* logger, LevelFilter filter) {
        Py_INCREF(logger);  // the cache keeps its loggers for the life of the process
        auto current = root_.load();
        while (true) {
            auto updated = with_entry(current, path, 0, logger, filter);
            // On failure, compare_exchange_weak reloads `current`, so the path is rebuilt on the
            // newer root and concurrent stores are kept.
            if (root_.compare_exchange_weak(current, updated)) return;
        }
    }

    PyObject* logging_;  // strong reference, never released
    // Swapped atomically, so enabled() and log() can read it on any thread without the interpreter
    // lock.
    std::atomic<std::shared_ptr<const Node>> root_;
};

}  // namespace

void install_logging_bridge() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) {
        std::string detail;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        // The import error's text goes into the C++ exception, and the Python error is cleared so
        // it does not remain set.
        PyErr_Fetch(&type, &value, &tb);
        if (value != nullptr) {
            Ref text = Ref::steal(PyObject_Str(value));
            if (text && PyUnicode_AsUTF8(text.get())) detail = PyUnicode_AsUTF8(text.get());
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Clear();
        throw std::runtime_error("Failed to initialize python logging: " + detail);
    }
    // On failure the rejected bridge is destroyed, so the module reference it was given is dropped
    // here.
    if (!qn::log::install_sink(std::make_unique<LoggingBridge>(logging))) {
        Py_DECREF(logging);
        throw std::runtime_error("Failed to initialize python logging: a logger is already installed");
    }
    qn::log::set_max_level(LevelFilter::Debug);
    // Registers the exit hook, so that records logged during shutdown by threads without the lock
    // are dropped at the gate.
    watch_interpreter_exit();
}

}  // namespace qn::py

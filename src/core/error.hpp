// Error value with a chain of context messages, and a small Result type.
//
// The text form of an error is its outermost message; `chain()` lists it followed by its causes.
// Operations return Result<T>; the Python layer turns an error into RuntimeError.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qn {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // Wraps this error in an outer context message.
    Error context(std::string outer) const& {
        Error e;
        e.messages_.reserve(messages_.size() + 1);
        e.messages_.push_back(std::move(outer));
        e.messages_.insert(e.messages_.end(), messages_.begin(), messages_.end());
        return e;
    }

    const std::string& message() const {
        // Never destroyed: errors are read on runtime threads until the process has ended.
        static const auto* empty = new std::string;
        return messages_.empty() ? *empty : messages_.front();
    }
    const std::vector<std::string>& chain() const { return messages_; }

private:
    std::vector<std::string> messages_;  // outermost first
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    // The value built in place from `args`.
    template <typename... Args>
    explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

}  // namespace qn

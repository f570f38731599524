// D-Bus values as plain data, so that the BlueZ logic above the bus works (and is tested)
// without a bus: every message body read from the bus becomes a list of these, and every
// method call is built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::ble::dbus {

// One value of a single complete D-Bus type.
struct Value {
    std::string sig;                   // its type signature: "s", "ay", "a{sv}", "v", "(os)"
    bool boolean = false;              // b
    std::int64_t integer = 0;          // y n q i u x t h (t and u as their unsigned value)
    double number = 0;                 // d
    std::string text;                  // s o g
    std::vector<std::uint8_t> bytes;   // ay
    // Elements of an array (other than ay), the one value inside a variant, the fields of a
    // struct, or the key and value of a dict entry.
    std::vector<Value> items;
};

Value make_string(std::string s);
Value make_object_path(std::string path);
Value make_bool(bool b);
Value make_int16(std::int16_t v);
Value make_uint16(std::uint16_t v);
Value make_bytes(std::vector<std::uint8_t> bytes);
Value make_variant(Value inner);
Value make_string_array(const std::vector<std::string>& items);
// a{sv} from (key, value) pairs; each value is wrapped in a variant here.
Value make_dict_sv(std::vector<std::pair<std::string, Value>> entries);
// a{<key sig><value sig>} from already typed entries (for tests and fixtures).
Value make_dict(std::string key_sig, std::string value_sig, std::vector<std::pair<Value, Value>> entries);

// Reading: every accessor returns nothing when the value has another type.
std::optional<std::string> as_string(const Value& v);   // s o g
std::optional<bool> as_bool(const Value& v);
std::optional<std::int64_t> as_integer(const Value& v); // y n q i u x t
std::optional<std::vector<std::uint8_t>> as_bytes(const Value& v);  // ay
std::optional<std::vector<std::string>> as_string_array(const Value& v);  // as ao
// The innermost value of a (possibly nested) variant; the value itself otherwise.
const Value& unwrap(const Value& v);
// The value stored under a string key of a dict a{s…}, unwrapped; null when absent.
const Value* find(const Value& dict, std::string_view key);
bool is_dict(const Value& v);

}  // namespace qn::ble::dbus

namespace qn::ble::dbus {

// A signal as received: where it came from and its arguments.
struct Signal {
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

}  // namespace qn::ble::dbus

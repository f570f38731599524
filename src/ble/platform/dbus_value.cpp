/*
 * Builds and reads the plain Value form of D-Bus data. Each make_ function sets the signature and
 * the one field its type uses, and containers keep their children in items. Each as_ reader first
 * strips variants through unwrap, then returns nothing unless the signature matches. find and
 * is_dict look inside dictionaries laid out as arrays of two-item entries.
 */
#include "ble/platform/dbus_value.hpp"

namespace qn::ble::dbus {

Value make_string(std::string s) {
    Value v;
    v.sig = "s";
    v.text = std::move(s);
    return v;
}

Value make_object_path(std::string path) {
    Value v;
    v.sig = "o";
    v.text = std::move(path);
    return v;
}

Value make_bool(bool b) {
    Value v;
    v.sig = "b";
    v.boolean = b;
    return v;
}

Value make_int16(std::int16_t i) {
    Value v;
    v.sig = "n";
    v.integer = i;
    return v;
}

Value make_uint16(std::uint16_t i) {
    Value v;
    v.sig = "q";
    v.integer = i;
    return v;
}

Value make_bytes(std::vector<std::uint8_t> bytes) {
    Value v;
    v.sig = "ay";
    v.bytes = std::move(bytes);
    return v;
}

Value make_variant(Value inner) {
    Value v;
    v.sig = "v";
    v.items.push_back(std::move(inner));
    return v;
}

Value make_string_array(const std::vector<std::string>& items) {
    Value v;
    v.sig = "as";
    for (const auto& s : items) v.items.push_back(make_string(s));
    return v;
}

// The entry signature is shared: key "s" and value "v" give entries "{sv}" inside an array
// "a{sv}", and each entry holds its key first and its value second, the layout find expects.
Value make_dict(std::string key_sig, std::string value_sig, std::vector<std::pair<Value, Value>> entries) {
    Value v;
    const std::string entry_sig = "{" + key_sig + value_sig + "}";
    v.sig = "a" + entry_sig;
    for (auto& [key, value] : entries) {
        Value entry;
        entry.sig = entry_sig;
        entry.items.push_back(std::move(key));
        entry.items.push_back(std::move(value));
        v.items.push_back(std::move(entry));
    }
    return v;
}

// Callers pass bare values because each one is wrapped in a variant here; a value that is already
// a variant ends up nested twice, which unwrap strips again when it is read.
Value make_dict_sv(std::vector<std::pair<std::string, Value>> entries) {
    std::vector<std::pair<Value, Value>> typed;
    typed.reserve(entries.size());
    for (auto& [key, value] : entries) typed.emplace_back(make_string(std::move(key)), make_variant(std::move(value)));
    return make_dict("s", "v", std::move(typed));
}

const Value& unwrap(const Value& v) {
    const Value* p = &v;
    while (p->sig == "v" && p->items.size() == 1) p = &p->items[0];
    return *p;
}

std::optional<std::string> as_string(const Value& value) {
    const Value& v = unwrap(value);
    if (v.sig == "s" || v.sig == "o" || v.sig == "g") return v.text;
    return std::nullopt;
}

std::optional<bool> as_bool(const Value& value) {
    const Value& v = unwrap(value);
    if (v.sig == "b") return v.boolean;
    return std::nullopt;
}

std::optional<std::int64_t> as_integer(const Value& value) {
    const Value& v = unwrap(value);
    // Only the one-character signatures y n q i u x t pass; "h", "d" and every longer signature
    // return nothing.
    if (v.sig.size() == 1 && std::string_view("ynqiuxt").find(v.sig[0]) != std::string_view::npos) {
        return v.integer;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> as_bytes(const Value& value) {
    const Value& v = unwrap(value);
    if (v.sig == "ay") return v.bytes;
    return std::nullopt;
}

std::optional<std::vector<std::string>> as_string_array(const Value& value) {
    const Value& v = unwrap(value);
    if (v.sig != "as" && v.sig != "ao") return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.items.size());
    // Items are taken by their text alone, which serves string arrays and object path arrays
    // alike.
    for (const auto& item : v.items) out.push_back(item.text);
    return out;
}

bool is_dict(const Value& value) {
    const Value& v = unwrap(value);
    return v.sig.size() >= 4 && v.sig[0] == 'a' && v.sig[1] == '{';
}

const Value* find(const Value& dict, std::string_view key) {
    const Value& d = unwrap(dict);
    if (!is_dict(d)) return nullptr;
    for (const auto& entry : d.items) {
        // Entries without exactly two items are skipped; the match is unwrapped, so an a{sv}
        // lookup returns the inner value rather than its variant.
        if (entry.items.size() == 2 && entry.items[0].text == key) return &unwrap(entry.items[1]);
    }
    return nullptr;
}

}  // namespace qn::ble::dbus

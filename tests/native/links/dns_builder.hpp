// Builds DNS response packets for tests, independently of the parser under test: names are
// written label by label, optionally as a pointer to an earlier offset.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qn::test::dns {

class Packet {
public:
    explicit Packet(bool response = true, std::uint16_t id = 0) {
        put16(id);
        put16(response ? 0x8400 : 0x0000);
        for (int i = 0; i < 4; ++i) put16(0);
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // A name of plain labels ("a.b.local" -> 1 a 1 b 5 local 0), ending with a pointer to
    // `pointer` instead of the root when given.
    void name(const std::vector<std::string>& labels, int pointer = -1) {
        for (const auto& l : labels) {
            bytes_.push_back(static_cast<std::uint8_t>(l.size()));
            bytes_.insert(bytes_.end(), l.begin(), l.end());
        }
        if (pointer >= 0) {
            bytes_.push_back(static_cast<std::uint8_t>(0xC0 | (pointer >> 8)));
            bytes_.push_back(static_cast<std::uint8_t>(pointer & 0xFF));
        } else {
            bytes_.push_back(0);
        }
    }

    void question(const std::vector<std::string>& labels, std::uint16_t type) {
        name(labels);
        put16(type);
        put16(1);
        bump(4);
    }

    // Starts a record in the answer (section 0) or additional (section 2) section; returns the
    // offset of its owner name. The data follows through the put* calls and end_record().
    std::size_t record(int section, const std::vector<std::string>& owner, std::uint16_t type, std::uint32_t ttl,
                       bool cache_flush = false, int owner_pointer = -1) {
        const std::size_t at = bytes_.size();
        name(owner, owner_pointer);
        put16(type);
        put16(static_cast<std::uint16_t>(1 | (cache_flush ? 0x8000 : 0)));
        put32(ttl);
        length_at_ = bytes_.size();
        put16(0);
        bump(section == 0 ? 6 : section == 1 ? 8 : 10);
        return at;
    }
    void end_record() {
        const std::size_t len = bytes_.size() - length_at_ - 2;
        bytes_[length_at_] = static_cast<std::uint8_t>(len >> 8);
        bytes_[length_at_ + 1] = static_cast<std::uint8_t>(len & 0xFF);
    }

    void ptr(int section, const std::vector<std::string>& owner, const std::vector<std::string>& target,
             std::uint32_t ttl = 4500) {
        record(section, owner, 12, ttl);
        name(target);
        end_record();
    }
    void srv(int section, const std::vector<std::string>& owner, std::uint16_t port,
             const std::vector<std::string>& target, std::uint32_t ttl = 120) {
        record(section, owner, 33, ttl, true);
        put16(0);
        put16(0);
        put16(port);
        name(target);
        end_record();
    }
    void txt(int section, const std::vector<std::string>& owner, std::initializer_list<std::string> strings,
             std::uint32_t ttl = 4500) {
        record(section, owner, 16, ttl, true);
        for (const auto& s : strings) {
            bytes_.push_back(static_cast<std::uint8_t>(s.size()));
            bytes_.insert(bytes_.end(), s.begin(), s.end());
        }
        end_record();
    }
    void a(int section, const std::vector<std::string>& owner, std::initializer_list<std::uint8_t> ip,
           std::uint32_t ttl = 120, bool cache_flush = true) {
        record(section, owner, 1, ttl, cache_flush);
        bytes_.insert(bytes_.end(), ip);
        end_record();
    }
    void aaaa(int section, const std::vector<std::string>& owner, const std::vector<std::uint8_t>& ip,
              std::uint32_t ttl = 120) {
        record(section, owner, 28, ttl, true);
        bytes_.insert(bytes_.end(), ip.begin(), ip.end());
        end_record();
    }

    void put8(std::uint8_t v) { bytes_.push_back(v); }
    void put16(std::uint16_t v) {
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    void put32(std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v >> 16));
        put16(static_cast<std::uint16_t>(v & 0xFFFF));
    }
    void raw(std::initializer_list<std::uint8_t> b) { bytes_.insert(bytes_.end(), b); }

private:
    // Raises the 16-bit count at header offset `at`.
    void bump(std::size_t at) {
        const std::uint16_t v = static_cast<std::uint16_t>(((bytes_[at] << 8) | bytes_[at + 1]) + 1);
        bytes_[at] = static_cast<std::uint8_t>(v >> 8);
        bytes_[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t length_at_ = 0;
};

inline const std::vector<std::string> kType = {"_quorin-eeg", "_tcp", "local"};

inline std::vector<std::string> instance(const std::string& label) {
    return {label, "_quorin-eeg", "_tcp", "local"};
}

// A complete announcement of one instance: PTR answer, SRV, TXT and addresses as additionals.
inline Packet announcement(const std::string& label, const std::string& host, std::uint16_t port,
                           std::initializer_list<std::string> txt, std::initializer_list<std::uint8_t> ipv4) {
    Packet p;
    p.ptr(0, kType, instance(label));
    p.srv(2, instance(label), port, {host, "local"});
    p.txt(2, instance(label), txt);
    p.a(2, {host, "local"}, ipv4);
    return p;
}

}  // namespace qn::test::dns

// Helpers shared by the corvane tests: the trailer of a firmware image file, and a temporary
// directory that holds such files.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qn::corvane::test_util {

// The 20-byte trailer of an image file: image_size, ota_version and crc32 big-endian at offsets 0,
// 10 and 16; the bytes between them are `fill`.
inline std::vector<std::uint8_t> dfu_trailer(std::uint32_t image_size, std::uint16_t version, std::uint32_t crc,
                                             std::uint8_t fill) {
    return {static_cast<std::uint8_t>(image_size >> 24), static_cast<std::uint8_t>(image_size >> 16),
            static_cast<std::uint8_t>(image_size >> 8),  static_cast<std::uint8_t>(image_size),
            fill, fill, fill, fill, fill, fill,
            static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
            fill, fill, fill, fill,
            static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
            static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qn_dfu_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `content` to the file `name` in the directory and returns its path.
    std::string file(const std::string& name, const std::vector<std::uint8_t>& content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qn::corvane::test_util

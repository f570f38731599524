// The firmware image file: size limits, the big-endian trailer, trailers that claim more image
// bytes than the file holds, unreadable paths and short reads, the image read once at the start,
// the path checks and chunk lengths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "corvane/device_ota.hpp"
#include "corvane_test_util.hpp"

namespace qn::corvane::device_ota {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "qn_device_sdk::corvane::device_ota";

test::CaptureSink& sink() { return test::capture_sink(log::LevelFilter::Debug); }

using test_util::TempDir;

// `body` image bytes (a counting pattern) followed by a trailer with the given fields; the bytes
// the loader must not read are filled with 0xEE.
Bytes image_file(std::size_t body, std::uint32_t image_size, std::uint16_t version, std::uint32_t crc) {
    Bytes out(body);
    for (std::size_t i = 0; i < body; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes trailer = test_util::dfu_trailer(image_size, version, crc, 0xEE);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::vector<std::string> messages(const std::vector<test::LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : test::lines_of(lines, kTarget)) out.push_back(l.message);
    return out;
}

std::vector<std::string> dispatched(log::RecordBuffer& buffer) {
    std::vector<std::string> out;
    for (const auto& r : buffer.take()) {
        if (r.target == kTarget) out.push_back(r.message);
    }
    return out;
}

TEST(DfuImageFile, TrailerFieldsAreBigEndianAtTheirOffsets) {
    // 00 01 00 00 | 6 bytes | 00 07 | 4 bytes | 00 00 01 00
    const Bytes t{0x00, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                  0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(decode_trailer(std::span<const std::uint8_t, kTrailerSize>(t.data(), kTrailerSize)),
              (DfuImageInfo{65536, 7, 256}));
    const Bytes u{0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0, 0xFE, 0xDC, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(decode_trailer(std::span<const std::uint8_t, kTrailerSize>(u.data(), kTrailerSize)),
              (DfuImageInfo{0x89ABCDEFu, 0xFEDC, 0x12345678u}));
}

struct LoadCase {
    const char* name;
    Bytes content;
    std::optional<DfuImageInfo> info;  // nullopt: the load fails
    std::string error;                 // the error text when it fails
    std::vector<std::string> log;      // the loader's records, in order
};

TEST(DfuImageFile, LoadTable) {
    sink();
    TempDir dir;
    const std::vector<LoadCase> cases{
        {"513 bytes, trailer 493..512", image_file(493, 493, 3, 0xCAFEF00D), DfuImageInfo{493, 3, 0xCAFEF00D}, "",
         {"load_dfu_file, file_size: 513"}},
        {"image shorter than the bytes before the trailer", image_file(1000, 700, 258, 4660),
         DfuImageInfo{700, 258, 4660}, "", {"load_dfu_file, file_size: 1020"}},
        {"65536 image bytes, version 7, checksum 256", image_file(65536, 65536, 7, 256), DfuImageInfo{65536, 7, 256},
         "", {"load_dfu_file, file_size: 65556"}},
        {"512 bytes", image_file(492, 100, 1, 1), std::nullopt, "File size too small",
         {"load_dfu_file, file_size: 512", "Error reading ota file, file_size: 512"}},
        {"empty file", Bytes{}, std::nullopt, "File size too small",
         {"load_dfu_file, file_size: 0", "Error reading ota file, file_size: 0"}},
        {"trailer claims one byte more than the file holds", image_file(600, 601, 1, 1), std::nullopt,
         "Image size exceeds file size",
         {"load_dfu_file, file_size: 620", "Error reading ota file, image_size: 601, file_size: 620"}},
        {"trailer claims the whole file", image_file(600, 620, 1, 1), std::nullopt, "Image size exceeds file size",
         {"load_dfu_file, file_size: 620", "Error reading ota file, image_size: 620, file_size: 620"}},
        {"trailer announces no image bytes", image_file(600, 0, 1, 1), std::nullopt, "Image size is zero",
         {"load_dfu_file, file_size: 620", "Error reading ota file, image_size: 0, file_size: 620"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("image" + std::to_string(n++) + ".bin", c.content);
        log::RecordBuffer records;
        auto loaded = load_dfu_file(path, records);
        ASSERT_EQ(loaded.ok(), c.info.has_value());
        if (loaded.ok()) {
            EXPECT_EQ(loaded.value().info(), *c.info);
        } else {
            EXPECT_EQ(loaded.error().message(), c.error);
        }
        EXPECT_EQ(dispatched(records), c.log);
    }
}

TEST(DfuImageFile, UnopenablePathsFailWithTheSystemError) {
    sink();
    TempDir dir;
    log::RecordBuffer records;
    auto missing = load_dfu_file(dir.path() + "/nothing.bin", records);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(dispatched(records), (std::vector<std::string>{"Error opening ota file: No such file or directory"}));

    // A directory opens but cannot be read as an image: a failure, whatever its size reads as.
    auto directory = load_dfu_file(dir.path(), records);
    EXPECT_FALSE(directory.ok());
}

TEST(DfuImageFile, LoaderRecordsAreDeferredNotDispatched) {
    auto& s = sink();
    TempDir dir;
    s.take();
    log::RecordBuffer records;
    (void)load_dfu_file(dir.file("small.bin", Bytes(10)), records);
    EXPECT_TRUE(messages(s.take()).empty());
    EXPECT_FALSE(records.empty());
}

TEST(DfuImageFile, TheImageIsTheFilesFirstImageSizeBytes) {
    sink();
    TempDir dir;
    for (std::size_t image_size : {1000u, 700u}) {
        SCOPED_TRACE(image_size);
        const Bytes content = image_file(1000, static_cast<std::uint32_t>(image_size), 1, 1);
        log::RecordBuffer records;
        auto loaded = load_dfu_file(dir.file("image.bin", content), records);
        ASSERT_TRUE(loaded.ok());
        const auto bytes = loaded.value().bytes();
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes(content.begin(), content.begin() + image_size));
        // A moved-to image holds the same bytes.
        DfuImage moved = std::move(loaded).value();
        EXPECT_EQ(Bytes(moved.bytes().begin(), moved.bytes().end()), Bytes(content.begin(), content.begin() + image_size));
    }
    // An image is exactly as long as its trailer says.
    EXPECT_THROW(DfuImage(Bytes(10), DfuImageInfo{11, 1, 1}), std::invalid_argument);
}

TEST(DfuImageFile, TheLoadedImageDoesNotFollowTheFile) {
    // The file is read when the update starts; whatever becomes of it afterwards, the chunks are
    // the bytes that were checked (a short read no longer turns into zeros, a rewrite does not
    // mix a new image with the old trailer).
    sink();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases{
        {"truncated to half", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 510), 0); }},
        {"rewritten", [](const std::string& p) {
             std::FILE* f = std::fopen(p.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             const Bytes other(1020, 0x5A);
             std::fwrite(other.data(), 1, other.size(), f);
             std::fclose(f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes content = image_file(1000, 1000, 1, 1);
        const std::string path = dir.file("image.bin", content);
        log::RecordBuffer records;
        auto loaded = load_dfu_file(path, records);
        ASSERT_TRUE(loaded.ok());
        c.change(path);
        const auto bytes = loaded.value().bytes();
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes(content.begin(), content.begin() + 1000));
    }
}

TEST(DfuImageFile, AReadThatEndsBeforeTheFilesSizeFails) {
    // A kernel attribute file claims 4096 bytes and holds a few: its trailer cannot be read whole.
    sink();
    const std::string path = "/sys/devices/system/cpu/online";
    log::RecordBuffer records;
    auto loaded = load_dfu_file(path, records);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "File shorter than its size: read 0 of 20 bytes at offset 4076, file_size: 4096");
}

TEST(DfuImageFile, PathChecks) {
    TempDir dir;
    const std::string existing = dir.file("fw.bin", Bytes(600));
    struct Case {
        std::string path;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"", std::string("file path is empty")},
        {dir.path() + "/missing.bin", std::string("file not exists")},
        {existing + std::string(1, '\0') + "x", std::string("file not exists")},
        {existing, std::nullopt},
        {dir.path(), std::nullopt},  // exists; the loader refuses it later
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = check_dfu_file_path(c.path);
        ASSERT_EQ(checked.ok(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(checked.error().message(), *c.error);
        }
    }
}

TEST(DfuImageFile, ChunkLengths) {
    struct Case {
        std::uint32_t image_size, offset, length;
    };
    for (const auto& c : std::vector<Case>{{1000, 0, 499},
                                           {1000, 499, 499},
                                           {1000, 998, 2},
                                           {499, 0, 499},
                                           {500, 499, 1},
                                           {0xFFFFFFFFu, 0xFFFFFFF0u, 15}}) {
        EXPECT_EQ(chunk_length(c.image_size, c.offset), c.length) << c.image_size << " " << c.offset;
    }
}

}  // namespace
}  // namespace qn::corvane::device_ota

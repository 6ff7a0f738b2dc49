/*
 * Loads the whole file into memory, checks the PNG signature and walks the chunks, taking the size
 * from IHDR and gathering the IDAT data. The gathered data is then inflated in one call and its
 * rows are unpacked into pixels. A file that is missing or empty, or that has another format,
 * gives nullopt.
 */
#pragma once

// Reads back the screenshots the programs write (8-bit RGB PNG, unfiltered
// rows, as winfront's PNG writer makes them) as 0x00RRGGBB pixels.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

struct PngPixels {
    int width = 0;
    int height = 0;
    // Row by row from the top: the pixel at x, y is at y * width + x.
    std::vector<std::uint32_t> pixels;
};

inline std::optional<PngPixels> readScreenshot(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Big-endian, as PNG stores its numbers: 00 00 00 28 gives 40. The casts through uint8_t keep
    // a byte above 0x7F from being sign-extended where char is signed.
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    PngPixels png;
    std::string packed;
    // 12 bytes is the smallest chunk: length, type and CRC at 4 bytes each, with no data.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = u32(at);
        const std::string type = bytes.substr(at + 4, 4);
        if (at + 12 + length > bytes.size()) return std::nullopt;
        if (type == "IHDR") {
            png.width = static_cast<int>(u32(at + 8));
            png.height = static_cast<int>(u32(at + 12));
            // 8 bits, RGB, no interlace: what the writer makes.
            if (bytes[at + 16] != 8 || bytes[at + 17] != 2 || bytes[at + 20] != 0) return std::nullopt;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so they are joined before
            // inflating.
            packed += bytes.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // Each row starts with its filter byte: a width of 40 gives 121 bytes.
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(png.width);
    std::vector<std::uint8_t> raw(rowBytes * static_cast<std::size_t>(png.height));
    uLongf rawSize = static_cast<uLongf>(raw.size());
    // Without an IHDR the width is still 0 and fails here. uncompress puts the inflated size in
    // rawSize, so a stream too short for the picture is refused as well.
    if (png.width <= 0 ||
        uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size())) !=
            Z_OK ||
        rawSize != raw.size())
        return std::nullopt;
    for (int y = 0; y < png.height; ++y) {
        const std::uint8_t* row = raw.data() + static_cast<std::size_t>(y) * rowBytes;
        if (row[0] != 0) return std::nullopt;  // only unfiltered rows are written
        for (int x = 0; x < png.width; ++x)
            png.pixels.push_back(std::uint32_t(row[1 + 3 * x]) << 16 | std::uint32_t(row[2 + 3 * x]) << 8 | row[3 + 3 * x]);
    }
    return png;
}

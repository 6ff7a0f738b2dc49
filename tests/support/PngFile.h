#pragma once

// Reads the viewer's screenshot: 8-bit RGB, rows with filter 0 (the form
// the viewer writes).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

struct PngPicture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

inline std::optional<PngPicture> readPng(const std::filesystem::path& file) {
    const auto be32 = [](const std::string& s, std::size_t at) {
        return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
    };
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 8 || data.compare(1, 3, "PNG") != 0) return std::nullopt;
    PngPicture p;
    std::string packed;
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint32_t length = be32(data, at);
        if (at + 12 + length > data.size()) return std::nullopt;
        const std::string type = data.substr(at + 4, 4);
        if (type == "IHDR") {
            p.width = int(be32(data, at + 8));
            p.height = int(be32(data, at + 12));
            if (data[at + 16] != 8 || data[at + 17] != 2) return std::nullopt;
        } else if (type == "IDAT") {
            packed += data.substr(at + 8, length);
        }
        at += 12 + length;
    }
    std::vector<std::uint8_t> raw(std::size_t(p.height) * (1 + std::size_t(p.width) * 3));
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
        size != raw.size())
        return std::nullopt;
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t* row = raw.data() + std::size_t(y) * (1 + std::size_t(p.width) * 3);
        if (row[0] != 0) return std::nullopt;
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(std::uint32_t(row[1 + 3 * x]) << 16 | std::uint32_t(row[2 + 3 * x]) << 8 |
                               row[3 + 3 * x]);
    }
    return p;
}

#include "winfront/PngWriter.h"

#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void writeChunk(std::ofstream& out, const char* type, const std::string& data) {
    std::string chunk;
    putU32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += type;
    chunk += data;
    const auto* typeAndData = reinterpret_cast<const Bytef*>(chunk.data() + 4);
    putU32(chunk, static_cast<std::uint32_t>(crc32(0, typeAndData, static_cast<uInt>(chunk.size() - 4))));
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

}  // namespace

bool writePng(const std::filesystem::path& file, const std::uint32_t* pixels, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    // Each row: filter type 0, then RGB triples.
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
            raw.push_back(static_cast<std::uint8_t>(p >> 16));
            raw.push_back(static_cast<std::uint8_t>(p >> 8));
            raw.push_back(static_cast<std::uint8_t>(p));
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                  6) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    putU32(header, static_cast<std::uint32_t>(width));
    putU32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no interlace
    writeChunk(out, "IHDR", header);
    writeChunk(out, "IDAT", packed);
    writeChunk(out, "IEND", "");
    return static_cast<bool>(out);
}

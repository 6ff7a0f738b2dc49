#include "tools/capture/CaptureFile.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr char magic[6] = {'O', 'P', 'C', 'A', 'P', '1'};

void putU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    putU16(out, v >> 16);
    putU16(out, v & 0xFFFF);
}

bool readExactly(gzFile file, void* destination, std::size_t n) {
    return n == 0 || gzread(file, destination, unsigned(n)) == int(n);
}

bool readU32(gzFile file, std::uint32_t& v) {
    std::uint8_t b[4];
    if (!readExactly(file, b, 4)) return false;
    v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    return true;
}

}  // namespace

bool writeCaptureFile(const std::string& path, const CaptureFile& capture) {
    std::vector<std::uint8_t> out(magic, magic + sizeof magic);
    putU16(out, std::uint32_t(capture.width));
    putU16(out, std::uint32_t(capture.height));
    out.insert(out.end(), capture.pixelFormat, capture.pixelFormat + 16);
    out.push_back(std::uint8_t(capture.qualityLevel));
    putU32(out, std::uint32_t(capture.stream.size()));
    out.insert(out.end(), capture.stream.begin(), capture.stream.end());
    putU32(out, std::uint32_t(capture.reference.size()));
    out.insert(out.end(), capture.reference.begin(), capture.reference.end());
    gzFile file = gzopen(path.c_str(), "wb9");
    if (!file) return false;
    const bool ok = gzwrite(file, out.data(), unsigned(out.size())) == int(out.size());
    return gzclose(file) == Z_OK && ok;
}

bool readCaptureFile(const std::string& path, CaptureFile& capture) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return false;
    std::uint8_t header[6 + 4 + 16 + 1];
    std::uint32_t length = 0;
    bool ok = readExactly(file, header, sizeof header) && std::memcmp(header, magic, sizeof magic) == 0;
    if (ok) {
        capture.width = (header[6] << 8) | header[7];
        capture.height = (header[8] << 8) | header[9];
        std::memcpy(capture.pixelFormat, header + 10, 16);
        capture.qualityLevel = header[26];
        // A full-screen photograph stream in a raw-like encoding runs to a
        // few hundred MB at 1920 x 1080; anything above 1 GB is not a capture.
        ok = readU32(file, length) && length < (1u << 30);
    }
    if (ok) {
        capture.stream.resize(length);
        ok = readExactly(file, capture.stream.data(), length) && readU32(file, length) &&
             length == std::uint32_t(capture.width) * std::uint32_t(capture.height) * (capture.pixelFormat[0] / 8u);
    }
    if (ok) {
        capture.reference.resize(length);
        ok = readExactly(file, capture.reference.data(), length);
    }
    gzclose(file);
    return ok;
}

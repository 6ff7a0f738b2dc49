#pragma once

// The file a capture is kept in (gzip-compressed): the framebuffer size and
// the pixel format the client asked for, the server-to-client byte stream
// after ServerInit, and the framebuffer the server showed at the end, as raw
// pixels of that format.
//
//   "OPCAP1"  u16 width  u16 height  16-byte pixel format (RFC 6143 layout)
//   u8 quality level (255: none requested)
//   u32 stream length, stream bytes, u32 reference length, reference pixels
// All integers big-endian.

#include <cstdint>
#include <string>
#include <vector>

struct CaptureFile {
    int width = 0;
    int height = 0;
    std::uint8_t pixelFormat[16] = {};
    int qualityLevel = 255;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> reference;
};

bool writeCaptureFile(const std::string& path, const CaptureFile& capture);
bool readCaptureFile(const std::string& path, CaptureFile& capture);

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Decompresses the JPEG images of Tight rectangles. One decompressor lives
// as long as the connection: its tables, its source and the memory of its
// images are kept from one image to the next, so that a steady stream of
// JPEG rectangles allocates nothing once the largest image has been seen.
class JpegDecompressor {
public:
    // Byte order of the pixels written: three bytes, or four with the
    // fourth set to 0xFF.
    enum class Layout { rgb, rgba, bgra, abgr, argb };

    // Null when the library cannot set itself up (no memory).
    static std::unique_ptr<JpegDecompressor> create();
    ~JpegDecompressor();
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;

    // Decompresses one whole JPEG image of exactly width x height pixels
    // into rows `pitch` bytes apart. False, with nothing to show, for data
    // that is not such an image; a damaged scan the library can finish
    // leaves a damaged but usable picture, which counts as decoded.
    bool decompress(const std::uint8_t* data, std::size_t length, int width, int height, std::uint8_t* out,
                    std::size_t pitch, Layout layout);

    struct State;

private:
    explicit JpegDecompressor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

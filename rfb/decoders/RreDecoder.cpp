// RRE and CoRRE: a background pixel and a list of single-coloured
// subrectangles, 16-bit coordinates for RRE and 8-bit ones for CoRRE.

#include "rfb/Bytes.h"
#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/RectOutput.h"

#include <algorithm>

namespace {

// Fills go straight into the framebuffer where the rectangle's output
// allows it (the viewer then hears of the whole rectangle once, when the
// filler goes: also when the rectangle stops part-way, since its background
// is painted already), else through fill-rectangle.
template <typename Pixel>
class Filler {
public:
    Filler(RfbClient* client, int x, int y, int w, int h) : out_(client, x, y, w, h), x_(x), y_(y), w_(w), h_(h) {
        if (out_.direct()) base_ = out_.at(x, y);
    }
    ~Filler() {
        if (base_) out_.reportPixels(x_, y_, w_, h_);
    }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;
    // (sx, sy) relative to the rectangle.
    void fill(int sx, int sy, int sw, int sh, Pixel colour) {
        if (!base_) {
            out_.fill(x_ + sx, y_ + sy, sw, sh, colour);
            return;
        }
        const std::size_t stride = out_.stride();
        if (sw == 1 && sh == 1) {  // a photo's subrectangles are single pixels
            base_[static_cast<std::size_t>(sy) * stride + static_cast<std::size_t>(sx)] = colour;
            return;
        }
        fillBlock(base_ + static_cast<std::size_t>(sy) * stride + static_cast<std::size_t>(sx), stride,
                  static_cast<std::size_t>(sw), sh, colour);
    }

private:
    RectOutput<Pixel> out_;
    int x_, y_, w_, h_;
    Pixel* base_ = nullptr;
};

template <typename Pixel, bool compact>
bool decodeRreFamily(RfbClient* client, int x, int y, int w, int h) {
    constexpr std::size_t pixelSize = sizeof(Pixel);
    constexpr std::size_t recordSize = pixelSize + (compact ? 4 : 8);

    std::uint8_t header[4 + pixelSize];
    if (!receiveBytes(client, header, sizeof header)) return false;
    const std::uint32_t count = readU32(header);
    Filler<Pixel> filler(client, x, y, w, h);
    filler.fill(0, 0, w, h, loadPixel<Pixel>(header + 4));

    // Subrectangles are read in blocks that fit the scratch area; the block
    // size is computed in 64 bits so that no count can wrap it.
    constexpr std::uint64_t recordsPerBlock = scratchSize / recordSize;
    std::uint8_t* const block = client->scratch.data();
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t records = std::min<std::uint64_t>(recordsPerBlock, count - done);
        if (!receiveBytes(client, block, static_cast<std::size_t>(records * recordSize))) return false;
        for (std::uint64_t i = 0; i < records; ++i) {
            const std::uint8_t* r = block + i * recordSize;
            const Pixel pixel = loadPixel<Pixel>(r);
            int sx, sy, sw, sh;
            if constexpr (compact) {
                sx = r[pixelSize];
                sy = r[pixelSize + 1];
                sw = r[pixelSize + 2];
                sh = r[pixelSize + 3];
            } else {
                sx = readU16(r + pixelSize);
                sy = readU16(r + pixelSize + 2);
                sw = readU16(r + pixelSize + 4);
                sh = readU16(r + pixelSize + 6);
            }
            if (sx + sw > w || sy + sh > h) {
                failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
                return false;
            }
            filler.fill(sx, sy, sw, sh, pixel);
        }
        done += records;
    }
    return true;
}

template <bool compact>
bool decodeForPixelSize(RfbClient* client, int x, int y, int w, int h) {
    switch (bytesPerPixel(client)) {
    case 1: return decodeRreFamily<std::uint8_t, compact>(client, x, y, w, h);
    case 2: return decodeRreFamily<std::uint16_t, compact>(client, x, y, w, h);
    case 4: return decodeRreFamily<std::uint32_t, compact>(client, x, y, w, h);
    default: diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel); return false;
    }
}

}  // namespace

bool decodeRre(RfbClient* client, int x, int y, int w, int h) { return decodeForPixelSize<false>(client, x, y, w, h); }

bool decodeCoRre(RfbClient* client, int x, int y, int w, int h) { return decodeForPixelSize<true>(client, x, y, w, h); }

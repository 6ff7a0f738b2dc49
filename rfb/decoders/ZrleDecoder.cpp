// ZRLE: 64 x 64 tiles of raw, solid, packed-palette and run-length data,
// compressed with the connection's zlib stream. The update cache keeps the
// inflated tile data of a rectangle as one packet. Where the rectangle's
// output allows it, tiles are written straight into the framebuffer and each
// run is reported as at most three rectangles, so that the viewer can paint
// it as solid fills; behind the viewer's own callbacks a tile is decoded into
// the scratch buffer and put whole.

#include "rfb/Bytes.h"
#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/RectOutput.h"

#include <algorithm>
#include <cstring>

namespace {

// Why a tile could not be decoded; the rest of the rectangle is skipped.
enum TileError { tileTruncated = 1, tileBadSubencoding = 2, tileBadPaletteIndex = 3 };

// Reads a compressed pixel: the pixel itself, or three of its four bytes
// when all colour bits lie in them (`highBytes`: the upper three).
template <typename Pixel, int cpixelSize, bool highBytes>
inline Pixel loadCPixel(const std::uint8_t* p) {
    if constexpr (cpixelSize == 3) {
        const std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
        return static_cast<Pixel>(highBytes ? v << 8 : v);
    } else {
        return loadPixel<Pixel>(p);
    }
}

template <typename Pixel, int cpixelSize, bool highBytes>
class TileDecoder {
public:
    TileDecoder(RfbClient* client, const std::uint8_t* data, std::size_t size, int x, int y, int w, int h)
        : out_(client, x, y, w, h), p_(data), end_(data + size) {}

    // 0 when every tile was decoded, else the TileError of the tile that stopped it.
    int decode(int x, int y, int w, int h) {
        for (int ty = y; ty < y + h; ty += 64) {
            const int th = std::min(64, y + h - ty);
            for (int tx = x; tx < x + w; tx += 64) {
                const int tw = std::min(64, x + w - tx);
                const int error = tile(tx, ty, tw, th);
                flushSolids();
                if (error) return error;
            }
        }
        return 0;
    }

private:
    bool have(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }

    Pixel cpixel() {
        const Pixel v = loadCPixel<Pixel, cpixelSize, highBytes>(p_);
        p_ += cpixelSize;
        return v;
    }

    // Copies n compressed pixels. Three-byte pixels are read four bytes at
    // a time (the fourth is the next pixel's), all but the last.
    void copyCPixels(Pixel* out, std::size_t n) {
        if constexpr (cpixelSize == 3) {
            if (n == 0) return;
            for (std::size_t i = 0; i + 1 < n; ++i, p_ += 3) {
                const std::uint32_t v = loadPixel<std::uint32_t>(p_) & 0xFFFFFFu;
                out[i] = static_cast<Pixel>(highBytes ? v << 8 : v);
            }
            out[n - 1] = cpixel();
        } else {
            std::memcpy(out, p_, n * sizeof(Pixel));
            p_ += n * sizeof(Pixel);
        }
    }

    // Where the current tile's pixel (col, row) is written.
    Pixel* tileRow(int col, int row) const {
        return tileBase_ + static_cast<std::size_t>(row) * tileStride_ + static_cast<std::size_t>(col);
    }

    // A tile decoded into the scratch buffer goes to the callbacks whole.
    void putTile(int tx, int ty, int tw, int th) const {
        if (!out_.direct()) out_.put(tileBase_, tx, ty, tw, th);
    }

    int readPalette(int size) {
        if (!have(static_cast<std::size_t>(size) * cpixelSize)) return tileTruncated;
        for (int i = 0; i < size; ++i) palette_[static_cast<std::size_t>(i)] = cpixel();
        return 0;
    }

    int tile(int tx, int ty, int tw, int th) {
        if (!have(1)) return tileTruncated;
        const int subencoding = *p_++;
        if (out_.direct()) {
            tileBase_ = out_.at(tx, ty);
            tileStride_ = out_.stride();
        } else {
            tileBase_ = reinterpret_cast<Pixel*>(out_.client()->scratch.data());
            tileStride_ = static_cast<std::size_t>(tw);
        }
        if (subencoding == 0) return rawTile(tx, ty, tw, th);
        if (subencoding == 1) {
            if (!have(cpixelSize)) return tileTruncated;
            const Pixel colour = cpixel();
            if (!out_.direct()) {
                out_.fill(tx, ty, tw, th, colour);
                return 0;
            }
            // What the default fill-rectangle would do, whole tile rows at a
            // fixed count.
            for (int row = 0; row < th; ++row) {
                Pixel* out = tileRow(0, row);
                if (tw == 64) {
                    for (int i = 0; i < 64; ++i) out[i] = colour;
                } else {
                    fillPixels(out, static_cast<std::size_t>(tw), colour);
                }
            }
            reportSolid(tx, ty, tw, th);
            return 0;
        }
        if (subencoding <= 127) return packedTile(tx, ty, tw, th, subencoding);
        if (subencoding == 129) return tileBadSubencoding;
        const int paletteSize = subencoding == 128 ? 0 : subencoding - 128;
        if (out_.takesRunAreas()) return runTile<false>(tx, ty, tw, th, paletteSize);
        return runTile<true>(tx, ty, tw, th, paletteSize);
    }

    int rawTile(int tx, int ty, int tw, int th) {
        const std::size_t count = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
        if (!have(count * cpixelSize)) return tileTruncated;
        for (int row = 0; row < th; ++row) copyCPixels(tileRow(0, row), static_cast<std::size_t>(tw));
        out_.reportPixels(tx, ty, tw, th);
        putTile(tx, ty, tw, th);
        return 0;
    }

    int packedTile(int tx, int ty, int tw, int th, int paletteSize) {
        if (const int error = readPalette(paletteSize)) return error;
        // Indices past the palette show the zeroed entries behind it: no
        // per-pixel check is needed to stay inside the array.
        const int bits = paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : paletteSize <= 16 ? 4 : 8;
        std::fill(palette_.begin() + paletteSize, palette_.begin() + (1 << bits), Pixel{0});
        const std::size_t rowBytes = (static_cast<std::size_t>(tw) * static_cast<std::size_t>(bits) + 7) / 8;
        if (!have(rowBytes * static_cast<std::size_t>(th))) return tileTruncated;
        if (bits == 1) buildPatterns<1>();
        if (bits == 2) buildPatterns<2>();
        if (bits == 4) buildPairs();
        for (int row = 0; row < th; ++row, p_ += rowBytes) {
            Pixel* out = tileRow(0, row);
            switch (bits) {
            case 1: unpackRow<1>(p_, out, tw); break;
            case 2: unpackRow<2>(p_, out, tw); break;
            case 4: unpackRow<4>(p_, out, tw); break;
            default:
                for (int i = 0; i < tw; ++i) out[i] = palette_[p_[i]];
                break;
            }
        }
        out_.reportPixels(tx, ty, tw, th);
        putTile(tx, ty, tw, th);
        return 0;
    }

    // With one or two bits per index a nibble stands for four or two
    // pixels: their patterns are made once per tile and copied whole.
    template <int bits>
    void buildPatterns() {
        constexpr int perNibble = 4 / bits;
        constexpr unsigned mask = (1u << bits) - 1;
        for (unsigned nibble = 0; nibble < 16; ++nibble)
            for (int k = 0; k < perNibble; ++k)
                patterns_[nibble * 4 + static_cast<unsigned>(k)] = palette_[(nibble >> (4 - bits * (k + 1))) & mask];
    }

    // With four bits per index a byte stands for two pixels.
    void buildPairs() {
        for (unsigned byte = 0; byte < 256; ++byte) {
            pairs_[byte * 2] = palette_[byte >> 4];
            pairs_[byte * 2 + 1] = palette_[byte & 15];
        }
    }

    // Indices packed most significant bits first, `bits` per pixel.
    template <int bits>
    void unpackRow(const std::uint8_t* in, Pixel* out, int count) const {
        constexpr int perByte = 8 / bits;
        constexpr unsigned mask = (1u << bits) - 1;
        int i = 0;
        if constexpr (bits <= 2) {
            constexpr int perNibble = perByte / 2;
            constexpr std::size_t nibbleBytes = perNibble * sizeof(Pixel);
            for (; i + perByte <= count; i += perByte) {
                const unsigned byte = *in++;
                std::memcpy(out + i, &patterns_[(byte >> 4) * 4], nibbleBytes);
                std::memcpy(out + i + perNibble, &patterns_[(byte & 15) * 4], nibbleBytes);
            }
        } else {
            for (; i + 2 <= count; i += 2) std::memcpy(out + i, &pairs_[*in++ * 2u], 2 * sizeof(Pixel));
        }
        if (i < count) {
            const unsigned byte = *in;
            for (int k = 0; i < count; ++i, ++k) out[i] = palette_[(byte >> (8 - bits * (k + 1))) & mask];
        }
    }

    // Plain RLE when paletteSize is 0, else palette RLE. The viewer hears of
    // every run, or once of the area the tile's runs covered.
    template <bool perRun>
    int runTile(int tx, int ty, int tw, int th, int paletteSize) {
        if (paletteSize && readPalette(paletteSize)) return tileTruncated;
        int col = 0, row = 0;  // where the next run starts
        const int error = runs<perRun>(tx, ty, tw, th, paletteSize, col, row);
        if constexpr (!perRun) {
            // Whole rows and the start of the next one: once a row is done
            // the area is the tile's width, even when the runs ended on a
            // row boundary (col 0).
            const int rows = row + (col > 0 ? 1 : 0);
            if (rows > 0) out_.reportRunArea(tx, ty, row > 0 ? tw : col, rows);
        }
        // A tile in the scratch buffer that stopped part-way is dropped.
        if (!error) putTile(tx, ty, tw, th);
        return error;
    }

    template <bool perRun>
    int runs(int tx, int ty, int tw, int th, int paletteSize, int& col, int& row) {
        const std::size_t total = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
        for (std::size_t at = 0; at < total;) {
            Pixel colour;
            std::size_t length = 1;
            if (paletteSize == 0) {
                if (!have(cpixelSize)) return tileTruncated;
                colour = cpixel();
                if (!readRunLength(length)) return tileTruncated;
            } else {
                if (!have(1)) return tileTruncated;
                const unsigned index = *p_++;
                if ((index & 0x7F) >= static_cast<unsigned>(paletteSize)) return tileBadPaletteIndex;
                colour = palette_[index & 0x7F];
                if ((index & 0x80) && !readRunLength(length)) return tileTruncated;
            }
            if (length > total - at) {
                diagnosticSink("Warning: possible ZRLE corruption\n");
                length = total - at;
            }
            writeRun<perRun>(tx, ty, tw, col, row, length, colour);
            at += length;
        }
        return 0;
    }

    bool readRunLength(std::size_t& length) {
        // Stops growing past any tile size, so no count can overflow.
        constexpr std::size_t cap = 64 * 64 + 1;
        for (;;) {
            if (!have(1)) return false;
            const std::uint8_t b = *p_++;
            length = std::min(cap, length + b);
            if (b != 255) return true;
        }
    }

    // Writes a run from (col, row) of the tile, across row ends, and moves
    // (col, row) behind it.
    template <bool perRun>
    void writeRun(int tx, int ty, int tw, int& col, int& row, std::size_t length, Pixel colour) {
        const int startCol = col, startRow = row;
        if (static_cast<std::size_t>(tw - col) > length) {  // ends inside its row
            const int n = static_cast<int>(length);
            fillPixels(tileRow(col, row), length, colour);
            col += n;
            if constexpr (perRun) reportSolid(tx + startCol, ty + startRow, n, 1);
            return;
        }
        for (std::size_t left = length; left > 0;) {
            const int n = static_cast<int>(std::min<std::size_t>(left, static_cast<std::size_t>(tw - col)));
            fillPixels(tileRow(col, row), static_cast<std::size_t>(n), colour);
            left -= static_cast<std::size_t>(n);
            col += n;
            if (col == tw) {
                col = 0;
                ++row;
            }
        }
        if constexpr (!perRun) return;
        // The rest of the first row, the whole rows, the start of the last row.
        int fullFrom = startRow;
        if (startCol > 0) {
            reportSolid(tx + startCol, ty + startRow, tw - startCol, 1);
            fullFrom = startRow + 1;
        }
        if (row > fullFrom) reportSolid(tx, ty + fullFrom, tw, row - fullFrom);
        if (col > 0) reportSolid(tx, ty + row, col, 1);
    }

    // One-colour regions go to the viewer a batch at a time when it takes
    // batches, else one by one; a batch ends with its tile at the latest, so
    // the viewer hears of everything in decoding order.
    void reportSolid(int x, int y, int w, int h) {
        if (out_.takesSolidBatches()) {
            solids_[static_cast<std::size_t>(solidCount_++)] = SolidRegion{x, y, w, h};
            if (solidCount_ == static_cast<int>(solids_.size())) flushSolids();
        } else {
            out_.reportSolid(x, y, w, h);
        }
    }

    void flushSolids() {
        if (solidCount_ == 0) return;
        out_.reportSolids(solids_.data(), solidCount_);
        solidCount_ = 0;
    }

    RectOutput<Pixel> out_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Pixel* tileBase_ = nullptr;
    std::size_t tileStride_ = 0;
    std::array<SolidRegion, 256> solids_;
    int solidCount_ = 0;
    std::array<Pixel, 256> palette_{};
    std::array<Pixel, 64> patterns_;  // 16 nibbles, up to four pixels each
    std::array<Pixel, 512> pairs_;    // 256 bytes, two pixels each
};

template <typename Pixel, int cpixelSize, bool highBytes = false>
int decodeTiles(RfbClient* client, const std::uint8_t* data, std::size_t size, int x, int y, int w, int h) {
    return TileDecoder<Pixel, cpixelSize, highBytes>(client, data, size, x, y, w, h).decode(x, y, w, h);
}

// Inflates (or replays) the tile data of one rectangle into the raw buffer.
bool inflateTiles(RfbClient* client, std::size_t& inflated) {
    DecoderState& state = decoderState(client);
    std::uint8_t lengthField[4];
    if (!receiveBytes(client, lengthField, 4)) return false;
    const std::uint32_t length = readU32(lengthField);

    if (isReplaying(client)) {
        ExtensionSettings* extension = client->extension;
        if (!extension->cacheSource) return false;
        const int n = extension->cacheSource(extension->cacheUser, state.raw.data(), state.raw.size());
        if (n < 0 || static_cast<std::size_t>(n) > state.raw.size()) return false;
        inflated = static_cast<std::size_t>(n);
        state.raw.markFilled(inflated);
        return true;
    }

    ZStream& stream = state.zlibStream;
    if (!stream.start()) return failedFor(client, SessionEndCause::outOfMemory, "InflateInit error");
    stream.setOutput(state.raw.data(), state.raw.size());
    // Inflated from where the bytes lie in the receive buffer.
    for (std::uint32_t remaining = length; remaining > 0;) {
        std::size_t got = 0;
        const std::uint8_t* const in = receiveAvailableUncaptured(client, remaining, got);
        if (!in || !inflateChunk(client, stream, in, got)) return false;
        remaining -= static_cast<std::uint32_t>(got);
    }
    inflated = static_cast<std::size_t>(stream.output() - state.raw.data());
    state.raw.markFilled(inflated);
    captureBytes(client, state.raw.data(), inflated);
    return true;
}

}  // namespace

bool decodeZrle(RfbClient* client, int x, int y, int w, int h) {
    // Later encoding requests ask for the best quality.
    client->jpegQuality = 9;
    const int bpp = bytesPerPixel(client);
    if (!directWritable(client, x, y, w, h)) {
        failSession(client, SessionEndCause::malformedMessage, "rect out of bounds: %dx%d at (%d, %d)\n", w, h, x, y);
        return false;
    }
    const std::size_t rawSize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(bpp) * 2;
    DecoderState& state = decoderState(client);
    if (!state.raw.reserve(std::max<std::size_t>(rawSize, 1))) return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");

    std::size_t inflated = 0;
    if (!inflateTiles(client, inflated)) return false;

    const std::uint8_t* data = state.raw.data();
    int error = 0;
    switch (bpp) {
    case 1: error = decodeTiles<std::uint8_t, 1>(client, data, inflated, x, y, w, h); break;
    case 2: error = decodeTiles<std::uint16_t, 2>(client, data, inflated, x, y, w, h); break;
    case 4: {
        const PixelFormat& f = client->pixelFormat;
        const std::uint32_t used = (std::uint32_t{f.redMax} << f.redShift) | (std::uint32_t{f.greenMax} << f.greenShift) |
                                   (std::uint32_t{f.blueMax} << f.blueShift);
        if (f.depth <= 24 && (used & 0xFF000000u) == 0)
            error = decodeTiles<std::uint32_t, 3, false>(client, data, inflated, x, y, w, h);
        else if (f.depth <= 24 && (used & 0x000000FFu) == 0)
            error = decodeTiles<std::uint32_t, 3, true>(client, data, inflated, x, y, w, h);
        else
            error = decodeTiles<std::uint32_t, 4>(client, data, inflated, x, y, w, h);
        break;
    }
    default: diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel); return false;
    }
    // A broken tile ends only this rectangle: what was drawn stays, the
    // connection goes on.
    if (error) diagnosticSink("ZRLE decoding failed (%d)\n", error);
    return true;
}

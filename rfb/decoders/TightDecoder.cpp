// Tight: fill, JPEG, and basic compression with the copy, palette and
// gradient filters over four zlib streams. For the update cache the decoder
// captures what it inflated (and the pixels of a JPEG) instead of the
// compressed bytes, and replays from those packets without touching the
// streams.

#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/RectOutput.h"

#include <algorithm>
#include <optional>

namespace {

enum class Filter { Copy, Palette, Gradient };

// The pixel layout of one Tight rectangle.
struct TightFormat {
    int bytesPerPixel;
    bool packed24;  // 32-bit pixels of 24-bit colour travel as three bytes R, G, B
    std::uint32_t max[3];
    int shift[3];

    int tightPixelSize() const { return packed24 ? 3 : bytesPerPixel; }
};

TightFormat tightFormat(const RfbClient* client) {
    const PixelFormat& f = client->pixelFormat;
    TightFormat t{};
    t.bytesPerPixel = f.bitsPerPixel / 8;
    t.packed24 = f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
    t.max[0] = f.redMax;
    t.max[1] = f.greenMax;
    t.max[2] = f.blueMax;
    t.shift[0] = f.redShift;
    t.shift[1] = f.greenShift;
    t.shift[2] = f.blueShift;
    return t;
}

std::uint32_t tightPixel(const TightFormat& t, const std::uint8_t* p) {
    if (t.packed24)
        return (std::uint32_t{p[0]} << t.shift[0]) | (std::uint32_t{p[1]} << t.shift[1]) | (std::uint32_t{p[2]} << t.shift[2]);
    std::uint32_t v = 0;
    std::memcpy(&v, p, static_cast<std::size_t>(t.bytesPerPixel));
    return v;
}

bool readCompactLength(RfbClient* client, std::uint32_t& length) {
    std::uint8_t b;
    if (!receiveBytes(client, &b, 1)) return false;
    length = b & 0x7Fu;
    if (b & 0x80) {
        if (!receiveBytes(client, &b, 1)) return false;
        length |= (b & 0x7Fu) << 7;
        if (b & 0x80) {
            if (!receiveBytes(client, &b, 1)) return false;
            length |= std::uint32_t{b} << 14;
        }
    }
    return true;
}

int readFromCache(RfbClient* client, std::uint8_t* destination, std::size_t n) {
    ExtensionSettings* extension = client->extension;
    if (!extension || !extension->cacheSource) return -1;
    return extension->cacheSource(extension->cacheUser, destination, n);
}

// Turns filtered rows into pixels of the client's format.
template <typename Pixel>
class RowFilter {
public:
    RowFilter(RfbClient* client, const TightFormat& format, Filter filter, int width)
        : state_(decoderState(client)), format_(format), filter_(filter), width_(width) {}

    std::size_t rowSize() const {
        const std::size_t w = static_cast<std::size_t>(width_);
        switch (filter_) {
        case Filter::Palette: return state_.tightPaletteSize <= 2 ? (w + 7) / 8 : w;
        case Filter::Copy:
        case Filter::Gradient: break;
        }
        return w * static_cast<std::size_t>(format_.tightPixelSize());
    }
    int bitsPerFilteredPixel() const {
        if (filter_ == Filter::Palette) return state_.tightPaletteSize <= 2 ? 1 : 8;
        return format_.tightPixelSize() * 8;
    }

    bool start() {
        if (filter_ != Filter::Gradient) return true;
        const std::size_t values = static_cast<std::size_t>(width_) * 3;
        if (!state_.gradientRow.reserve(values * sizeof(std::uint16_t))) return false;
        std::memset(state_.gradientRow.data(), 0, values * sizeof(std::uint16_t));
        return true;
    }

    // Output rows lie `stride` pixels apart.
    void filterRows(const std::uint8_t* in, int rows, std::uint8_t* out, std::size_t stride) {
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* src = in + static_cast<std::size_t>(r) * rowSize();
            Pixel* dst = reinterpret_cast<Pixel*>(out) + static_cast<std::size_t>(r) * stride;
            switch (filter_) {
            case Filter::Copy: copyRow(src, dst); break;
            case Filter::Palette: paletteRow(src, dst); break;
            case Filter::Gradient: gradientRow(src, dst); break;
            }
        }
    }

private:
    void copyRow(const std::uint8_t* src, Pixel* dst) const {
        if (!format_.packed24) {
            std::memcpy(dst, src, static_cast<std::size_t>(width_) * sizeof(Pixel));
            return;
        }
        for (int x = 0; x < width_; ++x, src += 3) dst[x] = static_cast<Pixel>(tightPixel(format_, src));
    }

    void paletteRow(const std::uint8_t* src, Pixel* dst) const {
        const auto& palette = state_.tightPalette;
        if (state_.tightPaletteSize <= 2) {
            for (int x = 0; x < width_; ++x)
                dst[x] = static_cast<Pixel>(palette[(src[x >> 3] >> (7 - (x & 7))) & 1]);
        } else {
            // Indices past the palette read its zeroed tail, never past the array.
            for (int x = 0; x < width_; ++x) dst[x] = static_cast<Pixel>(palette[src[x]]);
        }
    }

    void gradientRow(const std::uint8_t* src, Pixel* dst) {
        auto* above = reinterpret_cast<std::uint16_t*>(state_.gradientRow.data());
        int left[3] = {0, 0, 0}, aboveLeft[3] = {0, 0, 0};
        for (int x = 0; x < width_; ++x) {
            std::uint32_t diff[3];
            if (format_.packed24) {
                diff[0] = src[0];
                diff[1] = src[1];
                diff[2] = src[2];
                src += 3;
            } else {
                const Pixel p = loadPixel<Pixel>(src);
                src += sizeof(Pixel);
                for (int c = 0; c < 3; ++c) diff[c] = (std::uint32_t{p} >> format_.shift[c]) & format_.max[c];
            }
            std::uint32_t pixel = 0;
            for (int c = 0; c < 3; ++c) {
                const int up = above[x * 3 + c];
                const int max = static_cast<int>(format_.max[c]);
                const int predicted = std::clamp(left[c] + up - aboveLeft[c], 0, max);
                const int value = static_cast<int>((static_cast<std::uint32_t>(predicted) + diff[c]) & format_.max[c]);
                aboveLeft[c] = up;
                left[c] = value;
                above[x * 3 + c] = static_cast<std::uint16_t>(value);
                pixel |= static_cast<std::uint32_t>(value) << format_.shift[c];
            }
            dst[x] = static_cast<Pixel>(pixel);
        }
    }

    DecoderState& state_;
    const TightFormat& format_;
    Filter filter_;
    int width_;
};

// Basic compression: the inflated (or replayed, or plain) data is collected
// in the first part of the scratch area, whole rows are filtered into the
// second part and put; the bytes of an incomplete row wait at the start of
// the first part for the next block.
template <typename Pixel>
class BasicRows {
public:
    BasicRows(RfbClient* client, RowFilter<Pixel>& filter, int x, int y, int w, int h)
        : out_(client, x, y, w, h), filter_(filter), x_(x), y_(y), w_(w), h_(h) {
        const std::size_t filterBits = static_cast<std::size_t>(filter.bitsPerFilteredPixel());
        areaSize_ = (filterBits * scratchSize / (filterBits + sizeof(Pixel) * 8)) & ~std::size_t{3};
        rowSize_ = filter.rowSize();
        pixelRows_ = static_cast<int>((scratchSize - areaSize_) / (static_cast<std::size_t>(w) * sizeof(Pixel)));
    }

    bool fits() const { return rowSize_ <= areaSize_ && pixelRows_ > 0; }
    std::uint8_t* freeSpace() { return out_.client()->scratch.data() + carried_; }
    std::size_t freeSize() const { return areaSize_ - carried_; }
    bool complete() const { return rowsDone_ == h_; }

    // Accounts for n new bytes behind the carried ones; false when they hold
    // more rows than the rectangle has.
    bool add(std::size_t n) {
        std::uint8_t* area = out_.client()->scratch.data();
        const std::size_t total = carried_ + n;
        const int rows = static_cast<int>(total / rowSize_);
        if (rows > h_ - rowsDone_ || (rowsDone_ + rows == h_ && total % rowSize_ != 0)) {
            failSession(out_.client(), SessionEndCause::malformedMessage,
                        "Incorrect number of scan lines after decompression.\n");
            return false;
        }
        // Rows are filtered straight into the framebuffer where the output
        // allows it, else into the scratch buffer behind the input and put.
        if (out_.direct() && rows > 0) {
            filter_.filterRows(area, rows, reinterpret_cast<std::uint8_t*>(out_.at(x_, y_ + rowsDone_)), out_.stride());
            out_.reportPixels(x_, y_ + rowsDone_, w_, rows);
            rowsDone_ += rows;
        }
        std::uint8_t* pixels = area + areaSize_;
        for (int done = 0; done < rows && !out_.direct();) {
            const int batch = std::min(pixelRows_, rows - done);
            filter_.filterRows(area + static_cast<std::size_t>(done) * rowSize_, batch, pixels, static_cast<std::size_t>(w_));
            out_.put(pixels, x_, y_ + rowsDone_, w_, batch);
            rowsDone_ += batch;
            done += batch;
        }
        carried_ = total - static_cast<std::size_t>(rows) * rowSize_;
        std::memmove(area, area + static_cast<std::size_t>(rows) * rowSize_, carried_);
        return true;
    }

private:
    RectOutput<Pixel> out_;
    RowFilter<Pixel>& filter_;
    int x_, y_, w_, h_;
    std::size_t areaSize_ = 0, rowSize_ = 0, carried_ = 0;
    int pixelRows_ = 0;
    int rowsDone_ = 0;
};

void logInflateError(RfbClient* client, const ZStream& stream, int rc) {
    const char* message = stream.message();
    if (message)
        viewerLog(client, "inflate error (code = %s)", message);
    else
        viewerLog(client, "inflate error (code = %d)", rc);
    const std::string detail = "inflate error (code = " + (message ? std::string(message) : std::to_string(rc)) + ")";
    recordSessionEnd(client, SessionEndCause::corruptData, detail);
}

template <typename Pixel>
bool decodeBasic(RfbClient* client, const TightFormat& format, int streamId, Filter filter, int x, int y, int w, int h) {
    DecoderState& state = decoderState(client);
    RowFilter<Pixel> rowFilter(client, format, filter, w);
    if (w == 0 || h == 0) return true;  // no data follows
    if (!rowFilter.start()) return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");

    BasicRows<Pixel> rows(client, rowFilter, x, y, w, h);
    const std::uint64_t dataSize = static_cast<std::uint64_t>(rowFilter.rowSize()) * static_cast<std::uint64_t>(h);
    if (!rows.fits()) {
        failSession(client, SessionEndCause::malformedMessage, "Internal error: incorrect buffer size.\n");
        return false;
    }
    if (dataSize < 12) {
        // Short data travels uncompressed and is captured as read.
        const auto n = static_cast<std::size_t>(dataSize);
        return receiveBytes(client, rows.freeSpace(), n) && rows.add(n);
    }

    std::uint32_t compressedLength;
    if (!readCompactLength(client, compressedLength)) return false;

    if (isReplaying(client)) {
        // The captured blocks come back in the order they were inflated; the
        // streams are left alone.
        while (!rows.complete()) {
            const int n = readFromCache(client, rows.freeSpace(), rows.freeSize());
            if (n < 0) return false;
            if (n == 0) return true;
            if (static_cast<std::size_t>(n) > rows.freeSize() || !rows.add(static_cast<std::size_t>(n))) return false;
        }
        return true;
    }

    ZStream& stream = state.tightStreams[static_cast<std::size_t>(streamId)];
    if (!stream.start()) return failedFor(client, SessionEndCause::outOfMemory, "InflateInit error");
    for (std::uint32_t remaining = compressedLength; remaining > 0;) {
        // Inflated from where the bytes lie in the receive buffer.
        std::size_t chunk = 0;
        const std::uint8_t* const in =
            receiveAvailableUncaptured(client, std::min<std::size_t>(remaining, tightChunkSize), chunk);
        if (!in) return false;
        remaining -= static_cast<std::uint32_t>(chunk);
        stream.setInput(in, chunk);
        // A chunk may fill the output area several times; each inflate call's
        // output is captured as one block, which replay hands back in turn.
        do {
            stream.setOutput(rows.freeSpace(), rows.freeSize());
            const int rc = stream.inflate();
            if (rc == Z_BUF_ERROR) break;
            if (rc != Z_OK && rc != Z_STREAM_END) {
                logInflateError(client, stream, rc);
                return false;
            }
            const std::size_t produced = rows.freeSize() - stream.outputLeft();
            captureBytes(client, rows.freeSpace(), produced);
            if (!rows.add(produced)) return false;
            if (rc == Z_STREAM_END) break;
        } while (stream.outputLeft() == 0);
    }
    if (!rows.complete()) {
        failSession(client, SessionEndCause::malformedMessage, "Incorrect number of scan lines after decompression.\n");
        return false;
    }
    return true;
}

// A client pixel layout that the JPEG library writes itself: 32-bit pixels
// of 8-bit channels at the byte positions of one of its layouts. The library
// sets the byte that holds no channel to 0xFF; the conversion below stores
// the same there, so a JPEG gives the same framebuffer bytes on either path.
// (Nothing reads that byte: the viewer masks the channels out, and other
// encodings leave in it whatever the agent sent.)
struct JpegLayout {
    std::optional<JpegDecompressor::Layout> layout;  // none when no layout matches
    std::uint32_t unusedBits = 0;                    // the byte that holds no channel
};

JpegLayout jpegLayout(const PixelFormat& f) {
    if (f.bitsPerPixel != 32 || f.redMax != 255 || f.greenMax != 255 || f.blueMax != 255) return {};
    using enum JpegDecompressor::Layout;
    struct Candidate {
        int red, green, blue;
        JpegDecompressor::Layout layout;
        std::uint32_t unusedBits;
    };
    static constexpr Candidate candidates[] = {
        {0, 8, 16, rgba, 0xFF000000u},
        {16, 8, 0, bgra, 0xFF000000u},
        {24, 16, 8, abgr, 0x000000FFu},
        {8, 16, 24, argb, 0x000000FFu},
    };
    for (const Candidate& c : candidates)
        if (f.redShift == c.red && f.greenShift == c.green && f.blueShift == c.blue) return {c.layout, c.unusedBits};
    return {};
}

// Reads a rectangle's JPEG of `length` bytes and decompresses it into `out`,
// rows `pitch` bytes apart. The accurate inverse DCT and smooth chroma
// upsampling are kept (the library's defaults): the fast variants gain only
// a few per cent and cost visible detail. A damaged scan that the library
// can finish leaves a damaged but usable image, which is shown.
bool readJpeg(RfbClient* client, std::uint32_t length, int w, int h, std::uint8_t* out, std::size_t pitch,
              JpegDecompressor::Layout layout) {
    DecoderState& state = decoderState(client);
    if (!state.jpegData.reserve(std::max<std::uint32_t>(length, 1)))
        return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");
    if (!receiveUncaptured(client, state.jpegData.data(), length)) return false;
    if (!state.jpeg && !(state.jpeg = JpegDecompressor::create())) {
        failSession(client, SessionEndCause::outOfMemory, "Memory allocation error.\n");
        return false;
    }
    if (!state.jpeg->decompress(state.jpegData.data(), length, w, h, out, pitch, layout)) {
        failSession(client, SessionEndCause::corruptData, "Tight Encoding: Wrong JPEG data received.\n");
        return false;
    }
    return true;
}

template <typename Pixel>
bool decodeJpeg(RfbClient* client, int x, int y, int w, int h) {
    DecoderState& state = decoderState(client);
    std::uint32_t jpegLength;
    if (!readCompactLength(client, jpegLength)) return false;

    // Behind the default callbacks a JPEG is decompressed straight into the
    // framebuffer when the library can write the client's layout. The update
    // cache keeps the decoded RGB instead, so capture and replay take the
    // path below.
    const JpegLayout layout = jpegLayout(client->pixelFormat);
    const bool cacheActive = isReplaying(client) || (client->extension && client->extension->capturing);
    const RectOutput<Pixel> out(client, x, y, w, h);
    if (layout.layout && !cacheActive && out.direct()) {
        const bool ok = readJpeg(client, jpegLength, w, h, reinterpret_cast<std::uint8_t*>(out.at(x, y)),
                                 out.stride() * sizeof(Pixel), *layout.layout);
        // Also a scan that failed part-way may have written rows.
        out.reportPixels(x, y, w, h);
        return ok;
    }

    const std::size_t rgbSize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
    if (!state.jpegRgb.reserve(std::max<std::size_t>(rgbSize, 1))) return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");
    std::uint8_t* rgb = state.jpegRgb.data();
    if (isReplaying(client)) {
        const int n = readFromCache(client, rgb, rgbSize);
        if (n < 0 || static_cast<std::size_t>(n) != rgbSize) {
            failSession(client, SessionEndCause::corruptData, "Tight Encoding: Wrong JPEG data received.\n");
            return false;
        }
    } else {
        if (!readJpeg(client, jpegLength, w, h, rgb, static_cast<std::size_t>(w) * 3, JpegDecompressor::Layout::rgb))
            return false;
        captureBytes(client, rgb, rgbSize);
    }

    // Channel lookup tables turn RGB into the client's pixels.
    const PixelFormat& f = client->pixelFormat;
    std::array<Pixel, 256> red, green, blue;
    for (std::uint32_t c = 0; c < 256; ++c) {
        red[c] = static_cast<Pixel>(scaleChannel(c, f.redMax, f.redShift) | layout.unusedBits);
        green[c] = static_cast<Pixel>(scaleChannel(c, f.greenMax, f.greenShift));
        blue[c] = static_cast<Pixel>(scaleChannel(c, f.blueMax, f.blueShift));
    }
    if (out.direct()) {
        const std::uint8_t* src = rgb;
        for (int row = 0; row < h; ++row) {
            Pixel* const pixels = out.at(x, y + row);
            for (int i = 0; i < w; ++i, src += 3)
                pixels[i] = static_cast<Pixel>(red[src[0]] | green[src[1]] | blue[src[2]]);
        }
        out.reportPixels(x, y, w, h);
        return true;
    }
    const int rowsPerPut = std::max(1, static_cast<int>(scratchSize / (static_cast<std::size_t>(w) * sizeof(Pixel))));
    auto* converted = reinterpret_cast<Pixel*>(client->scratch.data());
    for (int row = 0; row < h;) {
        const int rows = std::min(rowsPerPut, h - row);
        const std::uint8_t* src = rgb + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 3;
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
        for (std::size_t i = 0; i < count; ++i, src += 3)
            converted[i] = static_cast<Pixel>(red[src[0]] | green[src[1]] | blue[src[2]]);
        out.put(converted, x, y + row, w, rows);
        row += rows;
    }
    return true;
}

template <typename Pixel>
bool decodeTightRect(RfbClient* client, int x, int y, int w, int h) {
    DecoderState& state = decoderState(client);
    const TightFormat format = tightFormat(client);

    std::uint8_t control;
    if (!receiveBytes(client, &control, 1)) return false;
    // Replayed data never touched the streams, so its reset bits do not apply.
    // A reset restarts the stream in place: the same as ending it and
    // starting a new one, without freeing and allocating its window.
    if (!isReplaying(client)) {
        for (std::size_t i = 0; i < 4; ++i)
            if ((control & (1u << i)) && !state.tightStreams[i].reset()) state.tightStreams[i].end();
    }
    const int subencoding = control >> 4;

    if (subencoding == 8) {
        std::uint8_t pixel[4] = {0, 0, 0, 0};
        if (!receiveBytes(client, pixel, static_cast<std::size_t>(format.tightPixelSize()))) return false;
        fillRect(client, x, y, w, h, tightPixel(format, pixel));
        return true;
    }
    if (subencoding == 9) {
        if (sizeof(Pixel) == 1) {
            failSession(client, SessionEndCause::malformedMessage, "Tight encoding: JPEG is not supported in 8 bpp mode.\n");
            return false;
        }
        return decodeJpeg<Pixel>(client, x, y, w, h);
    }
    if (subencoding > 9) {
        failSession(client, SessionEndCause::malformedMessage, "Tight encoding: bad subencoding value received.\n");
        return false;
    }

    Filter filter = Filter::Copy;
    state.tightRectWidth = w;
    if (subencoding & 0x04) {
        std::uint8_t filterId;
        if (!receiveBytes(client, &filterId, 1)) return false;
        switch (filterId) {
        case 0: filter = Filter::Copy; break;
        case 1: {
            filter = Filter::Palette;
            std::uint8_t count;
            if (!receiveBytes(client, &count, 1)) return false;
            state.tightPaletteSize = count + 1;
            std::uint8_t* entries = client->scratch.data();
            const std::size_t size = static_cast<std::size_t>(state.tightPaletteSize) * format.tightPixelSize();
            if (!receiveBytes(client, entries, size)) {
                failSession(client, SessionEndCause::malformedMessage, "Tight encoding: error receiving palette.\n");
                return false;
            }
            state.tightPalette.fill(0);
            for (int i = 0; i < state.tightPaletteSize; ++i)
                state.tightPalette[static_cast<std::size_t>(i)] =
                    tightPixel(format, entries + static_cast<std::size_t>(i) * format.tightPixelSize());
            break;
        }
        case 2: filter = Filter::Gradient; break;
        default: failSession(client, SessionEndCause::malformedMessage, "Tight encoding: unknown filter code received.\n"); return false;
        }
    }
    return decodeBasic<Pixel>(client, format, subencoding & 0x03, filter, x, y, w, h);
}

}  // namespace

bool decodeTight(RfbClient* client, int x, int y, int w, int h) {
    switch (bytesPerPixel(client)) {
    case 1: return decodeTightRect<std::uint8_t>(client, x, y, w, h);
    case 2: return decodeTightRect<std::uint16_t>(client, x, y, w, h);
    case 4: return decodeTightRect<std::uint32_t>(client, x, y, w, h);
    default: diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel); return false;
    }
}

// Hextile: 16 x 16 tiles, each raw or a background with subrectangles.

#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/RectOutput.h"

#include <algorithm>

namespace {

enum : std::uint8_t {
    tileRaw = 1,
    backgroundSpecified = 2,
    foregroundSpecified = 4,
    anySubrects = 8,
    subrectsColoured = 16,
};

// Paints a tile of subrectangles: straight into the framebuffer when the
// rectangle's output allows it (the viewer is then told about the whole
// tile once), else into a 16 x 16 buffer that is put as one bitmap.
// The tile buffer lies behind the largest subrectangle list, aligned.
inline constexpr std::size_t tileBufferOffset = (255 * (4 + 2) + 15) & ~std::size_t{15};

template <typename Pixel>
class TilePainter {
public:
    TilePainter(RfbClient* client, int x, int y, int w, int h)
        : out_(client, x, y, w, h), buffer_(reinterpret_cast<Pixel*>(client->scratch.data() + tileBufferOffset)) {}

    void begin(int tx, int ty, int tw, Pixel background, int th) {
        tx_ = tx;
        ty_ = ty;
        tw_ = tw;
        th_ = th;
        if (out_.direct()) {
            stride_ = out_.stride();
            base_ = out_.at(tx, ty);
        } else {
            stride_ = static_cast<std::size_t>(tw);
            base_ = buffer_;
        }
        fillBlock(base_, stride_, static_cast<std::size_t>(tw), th, background);
    }

    // The tile begun last: where its top left pixel is painted, the distance
    // between its rows in pixels, and its size.
    Pixel* origin() const { return base_; }
    std::size_t stride() const { return stride_; }
    int width() const { return tw_; }
    int height() const { return th_; }

    // A tile of background only: what the default fill-rectangle does,
    // without its checks and lookups per tile.
    void solidTile(int tx, int ty, int tw, int th, Pixel colour) {
        if (!out_.direct()) {
            out_.fill(tx, ty, tw, th, colour);
            return;
        }
        begin(tx, ty, tw, colour, th);
        out_.reportSolid(tx, ty, tw, th);
    }

    // A tile of raw pixels: straight from the receive buffer into the
    // framebuffer where it can, else through the tile buffer and put-bitmap.
    bool rawTile(int tx, int ty, int tw, int th) {
        const std::size_t rowBytes = static_cast<std::size_t>(tw) * sizeof(Pixel);
        if (!out_.direct()) {
            if (!receiveBytes(client(), reinterpret_cast<std::uint8_t*>(buffer_), rowBytes * static_cast<std::size_t>(th)))
                return false;
            out_.put(buffer_, tx, ty, tw, th);
            return true;
        }
        if (!receiveRows(client(), reinterpret_cast<std::uint8_t*>(out_.at(tx, ty)), out_.stride() * sizeof(Pixel),
                         rowBytes, th))
            return false;
        out_.reportPixels(tx, ty, tw, th);
        return true;
    }

    void end() {
        if (!out_.direct())
            out_.put(buffer_, tx_, ty_, tw_, th_);
        else
            out_.reportPixels(tx_, ty_, tw_, th_);
    }

    // A tile that stops part-way (a subrectangle outside it): what is in
    // the framebuffer already is reported, so that the viewer shows it too;
    // a tile painted in the buffer is dropped.
    void abandon() {
        if (out_.direct()) out_.reportPixels(tx_, ty_, tw_, th_);
    }
    RfbClient* client() const { return out_.client(); }

private:
    RectOutput<Pixel> out_;
    Pixel* buffer_;
    Pixel* base_ = nullptr;
    std::size_t stride_ = 0;
    int tx_ = 0, ty_ = 0, tw_ = 0, th_ = 0;
};

// Paints a tile's subrectangles (records of an optional pixel, then x/y and
// w/h nibbles) over its background; false on one outside the tile. The
// tile's origin and stride live in registers for the whole list.
template <typename Pixel, bool coloured, bool wholeTile>
bool paintSubrectList(TilePainter<Pixel>& painter, const std::uint8_t* records, int count, Pixel colour) {
    Pixel* const origin = painter.origin();
    const std::size_t stride = painter.stride();
    const unsigned width = static_cast<unsigned>(painter.width()), height = static_cast<unsigned>(painter.height());
    constexpr std::size_t recordSize = coloured ? sizeof(Pixel) + 2 : 2;
    for (const std::uint8_t* const end = records + static_cast<std::size_t>(count) * recordSize; records != end;
         records += recordSize) {
        if constexpr (coloured) colour = loadPixel<Pixel>(records);
        const std::uint8_t* const field = records + (coloured ? sizeof(Pixel) : 0);
        const unsigned sx = field[0] >> 4, sy = field[0] & 0x0Fu;
        const unsigned size = field[1];
        const std::size_t at = sy * stride + sx;  // where the subrectangle starts, if it is inside
        // One pixel: by far the commonest (anti-aliased text comes as lists
        // of single coloured pixels), so it skips the general fill.
        if (size == 0 && (wholeTile || (sx < width && sy < height))) {
            origin[at] = colour;
            continue;
        }
        const unsigned sw = (size >> 4) + 1, sh = (size & 0x0Fu) + 1;
        if (sx + sw > width || sy + sh > height) {
            failSession(painter.client(), SessionEndCause::malformedMessage,
                        "Incorrect data received from the server.\n");
            painter.abandon();
            return false;
        }
        fillBlock(origin + at, stride, sw, static_cast<int>(sh), colour);
    }
    painter.end();
    return true;
}

// Paints the subrectangles over the tile the painter has begun.
template <typename Pixel>
bool paintSubrects(TilePainter<Pixel>& painter, const std::uint8_t* records, int count, bool coloured,
                   Pixel foreground) {
    // In a whole tile every position is inside.
    if (painter.width() == 16 && painter.height() == 16)
        return coloured ? paintSubrectList<Pixel, true, true>(painter, records, count, foreground)
                        : paintSubrectList<Pixel, false, true>(painter, records, count, foreground);
    return coloured ? paintSubrectList<Pixel, true, false>(painter, records, count, foreground)
                    : paintSubrectList<Pixel, false, false>(painter, records, count, foreground);
}

// The header fields after the mask, in order.
template <typename Pixel>
struct TileHeader {
    static std::size_t size(std::uint8_t mask) {
        return ((mask & backgroundSpecified) ? sizeof(Pixel) : 0) + ((mask & foregroundSpecified) ? sizeof(Pixel) : 0) +
               ((mask & anySubrects) ? 1 : 0);
    }
    // Takes the colours it carries; returns the subrectangle count.
    static int read(std::uint8_t mask, const std::uint8_t* field, Pixel& background, Pixel& foreground) {
        if (mask & backgroundSpecified) {
            background = loadPixel<Pixel>(field);
            field += sizeof(Pixel);
        }
        if (mask & foregroundSpecified) {
            foreground = loadPixel<Pixel>(field);
            field += sizeof(Pixel);
        }
        return (mask & anySubrects) ? *field : 0;
    }
    static std::size_t recordSize(std::uint8_t mask) { return (mask & subrectsColoured) ? sizeof(Pixel) + 2 : 2; }
};

enum class TileOutcome { decoded, notBuffered, failed };

// Decodes the next tile where it lies in the receive buffer when all its
// bytes are there; consumes nothing otherwise, nor for an invalid mask.
template <typename Pixel>
TileOutcome decodeBufferedTile(RfbClient* client, TilePainter<Pixel>& painter, int tx, int ty, int tw, int th,
                               Pixel& background, Pixel& foreground) {
    using Header = TileHeader<Pixel>;
    if (client->buffered == 0) return TileOutcome::notBuffered;
    const std::uint8_t* const in = client->receiveBuffer.data() + client->receiveOffset;
    const std::size_t available = client->buffered;
    const std::uint8_t mask = in[0];
    if (mask & ~0x1Fu) return TileOutcome::notBuffered;  // the reading path reports it
    if (mask & tileRaw) {
        // The other bits do not count for a raw tile.
        ++client->receiveOffset;
        --client->buffered;
        return painter.rawTile(tx, ty, tw, th) ? TileOutcome::decoded : TileOutcome::failed;
    }
    const std::size_t headerSize = Header::size(mask);
    if (available < 1 + headerSize) return TileOutcome::notBuffered;
    Pixel bg = background, fg = foreground;
    const int count = Header::read(mask, in + 1, bg, fg);
    const std::size_t tileSize = 1 + headerSize + static_cast<std::size_t>(count) * Header::recordSize(mask);
    if (available < tileSize) return TileOutcome::notBuffered;
    client->receiveOffset += tileSize;
    client->buffered -= tileSize;
    background = bg;
    foreground = fg;
    if (count == 0) {
        painter.solidTile(tx, ty, tw, th, background);
        return TileOutcome::decoded;
    }
    painter.begin(tx, ty, tw, background, th);
    return paintSubrects(painter, in + 1 + headerSize, count, mask & subrectsColoured, foreground)
               ? TileOutcome::decoded
               : TileOutcome::failed;
}

// A tile of background only is one fill. A tile whose bytes have all
// arrived is decoded where it lies in the receive buffer; any other takes
// at most three reads: the mask, the colours and count, the subrectangles.
template <typename Pixel>
bool decodeHextileTiles(RfbClient* client, int x, int y, int w, int h) {
    constexpr std::size_t pixelSize = sizeof(Pixel);
    using Header = TileHeader<Pixel>;
    std::uint8_t* const buffer = client->scratch.data();
    static_assert(255 * (pixelSize + 2) <= tileBufferOffset && tileBufferOffset + 256 * pixelSize <= scratchSize);
    TilePainter<Pixel> painter(client, x, y, w, h);
    const ExtensionSettings* extension = client->extension;
    // In place only where no capture or replay needs the bytes read one by one.
    const bool inPlace = !(extension && (extension->replaying || (extension->capturing && extension->captureSink)));

    Pixel background = 0, foreground = 0;
    for (int ty = y; ty < y + h; ty += 16) {
        const int th = std::min(16, y + h - ty);
        for (int tx = x; tx < x + w; tx += 16) {
            const int tw = std::min(16, x + w - tx);
            if (inPlace) {
                const TileOutcome outcome = decodeBufferedTile(client, painter, tx, ty, tw, th, background, foreground);
                if (outcome == TileOutcome::failed) return false;
                if (outcome == TileOutcome::decoded) continue;
            }

            std::uint8_t mask;
            if (!receiveBytes(client, &mask, 1)) return false;
            if (mask & ~0x1Fu) {
                failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
                return false;
            }
            if (mask & tileRaw) {
                if (!painter.rawTile(tx, ty, tw, th)) return false;
                continue;
            }
            const std::size_t headerSize = Header::size(mask);
            std::uint8_t header[2 * pixelSize + 1];
            if (headerSize && !receiveBytes(client, header, headerSize)) return false;
            const int count = Header::read(mask, header, background, foreground);
            if (count == 0) {
                painter.solidTile(tx, ty, tw, th, background);
                continue;
            }
            if (!receiveBytes(client, buffer, static_cast<std::size_t>(count) * Header::recordSize(mask))) return false;
            painter.begin(tx, ty, tw, background, th);
            if (!paintSubrects(painter, buffer, count, mask & subrectsColoured, foreground)) return false;
        }
    }
    return true;
}

}  // namespace

bool decodeHextile(RfbClient* client, int x, int y, int w, int h) {
    switch (bytesPerPixel(client)) {
    case 1: return decodeHextileTiles<std::uint8_t>(client, x, y, w, h);
    case 2: return decodeHextileTiles<std::uint16_t>(client, x, y, w, h);
    case 4: return decodeHextileTiles<std::uint32_t>(client, x, y, w, h);
    default: diagnosticSink("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel); return false;
    }
}

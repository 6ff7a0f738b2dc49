/*
 * Serves regions of a frame in two steps: convert() writes them into one shared image in the
 * client's pixel format, then encodePiece() reads that image and appends a header and body for
 * each piece. The free functions come first in a connection's life: they vet the client's format
 * and reduce its encoding list to a choice, which the setters then store. Compressors are created
 * on first use and live on between calls, so rectangles normally have to reach the viewer in the
 * order they were encoded. Changing the format or compression level therefore also has to schedule
 * a restart of the Tight streams on both sides.
 */
#include "tools/demoagent/UpdateEncoder.h"

#include <algorithm>
#include <stdexcept>

namespace demoagent {

namespace {

bool isSupportedRectEncoding(std::int32_t e) {
    switch (e) {
    case encodingRaw:
    case encodingRre:
    case encodingCoRre:
    case encodingHextile:
    case encodingZlib:
    case encodingTight:
    case encodingUltra:
    case encodingZrle:
    case encodingUltraZip: return true;
    default: return false;
    }
}

// Tells whether a channel's largest value, once shifted, stays inside the pixel. With 16 bits, a
// maximum of 31 at shift 11 gives 63488, below 65536, and passes; at shift 12 it gives 126976 and
// fails. The shift is checked before it is used, and the 64-bit arithmetic keeps the limit for
// 32-bit pixels, 1 << 32, representable.
bool fitsInBits(int max, int shift, int bits) {
    return max > 0 && shift >= 0 && shift < bits && (std::uint64_t(max) << shift) < (std::uint64_t(1) << bits);
}

// Largest piece one rectangle of the encoding carries. Tight pieces stay
// small so that one piece inflates within one block on the viewer's side;
// CoRRE coordinates are one byte.
SceneRect maxPiece(std::int32_t encoding) {
    // encode() reads only the width and height. The default of 65536 exceeds what a 16-bit
    // rectangle size can state, so those encodings are in practice never split.
    switch (encoding) {
    case encodingTight: return {0, 0, 256, 64};
    case encodingCoRre: return {0, 0, 255, 255};
    default: return {0, 0, 1 << 16, 1 << 16};
    }
}

// Compresses all of data and ends with a full flush: nothing compressed later
// refers back to it or to anything before it.
void deflateFullFlush(z_stream& stream, const encoders::Bytes& data, encoders::Bytes& out) {
    // The output is sized up front so that one deflate() call can take all the input; the 64 spare
    // bytes leave room for the flush marker. The last line trims the buffer to what was written.
    out.resize(deflateBound(&stream, uLong(data.size())) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FULL_FLUSH) != Z_OK || stream.avail_in != 0) throw std::runtime_error("deflate failed");
    out.resize(out.size() - stream.avail_out);
}

}  // namespace

// The pixel size is checked first because the channel checks measure against it. Big-endian is
// accepted at 8 bits, where a pixel is one byte and has no byte order. Maxima stop at 255 because
// frame pixels carry 8 bits per channel.
std::optional<std::string> unsupportedPixelFormat(const WirePixelFormat& f) {
    if (f.bitsPerPixel != 8 && f.bitsPerPixel != 16 && f.bitsPerPixel != 32)
        return "bits per pixel " + std::to_string(f.bitsPerPixel) + " (8, 16 or 32 are served)";
    if (!f.trueColour) return std::string("a colour map (only true colour is served)");
    if (f.bigEndian && f.bitsPerPixel > 8) return std::string("big-endian pixels (only little-endian is served)");
    if (!fitsInBits(f.redMax, f.redShift, f.bitsPerPixel) || !fitsInBits(f.greenMax, f.greenShift, f.bitsPerPixel) ||
        !fitsInBits(f.blueMax, f.blueShift, f.bitsPerPixel) || f.redMax > 255 || f.greenMax > 255 || f.blueMax > 255)
        return std::string("colour maxima and shifts that do not fit the pixel");
    return std::nullopt;
}

// Stays with Raw when the list names nothing this agent encodes. For the list 16, 7, -250 without
// a preference, the result is ZRLE, the first match, with compression level -250 - (-256) = 6.
EncodingChoice chooseEncodings(const std::vector<std::int32_t>& list, std::optional<std::int32_t> preferred) {
    EncodingChoice c;
    bool chosen = false;
    // Raw needs no listing: every client decodes it.
    if (preferred && (*preferred == encodingRaw || std::find(list.begin(), list.end(), *preferred) != list.end())) {
        c.encoding = *preferred;
        chosen = true;
    }
    // The loop runs on after an encoding is chosen, since the capability and level entries may
    // stand anywhere in the list. When a level is listed twice, the later one wins.
    for (std::int32_t e : list) {
        if (!chosen && isSupportedRectEncoding(e)) {
            c.encoding = e;
            chosen = true;
        }
        if (e == encodingCopyRect) c.copyRect = true;
        if (e == encodingCacheMarkers) c.cacheMarkers = true;
        if (e == encodingRichCursor) c.richCursor = true;
        if (e >= encodingCompressLevel0 && e <= encodingCompressLevel0 + 9) c.compressLevel = e - encodingCompressLevel0;
        if (e >= encodingQualityLevel0 && e <= encodingQualityLevel0 + 9) c.qualityLevel = e - encodingQualityLevel0;
    }
    return c;
}

// Searches through encodingName(), so both directions share one spelling. A new rectangle encoding
// has to be added to this list as well as to that switch and isSupportedRectEncoding().
std::optional<std::int32_t> rectEncodingNamed(const std::string& name) {
    for (std::int32_t e : {encodingRaw, encodingRre, encodingCoRre, encodingHextile, encodingZlib, encodingTight,
                           encodingUltra, encodingZrle, encodingUltraZip})
        if (encodingName(e) == name) return e;
    return std::nullopt;
}

std::string encodingName(std::int32_t encoding) {
    switch (encoding) {
    case encodingRaw: return "raw";
    case encodingRre: return "rre";
    case encodingCoRre: return "corre";
    case encodingHextile: return "hextile";
    case encodingZlib: return "zlib";
    case encodingTight: return "tight";
    case encodingUltra: return "ultra";
    case encodingZrle: return "zrle";
    case encodingUltraZip: return "ultrazip";
    default: return std::to_string(encoding);
    }
}

// Fills the layout and channel tables for the default 32-bit format, so encode() works before any
// format has been set.
UpdateEncoder::UpdateEncoder() { setPixelFormat(WirePixelFormat()); }

UpdateEncoder::~UpdateEncoder() {
    if (zstreamStarted) deflateEnd(&zstream);
}

void UpdateEncoder::setPixelFormat(const WirePixelFormat& f) {
    format = f;
    layout.bitsPerPixel = f.bitsPerPixel;
    layout.depth = f.depth;
    layout.redMax = std::uint16_t(f.redMax);
    layout.greenMax = std::uint16_t(f.greenMax);
    layout.blueMax = std::uint16_t(f.blueMax);
    layout.redShift = std::uint8_t(f.redShift);
    layout.greenShift = std::uint8_t(f.greenShift);
    layout.blueShift = std::uint8_t(f.blueShift);
    // One table per channel turns an 8-bit level into its share of the pixel.
    for (std::uint32_t v = 0; v < 256; ++v) {
        // Adding 127 before the division rounds to the nearest level. With a maximum of 31, level
        // 128 becomes (3968 + 127) / 255 = 16, and shift 11 puts it at 32768. clientPixel() then
        // only has to OR three table entries.
        redLevels[v] = ((v * std::uint32_t(f.redMax) + 127) / 255) << f.redShift;
        greenLevels[v] = ((v * std::uint32_t(f.greenMax) + 127) / 255) << f.greenShift;
        blueLevels[v] = ((v * std::uint32_t(f.blueMax) + 127) / 255) << f.blueShift;
    }
    // The Tight encoder works in one layout; the viewer keeps its streams
    // across a format change, so the next Tight rectangle restarts them.
    if (tight) tightResetPending = true;
    tight.reset();
    // The tile encoder is built for one layout, so it is dropped too. The shared deflate stream
    // carries on: it compresses plain bytes whatever their layout, and the viewer's inflater still
    // expects its continuation.
    zrleTiles.reset();
}

void UpdateEncoder::setEncodings(const EncodingChoice& c) {
    // The comparison needs the old choice, so it comes before the assignment. Only Tight picks up
    // a new level here; an open zlib stream keeps the level it was started with until
    // restartStreams().
    if (tight && c.compressLevel != choice.compressLevel) tightResetPending = true, tight.reset();
    choice = c;
}

// Must be called at the same point in the byte stream where the viewer restarts, or its inflaters
// lose step with these. Nothing is reopened here: encodePiece() starts each compressor when it
// next needs it.
void UpdateEncoder::restartStreams() {
    if (zstreamStarted) deflateEnd(&zstream);
    zstreamStarted = false;
    tight.reset();
    tightResetPending = false;  // the viewer restarts its streams by itself
}

// The image has the frame's full size, so a region keeps its coordinates in both. Only the pixels
// of r are refreshed and the rest may be stale, so encoders must read inside r. Nothing is
// clipped: r has to lie within the frame.
void UpdateEncoder::convert(const Frame& frame, const SceneRect& r) {
    if (image.width() != frame.width || image.height() != frame.height || image.bytesPerPixel() != layout.bytesPerPixel())
        image = encoders::Image(frame.width, frame.height, layout.bytesPerPixel());
    const int bpp = layout.bytesPerPixel();
    for (int y = r.y; y < r.y + r.h; ++y) {
        const std::uint32_t* src = frame.row(y) + r.x;
        std::uint8_t* dst = image.row(y) + std::size_t(r.x) * std::size_t(bpp);
        for (int x = 0; x < r.w; ++x) {
            const std::uint32_t v = clientPixel(src[x]);
            // Lowest byte first, the little-endian order the client was promised: 0xF800 in a
            // 16-bit format goes out as 00 F8.
            for (int b = 0; b < bpp; ++b) *dst++ = std::uint8_t(v >> (8 * b));
        }
    }
}

void UpdateEncoder::encodeCursor(const CursorShape& cursor, encoders::Bytes& out) const {
    encoders::Image pixels(cursor.width, cursor.height, layout.bytesPerPixel());
    for (int y = 0; y < cursor.height; ++y)
        for (int x = 0; x < cursor.width; ++x)
            pixels.setPixel(x, y, clientPixel(cursor.pixels[std::size_t(y) * std::size_t(cursor.width) + std::size_t(x)]));
    // In this pseudo-rectangle the position fields carry the cursor's hot spot, not a place on the
    // screen.
    encoders::appendRectHeader(out, cursor.hotX, cursor.hotY, cursor.width, cursor.height, encodingRichCursor);
    const encoders::Bytes body = encoders::encodeRichCursor(pixels, {0, 0, cursor.width, cursor.height}, cursor.mask);
    out.insert(out.end(), body.begin(), body.end());
}

bool UpdateEncoder::manyColours(const SceneRect& r) const {
    // Open addressing over a fixed table: more than 256 colours means the
    // piece looks like a photo.
    std::array<std::uint32_t, 1024> slots;
    std::array<bool, 1024> used{};
    int count = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            const std::uint32_t p = image.pixel(x, y);
            // The 32-bit product shifted right by 22 leaves its top 10 bits, an index from 0 to
            // 1023. Probing always ends, because the function returns at the 257th colour, long
            // before the table is full.
            std::size_t i = (p * 2654435761u) >> 22;
            while (used[i] && slots[i] != p) i = (i + 1) & 1023;
            if (used[i]) continue;
            used[i] = true;
            slots[i] = p;
            if (++count > 256) return true;
        }
    return false;
}

// Expects convert() to have filled the image for this piece.
void UpdateEncoder::encodePiece(std::int32_t encoding, const SceneRect& p, encoders::Bytes& out) {
    const encoders::Rect r{p.x, p.y, p.w, p.h};
    // An UltraZip packet supplies its own header values, which are not the piece's coordinates, so
    // it bypasses the common header below.
    if (encoding == encodingUltraZip) {
        const encoders::UltraZipPacket packet = encoders::encodeUltraZip(image, {r});
        encoders::appendRectHeader(out, packet.headerX, packet.headerY, packet.headerW, packet.headerH, encodingUltraZip);
        out.insert(out.end(), packet.body.begin(), packet.body.end());
        return;
    }
    encoders::appendRectHeader(out, p.x, p.y, p.w, p.h, encoding);
    encoders::Bytes body;
    switch (encoding) {
    case encodingRre: body = encoders::encodeRre(image, r); break;
    case encodingCoRre: body = encoders::encodeCoRre(image, r); break;
    case encodingHextile: body = encoders::encodeHextile(image, r); break;
    case encodingUltra: body = encoders::encodeUltra(image, r); break;
    case encodingZlib:
    case encodingZrle: {
        if (!zstreamStarted) {
            zstream = z_stream{};
            if (deflateInit(&zstream, choice.compressLevel) != Z_OK) throw std::runtime_error("deflateInit failed");
            zstreamStarted = true;
        }
        encoders::Bytes plain;
        if (encoding == encodingZlib) {
            plain = encoders::encodeRaw(image, r);
        } else {
            // The encoder is run for its tile bytes alone; they are then compressed by the stream
            // that Zlib rectangles use too.
            if (!zrleTiles) zrleTiles = std::make_unique<encoders::ZrleEncoder>(layout, 0);
            zrleTiles->encode(image, r);
            plain = zrleTiles->lastTileData();
        }
        encoders::Bytes compressed;
        // A sync flush makes the rectangle decodable at once yet lets later ones refer back to it,
        // which compresses better but fixes their order.
        if (independentFrames)
            deflateFullFlush(zstream, plain, compressed);
        else
            encoders::deflateSync(zstream, plain.data(), plain.size(), compressed);
        encoders::appendU32(body, std::uint32_t(compressed.size()));
        body.insert(body.end(), compressed.begin(), compressed.end());
        break;
    }
    case encodingTight: {
        if (!tight) tight = std::make_unique<encoders::TightEncoder>(layout, choice.compressLevel);
        // The colour scan comes last because it is the costly test. An 8-bit pixel cannot have
        // more than 256 values, so it never qualifies.
        const bool jpeg = choice.qualityLevel >= 0 && layout.bitsPerPixel >= 16 && manyColours(p);
        // One bit for each of Tight's four zlib streams. The flag is cleared at once, so only the
        // next rectangle carries the restart.
        const int resetMask = tightResetPending ? 0x0F : 0;
        tightResetPending = false;
        // Quality levels 0 to 9 map to JPEG qualities 5 to 95. Level -1 also yields 5, but then
        // the mode is never Jpeg.
        body = tight->encode(image, r, jpeg ? encoders::TightEncoder::Mode::Jpeg : encoders::TightEncoder::Mode::Auto,
                             5 + 10 * std::max(choice.qualityLevel, 0), resetMask);
        break;
    }
    default: body = encoders::encodeRaw(image, r); break;
    }
    out.insert(out.end(), body.begin(), body.end());
}

UpdateEncoder::Encoded UpdateEncoder::encode(const Frame& frame, const SceneRect& r, encoders::Bytes& out,
                                             bool forCacheEntry) {
    Encoded result;
    // An empty region returns before any stream state changes, so a pending Tight restart stays
    // pending.
    if (r.w <= 0 || r.h <= 0) return result;
    convert(frame, r);
    std::int32_t encoding = choice.encoding;
    if (independentFrames && encoding == encodingTight) tightResetPending = true;
    if (forCacheEntry && encoding == encodingUltraZip) encoding = encodingRaw;
    const SceneRect limit = maxPiece(encoding);
    // Pieces go row by row, with the last column and row cut to fit. A 600x100 region in Tight
    // becomes widths 256, 256 and 88 over heights 64 and 36, six rectangles in all.
    for (int y = r.y; y < r.y + r.h; y += limit.h)
        for (int x = r.x; x < r.x + r.w; x += limit.w) {
            const SceneRect piece{x, y, std::min(limit.w, r.x + r.w - x), std::min(limit.h, r.y + r.h - y)};
            encodePiece(encoding, piece, out);
            if (result.rectangles++ == 0) result.firstIsTight = encoding == encodingTight;
        }
    return result;
}

}  // namespace demoagent

// Rectangle encoders of the test agent: the server side of every encoding the
// viewer decodes. Each encoder turns the pixels of one rectangle of an image
// into the bytes that follow the rectangle header on the wire. Encoders that
// keep zlib streams across rectangles (Zlib, Tight, ZRLE) are objects, one per
// connection, exactly as a real server keeps them.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <vector>

namespace encoders {

using Bytes = std::vector<std::uint8_t>;

// A true-colour pixel layout as the client requested it (little-endian).
struct PixelLayout {
    int bitsPerPixel = 32;
    int depth = 24;
    std::uint16_t redMax = 255, greenMax = 255, blueMax = 255;
    std::uint8_t redShift = 0, greenShift = 8, blueShift = 16;

    int bytesPerPixel() const { return bitsPerPixel / 8; }
    // Packs 8-bit channels into a pixel value, rounding to the nearest level.
    std::uint32_t pack(int r, int g, int b) const;
    // Expands a pixel value into 8-bit channels.
    void unpack(std::uint32_t pixel, int& r, int& g, int& b) const;

    // The four layouts the viewer asks for (32, 16, 8 as BGR 2-3-3, 8 as 2-2-2).
    static PixelLayout rgb888();
    static PixelLayout rgb555();
    static PixelLayout bgr233();
    static PixelLayout rgb222();
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Pixels stored tightly, each pixel little-endian in bytesPerPixel bytes.
class Image {
public:
    Image() = default;
    Image(int width, int height, int bytesPerPixel);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerPixel() const { return bpp_; }
    const std::uint8_t* row(int y) const { return data_.data() + std::size_t(y) * std::size_t(width_) * std::size_t(bpp_); }
    std::uint8_t* row(int y) { return data_.data() + std::size_t(y) * std::size_t(width_) * std::size_t(bpp_); }
    const Bytes& data() const { return data_; }
    Bytes& data() { return data_; }

    std::uint32_t pixel(int x, int y) const;
    void setPixel(int x, int y, std::uint32_t value);
    void fill(const Rect& r, std::uint32_t value);

private:
    int width_ = 0, height_ = 0, bpp_ = 4;
    Bytes data_;
};

// A desktop-like test picture: solid areas, text-like strokes, gradients,
// noise and tiles of few colours, so that every sub-mode of every encoding is
// exercised. Deterministic for a given seed.
Image makeTestImage(int width, int height, const PixelLayout& layout, std::uint32_t seed = 1);

void appendU8(Bytes& out, std::uint32_t v);
void appendU16(Bytes& out, std::uint32_t v);
void appendU32(Bytes& out, std::uint32_t v);
// Appends one pixel in little-endian order.
void appendPixel(Bytes& out, std::uint32_t pixel, int bytesPerPixel);
void appendRectHeader(Bytes& out, int x, int y, int w, int h, std::int32_t encoding);

Bytes encodeRaw(const Image& image, const Rect& r);
Bytes encodeRre(const Image& image, const Rect& r);
// CoRRE rectangles must be at most 255 x 255 pixels.
Bytes encodeCoRre(const Image& image, const Rect& r);
Bytes encodeHextile(const Image& image, const Rect& r);
Bytes encodeUltra(const Image& image, const Rect& r);

// An UltraZip packet carries several raw sub-rectangles; its header fields do
// not describe a rectangle: x is the number of sub-rectangles and the
// uncompressed size is y + w * 65535.
struct UltraZipPacket {
    int headerX = 0, headerY = 0, headerW = 0, headerH = 0;
    Bytes body;
};
UltraZipPacket encodeUltraZip(const Image& image, const std::vector<Rect>& rects);

// Zlib: one deflate stream for the connection, raw pixels inside.
class ZlibEncoder {
public:
    explicit ZlibEncoder(int level = 6);
    ~ZlibEncoder();
    ZlibEncoder(const ZlibEncoder&) = delete;
    ZlibEncoder& operator=(const ZlibEncoder&) = delete;
    Bytes encode(const Image& image, const Rect& r);

private:
    z_stream stream_{};
};

// Compresses data with a persistent deflate stream and a sync flush, the way
// every zlib-based encoding frames its rectangles.
void deflateSync(z_stream& stream, const std::uint8_t* data, std::size_t size, Bytes& out);

class TightEncoder {
public:
    enum class Mode { Auto, Fill, Copy, CopyExplicitFilter, Palette, Gradient, Jpeg };

    TightEncoder(const PixelLayout& layout, int level = 6);
    ~TightEncoder();
    TightEncoder(const TightEncoder&) = delete;
    TightEncoder& operator=(const TightEncoder&) = delete;

    // Auto picks fill for one colour, palette up to 256 colours, else copy.
    // resetMask is placed in the low nibble of the control byte and resets
    // the encoder's own streams of the same numbers first.
    Bytes encode(const Image& image, const Rect& r, Mode mode = Mode::Auto,
                 int jpegQuality = 90, int resetMask = 0);

    // Bytes of one pixel on the wire: 3 for 24-bit colour in 32 bits, else the pixel size.
    int tightPixelSize() const;

private:
    void appendTightPixel(Bytes& out, std::uint32_t pixel) const;
    void appendCompressed(Bytes& out, int stream, const Bytes& data);

    PixelLayout layout_;
    int level_;
    std::array<z_stream, 4> streams_{};
    std::array<bool, 4> started_{};
};

// ZRLE (and the tile layer of ZYWRLE): one deflate stream per connection.
class ZrleEncoder {
public:
    explicit ZrleEncoder(const PixelLayout& layout, int level = 6);
    ~ZrleEncoder();
    ZrleEncoder(const ZrleEncoder&) = delete;
    ZrleEncoder& operator=(const ZrleEncoder&) = delete;

    Bytes encode(const Image& image, const Rect& r);
    // Frames hand-made tile data (length and compressed bytes) with this
    // encoder's stream, for rectangles a correct encoder never produces.
    Bytes encodeTileData(const Bytes& tiles);
    // The uncompressed tile data of the last encoded rectangle.
    const Bytes& lastTileData() const { return tiles_; }
    int compressedPixelSize() const;

private:
    void encodeTile(const Image& image, int x, int y, int w, int h);
    void appendCPixel(Bytes& out, std::uint32_t pixel) const;

    PixelLayout layout_;
    z_stream stream_{};
    Bytes tiles_;
};

// Writes a compact length of Tight (1 to 3 bytes, 7 + 7 + 8 bits).
void appendCompactLength(Bytes& out, std::size_t length);

// Cursor shapes. mask holds w x h bytes, each 0 or 1.
Bytes encodeRichCursor(const Image& image, const Rect& r, const std::vector<std::uint8_t>& mask);
// bitmap selects the foreground (1) or background (0) colour per pixel.
Bytes encodeXCursor(int w, int h, std::array<std::uint8_t, 3> fg, std::array<std::uint8_t, 3> bg,
                    const std::vector<std::uint8_t>& bitmap, const std::vector<std::uint8_t>& mask);

} // namespace encoders

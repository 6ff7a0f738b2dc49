#pragma once

// Turns regions of the demo desktop into encoded rectangles for one
// connection: the client's pixel format, the encoding chosen from the
// client's SetEncodings list, and the compressor state the encodings keep
// across rectangles. The viewer inflates Zlib and ZRLE with one shared zlib
// stream, so both are compressed here with one shared deflate stream too.

#include "tools/demoagent/DemoDesktopScene.h"
#include "tools/encoders/Encoders.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace demoagent {

inline constexpr std::int32_t encodingRaw = 0;
inline constexpr std::int32_t encodingCopyRect = 1;
inline constexpr std::int32_t encodingRre = 2;
inline constexpr std::int32_t encodingCoRre = 4;
inline constexpr std::int32_t encodingHextile = 5;
inline constexpr std::int32_t encodingZlib = 6;
inline constexpr std::int32_t encodingTight = 7;
inline constexpr std::int32_t encodingUltra = 9;
inline constexpr std::int32_t encodingZrle = 16;
inline constexpr std::int32_t encodingUltraZip = static_cast<std::int32_t>(0xFFFF0009u);
inline constexpr std::int32_t encodingCompressLevel0 = static_cast<std::int32_t>(0xFFFFFF00u);
inline constexpr std::int32_t encodingQualityLevel0 = static_cast<std::int32_t>(0xFFFFFFE0u);
inline constexpr std::int32_t encodingCacheMarkers = static_cast<std::int32_t>(0xFFFFFA00u);
inline constexpr std::int32_t encodingCacheBegin = static_cast<std::int32_t>(0xFFFFFA01u);
inline constexpr std::int32_t encodingCacheEnd = static_cast<std::int32_t>(0xFFFFFA02u);
inline constexpr std::int32_t encodingCacheReplay = static_cast<std::int32_t>(0xFFFFFA03u);
inline constexpr std::int32_t encodingRichCursor = static_cast<std::int32_t>(0xFFFFFF11u);

// The wire pixel format as the client sent it.
struct WirePixelFormat {
    int bitsPerPixel = 32;
    int depth = 24;
    bool bigEndian = false;
    bool trueColour = true;
    int redMax = 255, greenMax = 255, blueMax = 255;
    int redShift = 16, greenShift = 8, blueShift = 0;
};

// Why a pixel format cannot be served; nothing when it can.
std::optional<std::string> unsupportedPixelFormat(const WirePixelFormat& format);

// What the client's SetEncodings list asks for.
struct EncodingChoice {
    std::int32_t encoding = encodingRaw;  // the first rectangle encoding of the list this agent encodes
    bool copyRect = false;
    bool cacheMarkers = false;
    bool richCursor = false;  // the client draws the cursor shape the agent sends
    int compressLevel = 6;
    int qualityLevel = -1;  // -1: no JPEG
};
// preferred, when the list holds it (or is Raw, which every client decodes),
// is served instead of the list's first.
EncodingChoice chooseEncodings(const std::vector<std::int32_t>& list, std::optional<std::int32_t> preferred = {});

std::string encodingName(std::int32_t encoding);
// The rectangle encoding of a name encodingName gives; nothing for others.
std::optional<std::int32_t> rectEncodingNamed(const std::string& name);

class UpdateEncoder {
public:
    UpdateEncoder();
    ~UpdateEncoder();
    UpdateEncoder(const UpdateEncoder&) = delete;
    UpdateEncoder& operator=(const UpdateEncoder&) = delete;

    // The format must have passed unsupportedPixelFormat.
    void setPixelFormat(const WirePixelFormat& format);
    void setEncodings(const EncodingChoice& choice);
    const EncodingChoice& encodings() const { return choice; }
    // Every compressor starts afresh, as the viewer's decompressors do when
    // a recording starts.
    void restartStreams();
    // With independent frames on, what one encode() call appends decodes
    // whatever the viewer decoded before it (from the second call on: the
    // first may open the zlib stream): the shared zlib stream ends each
    // rectangle with a full flush and Tight restarts its streams at the
    // first rectangle. Updates encoded once can then be sent again in any
    // order.
    void setIndependentFrames(bool on) { independentFrames = on; }

    // Appends one or more rectangles (header and body) that carry the
    // region r of the frame; returns how many. A cache entry holds no
    // packet whose header does not describe a rectangle (UltraZip); the
    // viewer keeps the inflated pixels of zlib-based rectangles, so they may
    // be replayed.
    struct Encoded {
        int rectangles = 0;
        bool firstIsTight = false;
    };
    Encoded encode(const Frame& frame, const SceneRect& r, encoders::Bytes& out, bool forCacheEntry = false);
    // Appends a RichCursor pseudo-rectangle carrying the cursor in the
    // client's pixel format.
    void encodeCursor(const CursorShape& cursor, encoders::Bytes& out) const;

private:
    void convert(const Frame& frame, const SceneRect& r);
    std::uint32_t clientPixel(std::uint32_t rgb) const {
        return redLevels[(rgb >> 16) & 0xFF] | greenLevels[(rgb >> 8) & 0xFF] | blueLevels[rgb & 0xFF];
    }
    void encodePiece(std::int32_t encoding, const SceneRect& r, encoders::Bytes& out);
    bool manyColours(const SceneRect& r) const;

    WirePixelFormat format;
    encoders::PixelLayout layout;
    std::array<std::uint32_t, 256> redLevels{}, greenLevels{}, blueLevels{};
    EncodingChoice choice;
    encoders::Image image;  // the client-format pixels of the regions being encoded
    z_stream zstream{};     // shared by Zlib and ZRLE
    bool zstreamStarted = false;
    std::unique_ptr<encoders::TightEncoder> tight;
    bool tightResetPending = false;  // the viewer's Tight streams must restart with ours
    bool independentFrames = false;
    std::unique_ptr<encoders::ZrleEncoder> zrleTiles;  // tile data only; its own stream is not used on the wire
};

}  // namespace demoagent

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The start settings of one viewer. Filled by the command line or by the
// player, completed by the connect request; shared by pointer. The fields are
// written before the session thread starts, except the two atomics: the
// colour setting changes on command from the window or the control channel,
// and the keep-alive interval is read at every step of its thread.
struct ViewerParameters {
    std::string serverHost;
    std::int32_t serverPort = 0;
    std::string controlHost;
    std::int32_t controlPort = 0;
    bool recordFromBeginning = false;
    std::atomic<std::int32_t> keepAliveSeconds{60};  // 0 or below: no keep-alive
    std::atomic<std::uint16_t> colorDepth{8};  // 4, 8, 16 or 100 (full colour)
    bool viewOnly = false;
    bool cacheEnabled = true;
    std::int32_t cacheSize = 300;
    bool doubleEncoder = true;
    std::int32_t jpegQuality = 1;
    bool obfuscation = true;  // keep the private protocol tag
    std::uint16_t encoder = 2;  // 1 prefers Tight, anything else ZRLE
    std::int32_t nativeWindowHandle = 0;
    std::string title;
    bool playback = false;
    bool hidden = false;
    bool filterTab = true;
    // Seconds the agent may take no input at all before the session ends
    // with that reason (0 or below: no limit).
    std::int32_t sendTimeoutSeconds = 30;
    // MiB the remote screen may take: the protocol client's framebuffer and
    // the window's picture of it together (0: no budget). 512 MiB holds an
    // 8192 x 8192 screen in full colour; a larger screen is refused.
    std::int32_t screenBudgetMiB = 512;
};

// How a colour setting maps onto the protocol client's pixel format. The
// client always uses three samples per pixel.
struct PixelLayout {
    int bitsPerSample;
    int bytesPerPixel;
    bool operator==(const PixelLayout&) const = default;
};

constexpr PixelLayout pixelLayoutFor(std::uint16_t colorDepth) {
    switch (colorDepth) {
    case 4: return {2, 1};
    case 8: return {8, 1};
    case 16: return {5, 2};
    default: return {8, 4};
    }
}

// The client settings a session derives from its parameters.
inline const char* encodingListFor(std::uint16_t encoder) {
    return encoder == 1 ? "tight zrle copyrect zlib" : "zrle tight copyrect zlib";
}

constexpr bool jpegEnabledFor(std::uint16_t colorDepth) { return colorDepth > 8; }

// The cache manager takes the low 16 bits of the configured size.
constexpr std::uint16_t cacheLimitFor(std::int32_t cacheSize) { return static_cast<std::uint16_t>(cacheSize); }

inline constexpr int sessionCompressionLevel = 6;

#pragma once

#include "rfb/RfbClient.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Splits the viewer's client messages (after the opening) and keeps the
// standard ones for the server: the private message (145) and the legacy
// recording request (13) mean nothing to a standard server and are dropped.
// Bodies stream through without being gathered, so a long clipboard text
// costs no copy beyond the output.
class ViewerMessageFilter {
public:
    ViewerMessageFilter() = default;
    // With a choice of encodings: every SetEncodings of the viewer is sent
    // with these real encodings in place of its own, followed by its
    // pseudo-encodings (the JPEG quality levels only when keepJpeg is set).
    ViewerMessageFilter(std::vector<std::int32_t> encodings, bool keepJpeg)
        : chosenEncodings(std::move(encodings)), keepJpegQuality(keepJpeg) {}

    struct Handlers {
        std::function<void(const PixelFormat&)> pixelFormat;  // each SetPixelFormat
        std::function<void(int type)> dropped;                // each dropped message
    };

    // Appends the bytes to forward to `out`. False once the stream cannot
    // be followed (a message type of unknown length), and from then on.
    bool filter(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out, const Handlers& handlers);
    const std::string& failure() const { return why; }

    static bool isPrivate(int type) { return type == 145 || type == 13; }

private:
    void appendChosenEncodings(std::vector<std::uint8_t>& out) const;

    std::vector<std::int32_t> chosenEncodings;  // empty: the viewer's own
    bool keepJpegQuality = true;
    std::vector<std::uint8_t> header;  // the current message's first bytes
    unsigned long long bodyLeft = 0;   // bytes of it still to come
    bool forwarding = true;            // whether the current body goes out
    bool lost = false;
    std::string why;
};

// Encoding names, comma-separated (raw, copyrect, rre, corre, hextile,
// zlib, tight, ultra, zrle, zywrle; jpeg keeps the viewer's JPEG quality
// levels) as numbers; nothing, with the reason in `error`, for an unknown
// name.
std::optional<std::vector<std::int32_t>> parseEncodingNames(const std::string& list, bool& jpeg, std::string& error);

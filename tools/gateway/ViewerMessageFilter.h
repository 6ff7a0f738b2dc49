#pragma once

#include "rfb/RfbClient.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Splits the viewer's client messages (after the opening) and keeps the
// standard ones for the server: the private message (145) and the legacy
// recording request (13) mean nothing to a standard server and are dropped.
// Bodies stream through without being gathered, so a long clipboard text
// costs no copy beyond the output.
class ViewerMessageFilter {
public:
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
    std::vector<std::uint8_t> header;  // the current message's first bytes
    unsigned long long bodyLeft = 0;   // bytes of it still to come
    bool forwarding = true;            // whether the current body goes out
    bool lost = false;
    std::string why;
};

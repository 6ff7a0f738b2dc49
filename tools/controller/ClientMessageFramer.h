#pragma once

#include "rfb/RfbClient.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The length of the client message whose first `have` bytes (at least the
// type) are at `header`: 0 while more of them are needed to tell, -1 for a
// type whose length is not known.
long long clientMessageLength(const std::uint8_t* header, std::size_t have);

// Follows the viewer's side of a connection message by message: its answers
// in the opening handshake (the version and ClientInit, security type None),
// then the client messages the viewer sends, and reports each pixel format
// the viewer asks for. Bodies are counted, not kept, so long texts and
// payloads cost nothing.
class ClientMessageFramer {
public:
    using PixelFormatHandler = std::function<void(const PixelFormat&)>;

    // Takes the next bytes of the stream; calls onPixelFormat for each
    // SetPixelFormat it completes. False once the stream cannot be followed
    // (a message type whose length is not known), and from then on.
    bool feed(const std::uint8_t* bytes, std::size_t n, const PixelFormatHandler& onPixelFormat);
    const std::string& failure() const { return why; }

private:
    std::size_t handshakeLeft = 12 + 1;  // "RFB xxx.yyy\n" and ClientInit
    std::vector<std::uint8_t> header;     // the current message's first bytes
    unsigned long long bodyLeft = 0;      // bytes of it still to skip
    bool inBody = false;
    bool lost = false;
    std::string why;
};

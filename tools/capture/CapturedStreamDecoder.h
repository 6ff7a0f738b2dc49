#pragma once

// Decodes a captured server stream with the protocol client's decoders alone
// (no session around them): the loop the capture tests and the decoder
// benchmark share.

#include "rfb/RfbClient.h"

#include <cstdint>
#include <string>

struct CapturedMessage {
    bool ok = false;
    bool update = false;         // a FramebufferUpdate
    int rectangles = 0;          // rectangles decoded
    std::uint64_t pixels = 0;    // their area
    std::string error;           // a decoder or protocol failure, when ok is false
};

// Reads one server message (FramebufferUpdate, SetColourMapEntries, Bell or
// ServerCutText) and decodes its rectangles into the client's framebuffer.
CapturedMessage decodeCapturedMessage(RfbClient* client);

// True when the client has no buffered bytes and its socket is at the end.
bool capturedStreamAtEnd(RfbClient* client);

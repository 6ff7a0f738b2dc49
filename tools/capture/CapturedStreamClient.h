#pragma once

// A protocol client reading a captured server stream (the bytes after
// ServerInit) through the viewer's own message loop, processServerMessage,
// one server message at a time: what the capture tests check and the decoder
// benchmark measures is what the viewer runs. The client is set up as the
// handshake leaves it (the viewer's socket mode, message masks and extension
// settings) with a viewer attached whose notifications do nothing but count
// the rectangles drawn. What the loop sends back is dropped by the feeder.

#include "rfb/RfbClient.h"
#include "tools/capture/StreamFeeder.h"

#include <cstdint>
#include <string>
#include <vector>

struct CapturedMessage {
    bool ok = false;
    bool update = false;       // a FramebufferUpdate
    int rectangles = 0;        // rectangles drawn (pseudo-encodings aside)
    std::uint64_t pixels = 0;  // their area
    std::string error;         // what failed, when ok is false
};

class CapturedStreamClient {
public:
    // A client of `width` x `height` pixels of three samples of sampleBits in
    // pixelBytes bytes; the stream must outlive it. Throws
    // std::runtime_error when the client cannot be set up.
    CapturedStreamClient(int width, int height, const std::vector<std::uint8_t>& stream, int sampleBits = 8,
                         int pixelBytes = 4);
    ~CapturedStreamClient();
    CapturedStreamClient(const CapturedStreamClient&) = delete;
    CapturedStreamClient& operator=(const CapturedStreamClient&) = delete;

    // True when the stream has ended and every byte of it was read.
    bool atEnd();
    // Handles the next server message with processServerMessage.
    CapturedMessage next();

    RfbClient* client() { return client_; }
    // The framebuffer pixel at (x, y), as stored.
    std::uint32_t pixel(int x, int y) const;

private:
    struct Rectangle {
        int x = 0, y = 0, w = 0, h = 0;
    };

    void installViewer();
    // The next unread byte of the stream, or -1 at its end; waits for it.
    int peekByte();
    std::string describeFailure(int type);

    StreamFeeder feeder_;
    ExtensionSettings extension_;
    RfbClient* client_ = nullptr;
    CapturedMessage current_;
    Rectangle lastRectangle_;     // the latest rectangle whose decoding began
    bool rectangleOpen_ = false;  // ... and has not been drawn
    int messages_ = 0;
    static constexpr int noPeek = -2;
    int peeked_ = noPeek;  // the next message's first byte, seen by atEnd()
};

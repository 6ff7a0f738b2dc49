// Zlib: raw pixels compressed with the connection's zlib stream (shared with
// ZRLE). The update cache keeps the inflated pixels, not the compressed bytes:
// the agent does not advance its compressor when it replays an entry, so a
// replay must not advance ours either.

#include "rfb/Bytes.h"
#include "rfb/decoders/DecoderState.h"

#include <algorithm>

bool inflateChunk(RfbClient* client, ZStream& stream, const std::uint8_t* in, std::size_t n) {
    stream.setInput(in, n);
    while (!stream.drained()) {
        const int rc = stream.inflate();
        if (rc == Z_NEED_DICT) {
            failSession(client, SessionEndCause::corruptData, "zlib inflate needs a dictionary!\n");
            return false;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
            const char* message = stream.message();
            failSession(client, SessionEndCause::corruptData, "zlib inflate returned error: %d, msg: %s\n", rc, message ? message : "");
            return false;
        }
        if (!stream.drained() && stream.outputLeft() == 0) {
            failSession(client, SessionEndCause::malformedMessage, "zlib inflate ran out of space!\n");
            return false;
        }
        if (rc != Z_OK) break;
    }
    return true;
}

namespace {

// Shows a rectangle whose pixels are in place: in the framebuffer already
// (direct) or in the raw buffer.
bool showInflated(RfbClient* client, const std::uint8_t* direct, int x, int y, int w, int h, std::size_t size) {
    if (direct) {
        reportPixels(client, x, y, w, h);
    } else {
        DecoderState& state = decoderState(client);
        state.raw.markFilled(size);
        putRect(client, state.raw.data(), x, y, w, h);
    }
    return true;
}

}  // namespace

bool decodeZlib(RfbClient* client, int x, int y, int w, int h) {
    DecoderState& state = decoderState(client);
    std::uint8_t lengthField[4];
    if (!receiveBytes(client, lengthField, 4)) return false;
    const std::uint32_t length = readU32(lengthField);

    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * bytesPerPixel(client);
    if (!state.raw.reserve(std::max<std::size_t>(size, 1))) return failedFor(client, SessionEndCause::outOfMemory, "Memory allocation error");
    if (length == 0) {
        // Nothing compressed: the buffer is shown as it stands (what was
        // never written in it shows as zeros).
        state.raw.clearUnfilled(size);
        putRect(client, state.raw.data(), x, y, w, h);
        return true;
    }
    // Full-width rectangles inflate straight into the framebuffer.
    std::uint8_t* const direct = contiguousTarget(client, x, y, w, h);
    std::uint8_t* const target = direct ? direct : state.raw.data();
    if (isReplaying(client)) {
        ExtensionSettings* extension = client->extension;
        if (!extension->cacheSource) return false;
        const int n = extension->cacheSource(extension->cacheUser, target, size);
        if (n < 0 || static_cast<std::size_t>(n) != size) {
            failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
            return false;
        }
        return showInflated(client, direct, x, y, w, h, size);
    }

    ZStream& stream = state.zlibStream;
    if (!stream.start()) return failedFor(client, SessionEndCause::outOfMemory, "InflateInit error");
    stream.setOutput(target, size);
    // Inflated from where the bytes lie in the receive buffer.
    for (std::uint32_t remaining = length; remaining > 0;) {
        std::size_t got = 0;
        const std::uint8_t* const in = receiveAvailableUncaptured(client, remaining, got);
        if (!in || !inflateChunk(client, stream, in, got)) return false;
        remaining -= static_cast<std::uint32_t>(got);
    }
    if (stream.outputLeft() != 0) {
        failSession(client, SessionEndCause::malformedMessage, "Incorrect data received from the server.\n");
        return false;
    }
    captureBytes(client, target, size);
    return showInflated(client, direct, x, y, w, h, size);
}

#include "rfb/decoders/Decoders.h"

#include "rfb/decoders/DecoderState.h"

#include <cstdlib>
#include <new>

bool GrowBuffer::reserve(std::size_t size) {
    if (size <= size_) return true;
    auto* grown = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (!grown) {
        diagnosticSink("Memory allocation error.\n");
        return false;
    }
    std::free(data_);
    data_ = grown;
    size_ = size;
    return true;
}

void GrowBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

DecoderState::~DecoderState() {
    endInflate(zlibStream, zlibStarted);
    for (std::size_t i = 0; i < tightStreams.size(); ++i) endInflate(tightStreams[i], tightStarted[i]);
    if (jpeg) tjDestroy(jpeg);
}

DecoderState* createDecoderState() { return new (std::nothrow) DecoderState{}; }

void destroyDecoderState(DecoderState* state) { delete state; }

DecoderState& decoderState(RfbClient* client) { return *client->decoders; }

bool ensureInflate(z_stream& stream, bool& started) {
    if (started) return true;
    stream = z_stream{};
    const int rc = inflateInit(&stream);
    if (rc != Z_OK) {
        diagnosticSink("InflateInit error: %s.\n", stream.msg ? stream.msg : "unknown");
        return false;
    }
    started = true;
    return true;
}

void endInflate(z_stream& stream, bool& started) {
    if (started) inflateEnd(&stream);
    started = false;
}

void resetDecompressors(RfbClient* client) {
    if (!client->decoders) return;
    DecoderState& state = decoderState(client);
    endInflate(state.zlibStream, state.zlibStarted);
    for (std::size_t i = 0; i < state.tightStreams.size(); ++i) endInflate(state.tightStreams[i], state.tightStarted[i]);
    state.raw.release();
}

void captureDecoded(RfbClient* client, const std::uint8_t* data, std::size_t length) {
    ExtensionSettings* extension = client->extension;
    if (length > 0 && extension && extension->capturing && !extension->captureSuppressed && extension->captureSink)
        extension->captureSink(extension->captureUser, data, length);
}

bool receiveUncaptured(RfbClient* client, void* destination, std::size_t n) {
    if (!client->extension) return receiveBytes(client, destination, n);
    const bool saved = client->extension->captureSuppressed;
    client->extension->captureSuppressed = true;
    const bool ok = receiveBytes(client, destination, n);
    client->extension->captureSuppressed = saved;
    return ok;
}

DecodeResult decodeRectangle(RfbClient* client, std::int32_t encoding, int x, int y, int w, int h) {
    if (!client->decoders) return DecodeResult::Failed;
    bool ok = false;
    switch (static_cast<std::uint32_t>(encoding)) {
    case 0: ok = decodeRaw(client, x, y, w, h); break;
    case 1: ok = decodeCopyRect(client, x, y, w, h); break;
    case 2: ok = decodeRre(client, x, y, w, h); break;
    case 4: ok = decodeCoRre(client, x, y, w, h); break;
    case 5: ok = decodeHextile(client, x, y, w, h); break;
    case 6: ok = decodeZlib(client, x, y, w, h); break;
    case 7: ok = decodeTight(client, x, y, w, h); break;
    case 9: ok = decodeUltra(client, x, y, w, h); break;
    case 16: ok = decodeZrle(client, x, y, w, h, false); break;
    case 17: ok = decodeZrle(client, x, y, w, h, true); break;
    case 0xFFFF0009u: ok = decodeUltraZip(client, x, y, w, h); break;
    default: return DecodeResult::UnknownEncoding;
    }
    return ok ? DecodeResult::Ok : DecodeResult::Failed;
}

bool decodeCursorShape(RfbClient* client, std::int32_t encoding, int xhot, int yhot, int w, int h) {
    switch (static_cast<std::uint32_t>(encoding)) {
    case 0xFFFFFF10u: return decodeCursor(client, false, xhot, yhot, w, h);
    case 0xFFFFFF11u: return decodeCursor(client, true, xhot, yhot, w, h);
    default: return false;
    }
}

#include "rfb/decoders/Decoders.h"

#include "rfb/decoders/DecoderState.h"
#include "rfb/Encodings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

DecoderState::~DecoderState() {
    zlibStream.end();
    for (ZStream& stream : tightStreams) stream.end();
}

DecoderState* createDecoderState() { return new (std::nothrow) DecoderState{}; }

void DecoderStateDeleter::operator()(DecoderState* state) const { delete state; }

DecoderState& decoderState(RfbClient* client) { return *client->decoders; }

namespace {

bool copyLastingStreams(DecoderState* into, const DecoderState& saved) {
    bool copied = into->zlibStream.copyFrom(saved.zlibStream);
    for (std::size_t i = 0; i < into->tightStreams.size(); ++i)
        copied = into->tightStreams[i].copyFrom(saved.tightStreams[i]) && copied;
    return copied;
}

}  // namespace

DecoderState* copyLastingDecoderState(const RfbClient* client) {
    if (!client->decoders) return nullptr;
    std::unique_ptr<DecoderState> copy(createDecoderState());
    if (!copy || !copyLastingStreams(copy.get(), *client->decoders)) return nullptr;
    return copy.release();
}

bool restoreLastingDecoderState(RfbClient* client, const DecoderState& saved) {
    return client->decoders && copyLastingStreams(client->decoders.get(), saved);
}

void resetDecompressors(RfbClient* client) {
    if (!client->decoders) return;
    DecoderState& state = decoderState(client);
    auto end = [client](ZStream& stream) {
        const char* error = nullptr;
        if (!stream.end(&error)) viewerLog(client, "inflateEnd: %s", error);
    };
    end(state.zlibStream);
    for (ZStream& stream : state.tightStreams) end(stream);
    state.raw.release();
}

namespace {

// Holds capture off while a decoder that captures what it decodes reads the
// encoded bytes.
class CaptureSuppression {
public:
    explicit CaptureSuppression(RfbClient* client) : extension_(client->extension) {
        if (!extension_) return;
        saved_ = extension_->captureSuppressed;
        extension_->captureSuppressed = true;
    }
    ~CaptureSuppression() {
        if (extension_) extension_->captureSuppressed = saved_;
    }
    CaptureSuppression(const CaptureSuppression&) = delete;
    CaptureSuppression& operator=(const CaptureSuppression&) = delete;

private:
    ExtensionSettings* extension_;
    bool saved_ = false;
};

}  // namespace

bool receiveUncaptured(RfbClient* client, void* destination, std::size_t n) {
    CaptureSuppression off(client);
    return receiveBytes(client, destination, n);
}

const std::uint8_t* receiveAvailableUncaptured(RfbClient* client, std::size_t n, std::size_t& got) {
    CaptureSuppression off(client);
    return receiveAvailable(client, n, got);
}

DecodeResult decodeRectangle(RfbClient* client, std::int32_t encoding, int x, int y, int w, int h) {
    if (!client->decoders) return DecodeResult::Failed;
    bool ok = false;
    // ZYWRLE (17) is not decoded: the viewer never asks for it, and a
    // rectangle of it is an unknown encoding that ends the connection.
    switch (encoding) {
    case encoding::raw: ok = decodeRaw(client, x, y, w, h); break;
    case encoding::copyRect: ok = decodeCopyRect(client, x, y, w, h); break;
    case encoding::rre: ok = decodeRre(client, x, y, w, h); break;
    case encoding::coRre: ok = decodeCoRre(client, x, y, w, h); break;
    case encoding::hextile: ok = decodeHextile(client, x, y, w, h); break;
    case encoding::zlib: ok = decodeZlib(client, x, y, w, h); break;
    case encoding::tight: ok = decodeTight(client, x, y, w, h); break;
    case encoding::ultra: ok = decodeUltra(client, x, y, w, h); break;
    case encoding::zrle: ok = decodeZrle(client, x, y, w, h); break;
    case encoding::ultraZip: ok = decodeUltraZip(client, x, y, w, h); break;
    default: return DecodeResult::UnknownEncoding;
    }
    return ok ? DecodeResult::Ok : DecodeResult::Failed;
}

bool decodeCursorShape(RfbClient* client, std::int32_t encoding, int xhot, int yhot, int w, int h) {
    switch (encoding) {
    case encoding::xCursor: return decodeCursor(client, false, xhot, yhot, w, h);
    case encoding::richCursor: return decodeCursor(client, true, xhot, yhot, w, h);
    default: return false;
    }
}

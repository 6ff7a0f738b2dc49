#include "rfb/decoders/Decoders.h"

#include "rfb/decoders/DecoderState.h"
#include "rfb/Encodings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

bool GrowBuffer::reserve(std::size_t size) {
    if (size <= size_) return true;
    // Left uninitialised: clearUnfilled zeroes what is shown unwritten.
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
    if (!grown) {
        diagnosticSink("Memory allocation error.\n");
        return false;
    }
    data_ = std::move(grown);
    size_ = size;
    filled_ = 0;
    return true;
}

void GrowBuffer::clearUnfilled(std::size_t n) {
    if (n > size_) n = size_;
    if (n > filled_) std::memset(data_.get() + filled_, 0, n - filled_);
    markFilled(n);
}

void GrowBuffer::release() {
    data_.reset();
    size_ = 0;
    filled_ = 0;
}

DecoderState::~DecoderState() {
    zlibStream.end();
    for (ZStream& stream : tightStreams) stream.end();
}

DecoderState* createDecoderState() { return new (std::nothrow) DecoderState{}; }

void DecoderStateDeleter::operator()(DecoderState* state) const { delete state; }

DecoderState& decoderState(RfbClient* client) { return *client->decoders; }

bool ZStream::start() {
    if (engine_) return true;
    const char* error = "unknown";
    engine_ = makeInflater(kind, &error);
    if (!engine_) {
        diagnosticSink("InflateInit error: %s.\n", error);
        return false;
    }
    headerRead_ = 0;
    headerError_ = nullptr;
    return true;
}

bool ZStream::reset() {
    headerRead_ = 0;
    headerError_ = nullptr;
    return !engine_ || engine_->reset();
}

bool ZStream::end(const char** error) {
    if (!engine_) return true;
    const std::unique_ptr<Inflater> engine = std::move(engine_);
    return engine->end(error);
}

int ZStream::inflate() {
    if (headerError_) return Z_DATA_ERROR;
    while (headerRead_ < 2 && window_.inLeft > 0) {
        header_[headerRead_++] = *window_.in++;
        --window_.inLeft;
        if (headerRead_ == 2) {
            // Deflate, a window of at most 32 KB, a valid check value, and no
            // preset dictionary (which no peer of this protocol can share).
            const bool valid = (header_[0] & 0x0F) == Z_DEFLATED && (header_[0] >> 4) <= 7 &&
                               ((header_[0] << 8) | header_[1]) % 31 == 0;
            if (valid && (header_[1] & 0x20)) return Z_NEED_DICT;
            if (!valid) {
                headerError_ = "incorrect header check";
                return Z_DATA_ERROR;
            }
        }
    }
    if (headerRead_ < 2) return Z_BUF_ERROR;
    return engine_->inflate(window_);
}

const char* ZStream::message() const {
    if (headerError_) return headerError_;
    return engine_ ? engine_->message() : nullptr;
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

void captureDecoded(RfbClient* client, const std::uint8_t* data, std::size_t length) {
    ExtensionSettings* extension = client->extension;
    if (length > 0 && extension && extension->capturing && !extension->captureSuppressed && extension->captureSink)
        extension->captureSink(extension->captureUser, data, length);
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

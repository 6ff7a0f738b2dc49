#include "rfb/decoders/Decoders.h"

#include "rfb/decoders/DecoderState.h"
#include "rfb/Encodings.h"

#include <cstdlib>
#include <cstring>
#include <new>

bool GrowBuffer::reserve(std::size_t size) {
    if (size <= size_) return true;
    auto* grown = static_cast<std::uint8_t*>(std::malloc(size));
    if (!grown) {
        diagnosticSink("Memory allocation error.\n");
        return false;
    }
    std::free(data_);
    data_ = grown;
    size_ = size;
    filled_ = 0;
    return true;
}

void GrowBuffer::clearUnfilled(std::size_t n) {
    if (n > size_) n = size_;
    if (n > filled_) std::memset(data_ + filled_, 0, n - filled_);
    markFilled(n);
}

void GrowBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    filled_ = 0;
}

DecoderState::~DecoderState() {
    zlibStream.end();
    for (ZStream& stream : tightStreams) stream.end();
    if (jpeg) tjDestroy(jpeg);
}

DecoderState* createDecoderState() { return new (std::nothrow) DecoderState{}; }

void destroyDecoderState(DecoderState* state) { delete state; }

DecoderState& decoderState(RfbClient* client) { return *client->decoders; }

bool ZStream::start() {
    if (started) return true;
    z = z_stream{};
    const int rc = inflateInit2(&z, -MAX_WBITS);
    if (rc != Z_OK) {
        diagnosticSink("InflateInit error: %s.\n", z.msg ? z.msg : "unknown");
        return false;
    }
    started = true;
    headerRead = 0;
    return true;
}

bool ZStream::reset() {
    headerRead = 0;
    return !started || inflateReset(&z) == Z_OK;
}

bool ZStream::end(const char** error) {
    if (!started) return true;
    started = false;
    if (inflateEnd(&z) == Z_OK) return true;
    if (error) *error = z.msg ? z.msg : "inconsistent stream state";
    return false;
}

int ZStream::inflate(int flush) {
    while (headerRead < 2 && z.avail_in > 0) {
        header[headerRead++] = *z.next_in++;
        --z.avail_in;
        if (headerRead == 2) {
            // Deflate, a window of at most 32 KB, a valid check value, and no
            // preset dictionary (which no peer of this protocol can share).
            const bool valid = (header[0] & 0x0F) == Z_DEFLATED && (header[0] >> 4) <= 7 &&
                               ((header[0] << 8) | header[1]) % 31 == 0;
            if (valid && (header[1] & 0x20)) return Z_NEED_DICT;
            if (!valid) {
                z.msg = const_cast<char*>("incorrect header check");
                return Z_DATA_ERROR;
            }
        }
    }
    if (headerRead < 2) return Z_BUF_ERROR;
    return ::inflate(&z, flush);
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

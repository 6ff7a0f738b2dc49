/*
 * Runs one zlib stream: the two-byte header is parsed here and an Inflater engine takes the
 * deflate data behind it. Both advance the same window, so the engine starts right after the
 * header. start() must succeed before inflate(), which uses the engine unchecked.
 */
#include "rfb/decoders/ZStream.h"

#include "rfb/RfbClient.h"

#include <zlib.h>

#include <utility>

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
    // Moved out first, so the stream counts as not started even when the engine reports an error.
    const std::unique_ptr<Inflater> engine = std::move(engine_);
    return engine->end(error);
}

bool ZStream::copyFrom(const ZStream& other) {
    if (this == &other) return true;
    end();
    kind = other.kind;
    // The windows are not copied; set them again before inflating.
    window_ = {};
    headerError_ = other.headerError_;
    headerRead_ = other.headerRead_;
    header_[0] = other.header_[0];
    header_[1] = other.header_[1];
    if (!other.engine_) return true;
    engine_ = other.engine_->clone();
    return engine_ != nullptr;
}

int ZStream::inflate() {
    if (headerError_) return Z_DATA_ERROR;
    // The header may be split across calls, so its progress is kept in members. 0x78 0x9C passes:
    // 0x789C is 30876, or 31 * 996.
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
    // Input ran out inside the header; inflateChunk accepts this code and waits for more.
    if (headerRead_ < 2) return Z_BUF_ERROR;
    return engine_->inflate(window_);
}

const char* ZStream::message() const {
    if (headerError_) return headerError_;
    return engine_ ? engine_->message() : nullptr;
}

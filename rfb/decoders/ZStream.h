#pragma once

#include "rfb/decoders/Inflater.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One zlib stream of the connection. The data is inflated raw, with the
// two-byte zlib header checked and skipped here: the streams of this
// protocol are never finished, so the Adler-32 checksum that zlib would keep
// over every output byte is never compared with anything. The engine is
// zlib or ISA-L (`kind`, taken at each start).
class ZStream {
public:
    // Starts the stream if needed; "InflateInit error" on failure.
    bool start();
    bool started() const { return engine_ != nullptr; }
    // Forgets everything inflated so far, as a new stream would.
    bool reset();
    // Ends a started stream; false with the engine's message when it reports
    // an inconsistent stream.
    bool end(const char** error = nullptr);
    // Becomes a copy of other as it stands between two inflate calls (its
    // engine's history included); false when the copy cannot be made, with
    // this stream then ended.
    bool copyFrom(const ZStream& other);

    // The input and output windows of the next inflate calls.
    void setInput(const std::uint8_t* in, std::size_t n) {
        window_.in = in;
        window_.inLeft = n;
    }
    void setOutput(std::uint8_t* out, std::size_t n) {
        window_.out = out;
        window_.outLeft = n;
    }
    std::size_t inputLeft() const { return window_.inLeft; }
    std::size_t outputLeft() const { return window_.outLeft; }
    // Where the next inflated byte goes.
    std::uint8_t* output() const { return window_.out; }
    // True when the input is used up and nothing inflated from it waits for
    // output space.
    bool drained() const { return window_.inLeft == 0 && !(engine_ && engine_->holdsOutput()); }

    // Inflates the windows as far as they allow; zlib's result codes
    // (Inflater::inflate), and Z_NEED_DICT for a header that asks for a
    // preset dictionary.
    int inflate();
    // The message of the last error, or null.
    const char* message() const;

    InflaterKind kind = defaultInflaterKind();

private:
    std::unique_ptr<Inflater> engine_;
    Inflater::Window window_;
    const char* headerError_ = nullptr;
    int headerRead_ = 0;  // bytes of the zlib header consumed so far (2: all)
    std::uint8_t header_[2] = {0, 0};
};

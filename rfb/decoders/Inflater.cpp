#include "rfb/decoders/Inflater.h"

#include "rfb/decoders/DecoderState.h"

#if OPVIEW_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Both libraries count their windows in 32 bits; a larger window is used in
// parts, which the callers' loops handle like any partly used window.
std::uint32_t window32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

class ZlibInflater final : public Inflater {
public:
    ~ZlibInflater() override {
        if (live_) inflateEnd(&z_);
    }

    bool init(const char** error) {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
            *error = z_.msg ? z_.msg : "unknown";
            return false;
        }
        live_ = true;
        return true;
    }

    int inflate(Window& w) override {
        z_.next_in = const_cast<Bytef*>(w.in);
        z_.avail_in = window32(w.inLeft);
        z_.next_out = w.out;
        z_.avail_out = window32(w.outLeft);
        const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
        const int rc = ::inflate(&z_, Z_SYNC_FLUSH);
        w.in = z_.next_in;
        w.inLeft -= inBefore - z_.avail_in;
        w.out = z_.next_out;
        w.outLeft -= outBefore - z_.avail_out;
        return rc;
    }

    bool reset() override { return inflateReset(&z_) == Z_OK; }
    bool holdsOutput() const override { return false; }
    const char* message() const override { return z_.msg; }

    bool end(const char** error) override {
        live_ = false;
        if (inflateEnd(&z_) == Z_OK) return true;
        if (error) *error = z_.msg ? z_.msg : "inconsistent stream state";
        return false;
    }

    std::unique_ptr<Inflater> clone() const override {
        std::unique_ptr<ZlibInflater> copy(new (std::nothrow) ZlibInflater);
        if (!copy || !live_) return copy;
        if (inflateCopy(&copy->z_, const_cast<z_stream*>(&z_)) != Z_OK) return nullptr;
        copy->live_ = true;
        return copy;
    }

private:
    z_stream z_{};
    bool live_ = false;
};

#if OPVIEW_HAVE_ISAL

// ISA-L's streaming inflate keeps the last 32 KB of output in its own buffer
// between calls (and decodes the start of each call's output there first),
// so back-references reach across calls whatever output windows they use. It
// may decode ahead of the output space: what did not fit waits in that
// buffer for the next call.
class IsalInflater final : public Inflater {
public:
    IsalInflater() { restart(); }
    IsalInflater(const IsalInflater& other) : Inflater(), state_(other.state_), error_(other.error_) {}

    int inflate(Window& w) override {
        if (error_) return Z_DATA_ERROR;
        if (state_.block_state == ISAL_BLOCK_FINISH) return Z_STREAM_END;
        state_.next_in = const_cast<std::uint8_t*>(w.in);
        state_.avail_in = window32(w.inLeft);
        state_.next_out = w.out;
        state_.avail_out = window32(w.outLeft);
        const std::uint32_t inBefore = state_.avail_in, outBefore = state_.avail_out;
        const int rc = isal_inflate(&state_);
        w.in = state_.next_in;
        w.inLeft -= inBefore - state_.avail_in;
        w.out = state_.next_out;
        w.outLeft -= outBefore - state_.avail_out;
        if (rc != ISAL_DECOMP_OK) {
            error_ = describe(rc);
            return Z_DATA_ERROR;
        }
        if (state_.block_state == ISAL_BLOCK_FINISH) return Z_STREAM_END;
        return inBefore != state_.avail_in || outBefore != state_.avail_out ? Z_OK : Z_BUF_ERROR;
    }

    bool reset() override {
        restart();
        return true;
    }

    bool holdsOutput() const override { return state_.tmp_out_valid > state_.tmp_out_processed; }
    const char* message() const override { return error_; }
    bool end(const char**) override { return true; }
    // The state holds no pointer into itself: the history and the output
    // decoded ahead live in its own arrays, and the window pointers are set
    // again by every call.
    std::unique_ptr<Inflater> clone() const override { return std::unique_ptr<Inflater>(new (std::nothrow) IsalInflater(*this)); }

private:
    void restart() {
        isal_inflate_init(&state_);
        state_.crc_flag = ISAL_DEFLATE;  // raw deflate: no wrapper, no checksum
        state_.hist_bits = 0;            // the full 32 KB window
        error_ = nullptr;
    }

    // zlib's words where they say the same.
    static const char* describe(int rc) {
        switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        default: return "invalid deflate data";
        }
    }

    inflate_state state_;
    const char* error_ = nullptr;
};

#endif

InflaterKind kindFromEnvironment() {
    const char* name = std::getenv("OPVIEW_INFLATER");
    const bool zlibAsked = name && std::strcmp(name, "zlib") == 0;
    return zlibAsked || !inflaterAvailable(InflaterKind::Isal) ? InflaterKind::Zlib : InflaterKind::Isal;
}

}  // namespace

bool inflaterAvailable(InflaterKind kind) { return kind == InflaterKind::Zlib || OPVIEW_HAVE_ISAL; }

const char* inflaterName(InflaterKind kind) { return kind == InflaterKind::Isal ? "isal" : "zlib"; }

InflaterKind defaultInflaterKind() {
    static const InflaterKind kind = kindFromEnvironment();
    return kind;
}

bool selectInflater(RfbClient* client, InflaterKind kind) {
    if (!inflaterAvailable(kind) || !client->decoders) return false;
    DecoderState& state = decoderState(client);
    state.zlibStream.kind = kind;
    for (ZStream& stream : state.tightStreams) stream.kind = kind;
    return true;
}

std::unique_ptr<Inflater> makeInflater([[maybe_unused]] InflaterKind kind, const char** error) {
#if OPVIEW_HAVE_ISAL
    if (kind == InflaterKind::Isal) {
        std::unique_ptr<IsalInflater> isal(new (std::nothrow) IsalInflater);
        if (!isal) *error = "out of memory";
        return isal;
    }
#endif
    std::unique_ptr<ZlibInflater> zlib(new (std::nothrow) ZlibInflater);
    if (!zlib) {
        *error = "out of memory";
        return nullptr;
    }
    if (!zlib->init(error)) return nullptr;
    return zlib;
}

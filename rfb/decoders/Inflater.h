#pragma once

// The engines that inflate the raw deflate data of the connection's zlib
// streams: zlib itself, or ISA-L's igzip where the build found it (about
// twice as fast on x86, except on rectangles of a few hundred bytes where the
// two are even). Both keep the 32 KB history of a stream across calls
// themselves, so every call may write to an output window of its own.

#include "rfb/RfbClient.h"

#include <zlib.h>  // the result codes

#include <cstddef>
#include <cstdint>
#include <memory>

enum class InflaterKind { Zlib, Isal };

// Whether the engine was built in (zlib always is).
bool inflaterAvailable(InflaterKind kind);

// "zlib" or "isal".
const char* inflaterName(InflaterKind kind);

// The engine new connections use: ISA-L when built in, else zlib. The
// environment variable OPVIEW_INFLATER=zlib, read once per process, asks for
// zlib instead (to compare the two, or to step around a fault of either).
InflaterKind defaultInflaterKind();

// Chooses the engine of the client's zlib streams from their next start on
// (a stream already started keeps its engine until it is ended); false when
// that engine was not built in.
bool selectInflater(RfbClient* client, InflaterKind kind);

// One raw deflate stream.
class Inflater {
public:
    // The input and output the next inflate call works on; it advances both.
    struct Window {
        const std::uint8_t* in = nullptr;
        std::size_t inLeft = 0;
        std::uint8_t* out = nullptr;
        std::size_t outLeft = 0;
    };

    virtual ~Inflater() = default;
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates as far as the input and the output space allow, producing all
    // the output the input holds when there is room for it (as zlib's
    // Z_SYNC_FLUSH does). Returns zlib's codes whatever the engine: Z_OK after
    // progress, Z_BUF_ERROR when none was possible, Z_STREAM_END once the
    // final block has been inflated, Z_DATA_ERROR (sticky) on corrupt data.
    virtual int inflate(Window& window) = 0;
    // Forgets the history, as a new stream would; false on failure.
    virtual bool reset() = 0;
    // True while output decoded from input already consumed waits for output
    // space (zlib never decodes ahead; ISA-L does).
    virtual bool holdsOutput() const = 0;
    // What the last error was, or null.
    virtual const char* message() const = 0;
    // Releases the stream; false with the engine's message when it reports
    // its state as inconsistent.
    virtual bool end(const char** error) = 0;
    // An engine in exactly this state (history, pending output, errors), for
    // a snapshot of the connection; null when it cannot be made.
    virtual std::unique_ptr<Inflater> clone() const = 0;
};

// A started engine of that kind, or null with the reason in *error.
std::unique_ptr<Inflater> makeInflater(InflaterKind kind, const char** error);

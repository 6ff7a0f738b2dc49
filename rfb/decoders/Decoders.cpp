#include "rfb/decoders/Decoders.h"

#include <new>

// Grows with the decoders that need per-connection state.
struct DecoderState {};

DecoderState* createDecoderState() { return new (std::nothrow) DecoderState{}; }

void destroyDecoderState(DecoderState* state) { delete state; }

void resetDecompressors(RfbClient*) {}

DecodeResult decodeRectangle(RfbClient* client, std::int32_t encoding, int x, int y, int w, int h) {
    switch (encoding) {
    case 0: return decodeRaw(client, x, y, w, h) ? DecodeResult::Ok : DecodeResult::Failed;
    case 1: return decodeCopyRect(client, x, y, w, h) ? DecodeResult::Ok : DecodeResult::Failed;
    default: return DecodeResult::UnknownEncoding;
    }
}

bool decodeCursorShape(RfbClient*, std::int32_t, int, int, int, int) { return false; }

#pragma once

// The rectangle decoders as the FramebufferUpdate loop sees them.

#include "rfb/RfbClient.h"

#include <cstdint>

// Per-connection decoder state (buffers, zlib streams, ...).
DecoderState* createDecoderState();

// Ends every started decompressor, drops the raw buffer and clears the
// stream flags, so that decoding restarts from fresh state (a recording
// begins).
void resetDecompressors(RfbClient* client);

// The state that lasts from one update to the next (the zlib streams with
// their history), copied for a snapshot of the connection: null when a copy
// cannot be made. Copies into the client's own state restore it; false
// when that fails (the client's streams are then ended).
DecoderState* copyLastingDecoderState(const RfbClient* client);
bool restoreLastingDecoderState(RfbClient* client, const DecoderState& saved);

enum class DecodeResult { Ok, Failed, UnknownEncoding };

// Decodes one rectangle of a non-pseudo encoding whose header has been read
// and bounds-checked.
DecodeResult decodeRectangle(RfbClient* client, std::int32_t encoding, int x, int y, int w, int h);

// XCursor (0xFFFFFF10) and RichCursor (0xFFFFFF11): x and y are the hot spot.
bool decodeCursorShape(RfbClient* client, std::int32_t encoding, int xhot, int yhot, int w, int h);

// Raw (0) and CopyRect (1).
bool decodeRaw(RfbClient* client, int x, int y, int w, int h);
bool decodeCopyRect(RfbClient* client, int x, int y, int w, int h);

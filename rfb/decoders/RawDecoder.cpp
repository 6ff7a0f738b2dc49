#include "rfb/decoders/Decoders.h"

#include <algorithm>
#include <cstddef>

// Rows are read into the scratch area in chunks of as many whole rows as fit
// and handed to put-bitmap chunk by chunk.
bool decodeRaw(RfbClient* client, int x, int y, int w, int h) {
    const std::size_t rowBytes = static_cast<std::size_t>(w) * (client->pixelFormat.bitsPerPixel / 8);
    if (rowBytes == 0 || h <= 0) return true;
    if (rowBytes > scratchSize) return false;
    const int rowsPerChunk = static_cast<int>(scratchSize / rowBytes);
    for (int row = 0; row < h;) {
        const int rows = std::min(rowsPerChunk, h - row);
        if (!receiveBytes(client, client->scratch.data(), rowBytes * static_cast<std::size_t>(rows))) return false;
        if (client->callbacks.putBitmap) client->callbacks.putBitmap(client, client->scratch.data(), x, y + row, w, rows);
        row += rows;
    }
    return true;
}

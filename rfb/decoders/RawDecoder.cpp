#include "rfb/decoders/DecoderState.h"
#include "rfb/decoders/Decoders.h"

#include <algorithm>
#include <cstddef>

namespace {

// Rows are read into the scratch area in chunks of as many whole rows as fit
// and handed to put-bitmap chunk by chunk.
bool decodeRawThroughScratch(RfbClient* client, int x, int y, int w, int h, std::size_t rowBytes) {
    const int rowsPerChunk = static_cast<int>(scratchSize / rowBytes);
    for (int row = 0; row < h;) {
        const int rows = std::min(rowsPerChunk, h - row);
        if (!receiveBytes(client, client->scratch.data(), rowBytes * static_cast<std::size_t>(rows))) return false;
        putRect(client, client->scratch.data(), x, y + row, w, rows);
        row += rows;
    }
    return true;
}

}  // namespace

// With the default output the rows go straight into the framebuffer: rows as
// wide as the framebuffer are one run of bytes there, which the socket fills
// without a copy of ours; narrower rows come from the receive buffer or the
// scratch area. The viewer hears of the rectangle once.
bool decodeRaw(RfbClient* client, int x, int y, int w, int h) {
    const std::size_t rowBytes = static_cast<std::size_t>(w) * (client->pixelFormat.bitsPerPixel / 8);
    if (rowBytes == 0 || h <= 0) return true;
    if (rowBytes > scratchSize) return false;
    if (!usesDefaultOutput(client) || !directWritable(client, x, y, w, h))
        return decodeRawThroughScratch(client, x, y, w, h, rowBytes);

    bool complete = true;
    if (std::uint8_t* const run = contiguousTarget(client, x, y, w, h)) {
        complete = receiveBytesDirect(client, run, rowBytes * static_cast<std::size_t>(h));
    } else {
        // Chunks that the receive buffer holds go from there into the rows.
        const std::size_t pitch = static_cast<std::size_t>(client->allocatedWidth) * client->allocatedBytesPerPixel;
        std::uint8_t* const first = client->pixels + static_cast<std::size_t>(y) * pitch +
                                    static_cast<std::size_t>(x) * client->allocatedBytesPerPixel;
        const std::size_t chunkBytes = rowBytes <= receiveBufferSize ? receiveBufferSize : scratchSize;
        const int rowsPerChunk = static_cast<int>(chunkBytes / rowBytes);
        for (int row = 0; row < h && complete;) {
            const int rows = std::min(rowsPerChunk, h - row);
            complete = receiveRows(client, first + static_cast<std::size_t>(row) * pitch, pitch, rowBytes, rows);
            row += rows;
        }
    }
    // Told even when the rectangle stopped part-way: what did arrive is in
    // the framebuffer already, and the window must show what it holds.
    reportPixels(client, x, y, w, h);
    return complete;
}

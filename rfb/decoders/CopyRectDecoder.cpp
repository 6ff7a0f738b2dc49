#include "rfb/Bytes.h"
#include "rfb/decoders/Decoders.h"

#include <cstdint>

bool decodeCopyRect(RfbClient* client, int x, int y, int w, int h) {
    std::uint8_t source[4];
    if (!receiveBytes(client, source, sizeof source)) return false;
    const int srcX = readU16(source);
    const int srcY = readU16(source + 2);
    if (client->callbacks.softCursorLock) client->callbacks.softCursorLock(client, srcX, srcY, w, h);
    if (client->callbacks.copyRectangle) client->callbacks.copyRectangle(client, srcX, srcY, w, h, x, y);
    return true;
}

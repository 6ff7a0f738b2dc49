#include "rfb/RfbClient.h"

#include "rfb/Bytes.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/Limits.h"
#include "rfb/decoders/Decoders.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint8_t extensionType = 145;
constexpr std::uint8_t legacyStartRecording = 6;
constexpr std::uint8_t legacyRecordRequest = 13;

enum ServerCode : std::uint16_t {
    startRecording = 128,
    monitorCount = 129,
    osVersion = 130,
    desktopWinlogon = 131,
    customerYield = 132,
    customerGrab = 133,
    capabilities = 134,
    guiLess = 136,
    uacRequest = 137,
};

constexpr std::uint16_t recordRequestCode = 2;

template <typename... Args>
void notify(RfbClient* client, void (*event)(RfbClient*, Args...), Args... arguments) {
    if (event && viewerAttached(client)) event(client, arguments...);
}

void beginRecording(RfbClient* client) {
    resetDecompressors(client);
    notify(client, client->viewer.onStartRecording);
}

// Reads a payload into a fixed record: up to the record's size is kept, the
// rest of the announced payload is read and dropped so the stream stays in
// step.
bool readIntoRecord(RfbClient* client, std::uint8_t* record, std::size_t recordSize, std::uint32_t length) {
    const std::size_t kept = std::min<std::size_t>(recordSize, length);
    if (!receiveBytes(client, record, kept)) return false;
    return discardBytes(client, length - kept);
}

// Acts on the code; returns whether the code is one this client takes.
bool actOnCode(RfbClient* client, std::uint16_t code, std::uint8_t value) {
    ExtensionSettings* extension = client->extension;
    switch (code) {
    case startRecording:
        viewerLog(client, "Helmix msg <-- (%d) (start recording)", code);
        beginRecording(client);
        return true;
    case monitorCount:
        viewerLog(client, "Helmix msg <-- (%d) (n. monitors = %d)", code, value);
        if (extension) extension->monitorCount = value;
        notify(client, client->viewer.onMonitorCountChanged);
        return true;
    case osVersion:
        viewerLog(client, "Helmix msg <-- (%d) (OS version)", code);
        return false;  // taken only with its payload
    case desktopWinlogon:
        viewerLog(client, "Helmix msg <-- (%d) (desktop winlogon = %d)", code, value);
        if (extension) extension->desktopWinlogon = value;
        return true;
    case customerYield:
        viewerLog(client, "Helmix msg <-- (%d) (customer yield control)", code);
        notify(client, client->viewer.onControlChanged, true);
        return true;
    case customerGrab:
        viewerLog(client, "Helmix msg <-- (%d) (customer grab control)", code);
        notify(client, client->viewer.onControlChanged, false);
        return true;
    case capabilities:
        viewerLog(client, "Helmix msg <-- (%d) (customer capabilities)", code);
        return false;  // taken only with its payload
    case guiLess:
        viewerLog(client, "Helmix msg <-- (%d) server gui-less %d", code, value);
        notify(client, client->viewer.onForegroundWindowInvalid, value != 0);
        return true;
    case uacRequest:
        viewerLog(client, "Helmix msg <-- (%d) server uac request %d", code, value);
        notify(client, client->viewer.onUACRequest, value != 0);
        return true;
    default:
        viewerLog(client, "Helmix unknown message <-- (code = %d)", code);
        return false;
    }
}

// The operating-system record is exactly 4 bytes. A shorter payload cannot
// describe the agent's system: it is consumed and the message is not taken,
// which ends the connection as a missing payload does.
bool readOsVersion(RfbClient* client, std::uint32_t length, bool& taken) {
    std::array<std::uint8_t, 4> record{};
    if (!readIntoRecord(client, record.data(), record.size(), length)) return false;
    taken = length >= record.size();
    if (!taken) return true;
    if (client->extension) client->extension->osVersion = record;
    viewerLog(client, "Helmix msg <-- (%d) (major = %d) (minor = %d) (product = %d)", osVersion, record[1], record[2],
              record[3]);
    notify(client, client->viewer.onServerVersion);
    return true;
}

// The capability bytes arrive in a fixed order; an agent that knows fewer
// of them sends a shorter payload, and the bytes it does not send stay 0.
bool readCapabilities(RfbClient* client, std::uint32_t length, bool& taken) {
    std::uint8_t record[sizeof(Capabilities)] = {};
    if (!readIntoRecord(client, record, sizeof record, length)) return false;
    // The whole record: bytes a short payload does not carry become 0 rather
    // than keep what an earlier message said.
    std::memcpy(&client->capabilities, record, sizeof record);
    taken = true;
    notify(client, client->viewer.onCapabilities);
    return true;
}

}  // namespace

bool ORVEL_readHelmixMsg(RfbClient* client, std::uint8_t type) {
    if (type == legacyStartRecording) {
        viewerLog(client, "Helmix msg (%d) (start recording OLD)", legacyStartRecording);
        beginRecording(client);
        return true;
    }
    if (type != extensionType) return false;

    std::uint8_t frame[7];
    if (!receiveBytes(client, frame, sizeof frame)) return false;
    const std::uint8_t value = frame[0];
    const auto code = static_cast<std::uint16_t>(frame[1] | (frame[2] << 8));  // least significant byte first
    const std::uint32_t length = readU32(frame + 3);

    bool taken = actOnCode(client, code, value);
    if (length == 0) return taken;
    if (code == osVersion) {
        if (!readOsVersion(client, length, taken)) return false;
    } else if (code == capabilities) {
        if (!readCapabilities(client, length, taken)) return false;
    } else {
        if (!discardBytes(client, length)) return false;
        viewerLog(client, "ORVEL_readHelmixMsg: cmd not yet supported (code = %d)\n", code);
    }
    return taken;
}

bool sendExtensionMessage(RfbClient* client, std::uint16_t code, const void* payload, std::uint32_t length) {
    viewerLog(client, "Helmix msg --> (%d)", code);
    std::vector<std::uint8_t> message(8 + static_cast<std::size_t>(length));
    message[0] = extensionType;
    message[1] = 0;
    message[2] = static_cast<std::uint8_t>(code);
    message[3] = static_cast<std::uint8_t>(code >> 8);
    writeU32(message.data() + 4, length);
    if (length > 0) std::memcpy(message.data() + 8, payload, length);
    return sendBytes(client, message.data(), message.size());
}

bool sendRecordingRequest(RfbClient* client) {
    const int minor = client->extension ? client->extension->serverMinor.load() : 0;
    if (minor >= 7 && minor != 8) return sendExtensionMessage(client, recordRequestCode, nullptr, 0);
    return sendBytes(client, &legacyRecordRequest, 1);
}

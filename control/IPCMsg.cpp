#include "control/IPCMsg.h"

#include <arpa/inet.h>

namespace {

void appendLE16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void appendLE32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t readLE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

std::optional<std::size_t> requestPayloadSize(std::uint16_t code) {
    switch (code) {
    case IPCCode::connect: return IPCConnectMsg::payloadSize;
    case IPCCode::changeColor:
    case IPCCode::yield:
    case IPCCode::showCanvas:
    case IPCCode::recordStartFailure: return 1;
    case IPCCode::readyForUpdateReply:
    case IPCCode::recordStartReply:
    case IPCCode::resize:
    case IPCCode::changeMonitor:
    case IPCCode::close:
    case IPCCode::refresh:
    case IPCCode::fitScreen:
    case IPCCode::fullScreen:
    case IPCCode::openTaskManager:
    case IPCCode::ctrlAltDel:
    case IPCCode::recordBegin:
    case IPCCode::exitFullScreen: return 0;
    default: return std::nullopt;
    }
}

std::optional<std::size_t> viewerMessagePayloadSize(std::uint16_t code) {
    switch (code) {
    case IPCCode::readyForUpdate:
    case IPCCode::recordStart:
    case IPCCode::recordStop:
    case IPCCode::recordPlay: return 0;
    case IPCCode::fgWinInvalid:
    case IPCCode::uacRequest:
    case IPCCode::internalError: return 1;
    case IPCCode::updateControls: return IPCUpdateControlsMsg::payloadSize;
    default: return std::nullopt;
    }
}

const char* ipcCodeName(std::uint16_t code) {
    switch (code) {
    case IPCCode::connect: return "connect";
    case IPCCode::readyForUpdateReply: return "ready-for-update-reply";
    case IPCCode::recordStartReply: return "record-start-reply";
    case IPCCode::resize: return "resize";
    case IPCCode::changeColor: return "change-color";
    case IPCCode::changeMonitor: return "change-monitor";
    case IPCCode::close: return "close";
    case IPCCode::refresh: return "refresh";
    case IPCCode::fitScreen: return "fit-screen";
    case IPCCode::fullScreen: return "full-screen";
    case IPCCode::openTaskManager: return "open-task-manager";
    case IPCCode::ctrlAltDel: return "ctrl-alt-del";
    case IPCCode::yield: return "yield";
    case IPCCode::showCanvas: return "show-canvas";
    case IPCCode::recordBegin: return "record-begin";
    case IPCCode::recordStartFailure: return "record-start-failure";
    case IPCCode::exitFullScreen: return "exit-full-screen";
    case IPCCode::readyForUpdate: return "ready-for-update";
    case IPCCode::recordStart: return "record-start";
    case IPCCode::recordStop: return "record-stop";
    case IPCCode::fgWinInvalid: return "fg-win-invalid";
    case IPCCode::uacRequest: return "uac-request";
    case IPCCode::updateControls: return "update-controls";
    case IPCCode::recordPlay: return "record-play";
    case IPCCode::internalError: return "internal-error";
    default: return "unknown";
    }
}

void IPCMsg::appendPayload(std::vector<std::uint8_t>&) const {}

std::vector<std::uint8_t> IPCMsg::serialize() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + IPCUpdateControlsMsg::payloadSize);
    appendLE16(bytes, code_);
    appendPayload(bytes);
    return bytes;
}

void IPCRawMsg::appendPayload(std::vector<std::uint8_t>& bytes) const {
    bytes.insert(bytes.end(), payload_.begin(), payload_.end());
}

void IPCByteMsg::appendPayload(std::vector<std::uint8_t>& bytes) const { bytes.push_back(value_); }

std::optional<IPCUpdateControlsMsg> IPCUpdateControlsMsg::decode(const std::vector<std::uint8_t>& payload) {
    if (payload.size() != payloadSize) return std::nullopt;
    IPCControlFlags flags;
    flags.remoteFits = payload[0];
    flags.multiMonitor = payload[1];
    flags.handshaking = payload[2];
    flags.hasControl = payload[3];
    flags.taskManagerAllowed = payload[4];
    flags.featureFlag5 = payload[5];
    flags.featureFlag6 = payload[6];
    flags.startRecordingAllowed = payload[7];
    flags.windowed = payload[8];
    flags.notFitted = payload[9];
    return IPCUpdateControlsMsg(flags, payload[10], payload[11]);
}

void IPCUpdateControlsMsg::appendPayload(std::vector<std::uint8_t>& bytes) const {
    const IPCControlFlags& f = flags_;
    bytes.insert(bytes.end(), {f.remoteFits, f.multiMonitor, f.handshaking, f.hasControl, f.taskManagerAllowed,
                               f.featureFlag5, f.featureFlag6, f.startRecordingAllowed, f.windowed, f.notFitted,
                               winlogonDesktop_, colour_});
}

std::optional<IPCConnectMsg> IPCConnectMsg::decode(const std::vector<std::uint8_t>& payload) {
    if (payload.size() != payloadSize) return std::nullopt;
    return IPCConnectMsg(readLE32(payload.data()), readLE16(payload.data() + 4));
}

void IPCConnectMsg::appendPayload(std::vector<std::uint8_t>& bytes) const {
    appendLE32(bytes, address_);
    appendLE16(bytes, port_);
}

std::string IPCConnectMsg::addressText() const { return formatIPv4(address_); }

std::string formatIPv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

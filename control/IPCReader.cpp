#include "control/IPCReader.h"

#include "control/IPCMsg.h"

#include <cstdio>
#include <optional>

int MemoryByteSource::readExact(std::vector<std::uint8_t>& buffer, int count) {
    if (count < 1) {
        buffer.clear();
        return 0;
    }
    const auto wanted = static_cast<std::size_t>(count);
    if (remaining() < wanted) {
        offset_ = bytes_.size();  // a real stream would have consumed what was there
        return -1;
    }
    buffer.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + wanted));
    offset_ += wanted;
    return count;
}

namespace {

IPCReadResult readFrame(IPCByteSource& source, std::optional<std::size_t> (*payloadSize)(std::uint16_t)) {
    IPCReadResult result;
    std::vector<std::uint8_t> header;
    if (source.readExact(header, 2) != 2) return result;
    result.frame.code = static_cast<std::uint16_t>(header[0] | header[1] << 8);
    result.codeRead = true;

    const auto size = payloadSize(result.frame.code);
    if (!size) {
        result.status = IPCReadStatus::unknownCode;
        return result;
    }
    if (*size > 0) {
        const int count = static_cast<int>(*size);
        if (source.readExact(result.frame.payload, count) != count) {
            result.frame.payload.clear();
            return result;  // readFailed
        }
    }
    result.status = IPCReadStatus::ok;
    return result;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char part[4];
    for (auto b : bytes) {
        std::snprintf(part, sizeof part, " %02X", b);
        text += part;
    }
    return text;
}

}  // namespace

IPCReadResult readRequest(IPCByteSource& source) { return readFrame(source, requestPayloadSize); }

IPCReadResult readViewerMessage(IPCByteSource& source) { return readFrame(source, viewerMessagePayloadSize); }

std::string describeFrame(const IPCFrame& frame) {
    std::string text = std::to_string(frame.code) + ' ' + ipcCodeName(frame.code);
    const auto& p = frame.payload;

    if (frame.code == IPCCode::connect) {
        if (const auto msg = IPCConnectMsg::decode(p)) return text + ' ' + msg->addressText() + ':' + std::to_string(msg->port());
    } else if (frame.code == IPCCode::updateControls) {
        if (const auto msg = IPCUpdateControlsMsg::decode(p)) {
            const IPCControlFlags& f = msg->flags();
            const auto field = [&text](const char* name, std::uint8_t value) {
                text += ' ';
                text += name;
                text += '=';
                text += std::to_string(value);
            };
            field("remoteFits", f.remoteFits);
            field("multiMonitor", f.multiMonitor);
            field("handshaking", f.handshaking);
            field("hasControl", f.hasControl);
            field("taskManagerAllowed", f.taskManagerAllowed);
            field("featureFlag5", f.featureFlag5);
            field("featureFlag6", f.featureFlag6);
            field("startRecordingAllowed", f.startRecordingAllowed);
            field("windowed", f.windowed);
            field("notFitted", f.notFitted);
            field("winlogonDesktop", msg->winlogonDesktop());
            field("colour", msg->colour());
            return text;
        }
    } else if (p.size() == 1) {
        const std::uint8_t v = p[0];
        switch (frame.code) {
        case IPCCode::changeColor: return text + ' ' + std::to_string(v);
        case IPCCode::yield: return text + (v ? " yield" : " take") + " (" + std::to_string(v) + ')';
        case IPCCode::showCanvas: return text + (v ? " show" : " hide") + " (" + std::to_string(v) + ')';
        case IPCCode::recordStartFailure:
            return text + " " + std::to_string(v) + (v == 1 ? " (file cannot be opened)" : " (no meaning)");
        case IPCCode::fgWinInvalid:
        case IPCCode::uacRequest: return text + ' ' + std::to_string(v);
        case IPCCode::internalError: return text + " code=" + std::to_string(v);
        default: break;
        }
    }
    if (!p.empty()) text += " payload" + hexBytes(p);
    return text;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Control-channel messages. The stream has no framing beyond a 16-bit
// little-endian code followed by a payload whose size is fixed by the code, so
// a receiver must know every code it meets.

namespace IPCCode {
// Requests from the controlling side to the viewer.
inline constexpr std::uint16_t connect = 1;
inline constexpr std::uint16_t readyForUpdateReply = 2;
inline constexpr std::uint16_t recordStartReply = 3;
inline constexpr std::uint16_t resize = 4;
inline constexpr std::uint16_t changeColor = 5;
inline constexpr std::uint16_t changeMonitor = 6;
inline constexpr std::uint16_t close = 7;
inline constexpr std::uint16_t refresh = 8;
inline constexpr std::uint16_t fitScreen = 9;
inline constexpr std::uint16_t fullScreen = 10;
inline constexpr std::uint16_t openTaskManager = 11;
inline constexpr std::uint16_t ctrlAltDel = 12;
inline constexpr std::uint16_t yield = 13;
inline constexpr std::uint16_t showCanvas = 14;
inline constexpr std::uint16_t recordBegin = 15;
inline constexpr std::uint16_t recordStartFailure = 16;
inline constexpr std::uint16_t exitFullScreen = 18;

// Messages from the viewer to the controlling side.
inline constexpr std::uint16_t readyForUpdate = 50;
inline constexpr std::uint16_t recordStart = 51;
inline constexpr std::uint16_t recordStop = 52;
inline constexpr std::uint16_t fgWinInvalid = 53;
inline constexpr std::uint16_t uacRequest = 54;
inline constexpr std::uint16_t updateControls = 56;
inline constexpr std::uint16_t recordPlay = 57;
inline constexpr std::uint16_t internalError = 58;
}  // namespace IPCCode

// Payload size of a request (controlling side to viewer), or nothing for a
// code that is not a request.
std::optional<std::size_t> requestPayloadSize(std::uint16_t code);

// Payload size of a message the viewer sends, or nothing for other codes.
std::optional<std::size_t> viewerMessagePayloadSize(std::uint16_t code);

// Short lower-case name of a code ("refresh", "update-controls"), or
// "unknown" for codes of neither direction.
const char* ipcCodeName(std::uint16_t code);

// Base of every message that is sent: the code and, through appendPayload,
// the fixed payload of that code.
class IPCMsg {
public:
    explicit IPCMsg(std::uint16_t code) : code_(code) {}
    virtual ~IPCMsg() = default;

    // Appends the payload bytes; the base has none.
    virtual void appendPayload(std::vector<std::uint8_t>& bytes) const;

    // The code, low byte first, followed by the payload.
    std::vector<std::uint8_t> serialize() const;

    std::uint16_t code() const { return code_; }

private:
    std::uint16_t code_;
};

// A message given as code and payload bytes as they are, with no check that
// the payload suits the code: the controlling side sends most requests this
// way, and tests use it to send malformed input.
class IPCRawMsg : public IPCMsg {
public:
    explicit IPCRawMsg(std::uint16_t code, std::vector<std::uint8_t> payload = {})
        : IPCMsg(code), payload_(std::move(payload)) {}
    void appendPayload(std::vector<std::uint8_t>& bytes) const override;
    const std::vector<std::uint8_t>& payload() const { return payload_; }

private:
    std::vector<std::uint8_t> payload_;
};

// A message whose payload is one byte (a flag or a small number).
class IPCByteMsg : public IPCMsg {
public:
    IPCByteMsg(std::uint16_t code, std::uint8_t value) : IPCMsg(code), value_(value) {}
    void appendPayload(std::vector<std::uint8_t>& bytes) const override;
    std::uint8_t value() const { return value_; }

private:
    std::uint8_t value_;
};

// --- Viewer to controlling side ---------------------------------------------

class IPCReadyForUpdateMsg : public IPCMsg {
public:
    IPCReadyForUpdateMsg() : IPCMsg(IPCCode::readyForUpdate) {}
};

class IPCRecordStartMsg : public IPCMsg {
public:
    IPCRecordStartMsg() : IPCMsg(IPCCode::recordStart) {}
};

class IPCRecordStopMsg : public IPCMsg {
public:
    IPCRecordStopMsg() : IPCMsg(IPCCode::recordStop) {}
};

class IPCFgWinInvalidMsg : public IPCByteMsg {
public:
    explicit IPCFgWinInvalidMsg(bool invalid) : IPCByteMsg(IPCCode::fgWinInvalid, invalid ? 1 : 0) {}
};

class IPCUACRequestMsg : public IPCByteMsg {
public:
    explicit IPCUACRequestMsg(bool prompting) : IPCByteMsg(IPCCode::uacRequest, prompting ? 1 : 0) {}
};

class IPCRecordPlayMsg : public IPCMsg {
public:
    IPCRecordPlayMsg() : IPCMsg(IPCCode::recordPlay) {}
};

class IPCInternalErrorMsg : public IPCByteMsg {
public:
    explicit IPCInternalErrorMsg(std::uint8_t errorCode) : IPCByteMsg(IPCCode::internalError, errorCode) {}
};

// The ten state flags of the viewer as they travel in the update-controls
// report, each 0 or 1. The defaults are the state of a viewer that has not
// yet heard from its server.
struct IPCControlFlags {
    std::uint8_t remoteFits = 0;
    std::uint8_t multiMonitor = 0;
    std::uint8_t handshaking = 1;
    std::uint8_t hasControl = 0;
    std::uint8_t taskManagerAllowed = 0;
    std::uint8_t featureFlag5 = 0;
    std::uint8_t featureFlag6 = 0;
    std::uint8_t startRecordingAllowed = 0;
    std::uint8_t windowed = 1;
    std::uint8_t notFitted = 1;

    bool operator==(const IPCControlFlags&) const = default;
};

class IPCUpdateControlsMsg : public IPCMsg {
public:
    static constexpr std::size_t payloadSize = 12;

    // colour is the low byte of the colour setting (4, 8, 16 or 100).
    IPCUpdateControlsMsg(const IPCControlFlags& flags, std::uint8_t winlogonDesktop, std::uint8_t colour)
        : IPCMsg(IPCCode::updateControls), flags_(flags), winlogonDesktop_(winlogonDesktop), colour_(colour) {}

    // Reads a payload of exactly payloadSize bytes; nothing otherwise.
    static std::optional<IPCUpdateControlsMsg> decode(const std::vector<std::uint8_t>& payload);

    void appendPayload(std::vector<std::uint8_t>& bytes) const override;

    const IPCControlFlags& flags() const { return flags_; }
    std::uint8_t winlogonDesktop() const { return winlogonDesktop_; }
    std::uint8_t colour() const { return colour_; }

private:
    IPCControlFlags flags_;
    std::uint8_t winlogonDesktop_;
    std::uint8_t colour_;
};

// --- Controlling side to viewer ---------------------------------------------

// Names the remote framebuffer server. The address is an IPv4 address as a
// number whose most significant byte is the first octet of the dotted form.
class IPCConnectMsg : public IPCMsg {
public:
    static constexpr std::size_t payloadSize = 6;

    IPCConnectMsg(std::uint32_t address, std::uint16_t port)
        : IPCMsg(IPCCode::connect), address_(address), port_(port) {}

    // Reads a payload of exactly payloadSize bytes; nothing otherwise.
    static std::optional<IPCConnectMsg> decode(const std::vector<std::uint8_t>& payload);

    void appendPayload(std::vector<std::uint8_t>& bytes) const override;

    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // The address in dotted decimal form.
    std::string addressText() const;

private:
    std::uint32_t address_;
    std::uint16_t port_;
};

class IPCReadyForUpdateReplyMsg : public IPCMsg {
public:
    IPCReadyForUpdateReplyMsg() : IPCMsg(IPCCode::readyForUpdateReply) {}
};

// Dotted decimal text of an IPv4 address held most significant octet first.
std::string formatIPv4(std::uint32_t address);

// The number for a dotted decimal IPv4 address ("a.b.c.d", each 0..255, no
// other characters), or nothing.
std::optional<std::uint32_t> parseIPv4(const std::string& text);

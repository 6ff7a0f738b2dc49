#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reading control-channel messages from any byte stream: the viewer reads
// requests, the controlling side reads the viewer's messages. The readers
// never skip bytes: a code whose size is unknown ends the stream's use.

// Something that delivers exact byte counts, such as the control socket.
class IPCByteSource {
public:
    virtual ~IPCByteSource() = default;
    // Makes buffer count bytes long and fills it: count on success, -1 on a
    // failure or the end of the stream, 0 at once for a count below 1.
    virtual int readExact(std::vector<std::uint8_t>& buffer, int count) = 0;
};

// Bytes held in memory, read front to back; for tests and fuzzing.
class MemoryByteSource : public IPCByteSource {
public:
    explicit MemoryByteSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int readExact(std::vector<std::uint8_t>& buffer, int count) override;
    std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

enum class IPCReadStatus {
    ok,
    readFailed,   // the source failed or ended before the message was complete
    unknownCode,  // the code is not one the reader knows; the stream cannot go on
};

// One message as read: its code and its payload bytes.
struct IPCFrame {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> payload;
};

struct IPCReadResult {
    IPCReadStatus status = IPCReadStatus::readFailed;
    // The code is filled as soon as it was read (also for unknownCode and for
    // a payload that could not be read); the payload only when status is ok.
    IPCFrame frame;
    bool codeRead = false;
};

// Reads one request of the controlling side (codes 1 to 18).
IPCReadResult readRequest(IPCByteSource& source);

// Reads one message of the viewer (codes 50 to 58).
IPCReadResult readViewerMessage(IPCByteSource& source);

// One human-readable line for a frame, e.g. "56 update-controls remoteFits=0
// ... colour=8" or "1 connect 127.0.0.1:5900". The payload is expected to
// have its code's size; other sizes are shown as hex bytes.
std::string describeFrame(const IPCFrame& frame);

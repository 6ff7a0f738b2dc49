// Records the update stream of a real RFB 3.3-3.8 server on the loopback
// interface, for one set of encodings, and the framebuffer the server shows
// at the end (fetched over a second connection as one Raw update).
//
//   op_rfbcapture <port> <encodings, comma-separated> <quality or -1> <seconds> <output.cap.gz> [bits]
//
// The client asks for pixels in one of the viewer's layouts, little-endian:
// by default (bits 32) 32-bit pixels with red at shift 0, green at 8 and
// blue at 16; bits 16 gives 5-5-5 in 16 bits (red at 0, green at 5, blue at
// 10), bits 8 gives 3-3-2 in one byte (red at 0, green at 3, blue at 6). The
// reference frame comes in the same layout. It requests updates every
// 50 ms while the desktop moves (for <seconds>, or until the process gets
// SIGUSR1), then every 200 ms for two more seconds, and stops once the server
// has been quiet for 1.5 s.

#include "tools/capture/CaptureFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stillSignalled = 0;
extern "C" void onStill(int) { stillSignalled = 1; }

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The client's pixel format (RFC 6143 layout, big-endian maxima), set once
// from the command line.
std::uint8_t clientFormat[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0};

bool chooseFormat(int bits) {
    static const std::uint8_t formats[3][16] = {
        {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0},
        {16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 0, 5, 10, 0, 0, 0},
        {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0},
    };
    const int index = bits == 32 ? 0 : bits == 16 ? 1 : bits == 8 ? 2 : -1;
    if (index < 0) return false;
    std::memcpy(clientFormat, formats[index], 16);
    return true;
}

std::size_t pixelBytes() { return clientFormat[0] / 8u; }

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    void read(void* destination, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(destination);
        while (n > 0) {
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) throw std::runtime_error("server closed the connection");
            p += got;
            n -= std::size_t(got);
        }
    }
    std::uint32_t readU32() {
        std::uint8_t b[4];
        read(b, 4);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    }
    void write(const Bytes& bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            throw std::runtime_error("send failed");
    }
    // Appends whatever arrives within timeoutMs; false when nothing came.
    bool readAvailable(Bytes& out, int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        std::uint8_t buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) throw std::runtime_error("server closed the connection");
        out.insert(out.end(), buffer, buffer + got);
        return true;
    }

private:
    int fd_ = -1;
};

void putU16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void putU32(Bytes& b, std::uint32_t v) {
    putU16(b, v >> 16);
    putU16(b, v & 0xFFFF);
}

struct ServerInit {
    int width = 0, height = 0;
};

// Version, security None, ClientInit (shared), ServerInit; then the client's
// pixel format and encodings.
ServerInit handshake(Connection& c, const std::vector<std::int32_t>& encodings) {
    char version[13] = {};
    c.read(version, 12);
    const int minor = std::atoi(version + 8);
    c.write(Bytes(reinterpret_cast<const std::uint8_t*>(minor >= 8 ? "RFB 003.008\n" : "RFB 003.003\n"),
                  reinterpret_cast<const std::uint8_t*>(minor >= 8 ? "RFB 003.008\n" : "RFB 003.003\n") + 12));
    if (minor >= 7) {
        std::uint8_t count;
        c.read(&count, 1);
        if (count == 0) throw std::runtime_error("server refused the connection");
        Bytes types(count);
        c.read(types.data(), count);
        bool none = false;
        for (auto t : types) none = none || t == 1;
        if (!none) throw std::runtime_error("server does not offer security type None");
        c.write({1});
        if (c.readU32() != 0) throw std::runtime_error("security handshake failed");
    } else if (c.readU32() != 1) {
        throw std::runtime_error("server does not use security type None");
    }
    c.write({1});  // shared
    std::uint8_t init[24];
    c.read(init, sizeof init);
    ServerInit s;
    s.width = (init[0] << 8) | init[1];
    s.height = (init[2] << 8) | init[3];
    const std::uint32_t nameLength = (std::uint32_t(init[20]) << 24) | (init[21] << 16) | (init[22] << 8) | init[23];
    if (nameLength > 4096) throw std::runtime_error("desktop name too long");
    Bytes name(nameLength);
    c.read(name.data(), nameLength);

    Bytes message = {0, 0, 0, 0};
    message.insert(message.end(), clientFormat, clientFormat + 16);
    message.push_back(2);
    message.push_back(0);
    putU16(message, std::uint32_t(encodings.size()));
    for (std::int32_t e : encodings) putU32(message, std::uint32_t(e));
    c.write(message);
    return s;
}

Bytes updateRequest(bool incremental, int w, int h) {
    Bytes b = {3, std::uint8_t(incremental ? 1 : 0)};
    putU16(b, 0);
    putU16(b, 0);
    putU16(b, std::uint32_t(w));
    putU16(b, std::uint32_t(h));
    return b;
}

// One non-incremental Raw update of the whole screen, as reference pixels.
Bytes referenceFrame(int port) {
    Connection c(port);
    const ServerInit s = handshake(c, {0});
    c.write(updateRequest(false, s.width, s.height));
    const std::size_t bytes = pixelBytes();
    Bytes frame(std::size_t(s.width) * std::size_t(s.height) * bytes);
    for (;;) {
        std::uint8_t type;
        c.read(&type, 1);
        if (type == 2) continue;  // bell
        if (type == 3) {
            std::uint8_t pad[3];
            c.read(pad, 3);
            Bytes text(c.readU32());
            c.read(text.data(), text.size());
            continue;
        }
        if (type != 0) throw std::runtime_error("unexpected message " + std::to_string(type));
        std::uint8_t header[3];
        c.read(header, 3);
        const int count = (header[1] << 8) | header[2];
        for (int i = 0; i < count; ++i) {
            std::uint8_t r[12];
            c.read(r, 12);
            const int x = (r[0] << 8) | r[1], y = (r[2] << 8) | r[3], w = (r[4] << 8) | r[5], h = (r[6] << 8) | r[7];
            const std::int32_t encoding = std::int32_t((std::uint32_t(r[8]) << 24) | (r[9] << 16) | (r[10] << 8) | r[11]);
            if (encoding == -224) break;
            if (encoding != 0 || x + w > s.width || y + h > s.height) throw std::runtime_error("unexpected rectangle");
            for (int row = 0; row < h; ++row)
                c.read(frame.data() + (std::size_t(y + row) * std::size_t(s.width) + std::size_t(x)) * bytes,
                       std::size_t(w) * bytes);
        }
        return frame;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 6 && argc != 7) || (argc == 7 && !chooseFormat(std::atoi(argv[6])))) {
        std::fprintf(stderr, "usage: %s <port> <encodings> <quality or -1> <seconds> <output.cap.gz> [32|16|8]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGUSR1, onStill);
    try {
        const int port = std::atoi(argv[1]);
        std::vector<std::int32_t> encodings;
        std::stringstream list(argv[2]);
        for (std::string item; std::getline(list, item, ',');) encodings.push_back(std::int32_t(std::stol(item)));
        const int quality = std::atoi(argv[3]);
        if (quality >= 0) encodings.push_back(-32 + quality);
        encodings.push_back(-224);  // LastRect
        const double seconds = std::atof(argv[4]);

        Connection c(port);
        const ServerInit s = handshake(c, encodings);
        CaptureFile capture;
        capture.width = s.width;
        capture.height = s.height;
        std::memcpy(capture.pixelFormat, clientFormat, 16);
        capture.qualityLevel = quality >= 0 ? quality : 255;

        c.write(updateRequest(false, s.width, s.height));
        const auto start = Clock::now();
        auto lastRequest = start;
        // The desktop moves for the given time, or until SIGUSR1 says it is
        // still (a server busy encoding large updates slows the desktop
        // down, so the time is only a bound then). Requests go on for two
        // more seconds: longer would record a lossy encoding's slow trickle
        // of lossless refreshes rather than the desktop's updates.
        auto settled = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto lastData = Clock::now();
        bool stillSeen = false;
        for (;;) {
            const auto now = Clock::now();
            if (stillSignalled && !stillSeen) {
                stillSeen = true;
                settled = std::min(settled, now);
            }
            const auto interval = now < settled ? std::chrono::milliseconds(50) : std::chrono::milliseconds(200);
            const bool asking = now < settled + std::chrono::seconds(2);
            if (asking && now - lastRequest >= interval) {
                c.write(updateRequest(true, s.width, s.height));
                lastRequest = now;
            }
            if (c.readAvailable(capture.stream, 20))
                lastData = Clock::now();
            else if (!asking && Clock::now() - lastData > std::chrono::milliseconds(1500))
                break;
        }
        capture.reference = referenceFrame(port);
        if (!writeCaptureFile(argv[5], capture)) throw std::runtime_error("cannot write the capture file");
        std::printf("%s: %zu stream bytes, %dx%d\n", argv[5], capture.stream.size(), s.width, s.height);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture failed: %s\n", e.what());
        return 1;
    }
}

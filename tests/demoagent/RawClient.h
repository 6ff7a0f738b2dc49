#pragma once

// A plain TCP client for the agent's side of the protocol: bytes in, bytes
// out, every read bounded by a time-out (a failure throws).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class RawClient {
public:
    explicit RawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to the agent");
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::vector<std::uint8_t>& bytes) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            throw std::runtime_error("send failed");
    }
    void send(const std::string& text) { send(std::vector<std::uint8_t>(text.begin(), text.end())); }

    std::vector<std::uint8_t> read(std::size_t n, int timeoutMs = 5000) {
        std::vector<std::uint8_t> out(n);
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("timed out reading from the agent");
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) throw std::runtime_error("the agent closed the connection");
            got += std::size_t(r);
        }
        return out;
    }
    std::string readText(std::size_t n) {
        const auto b = read(n);
        return std::string(b.begin(), b.end());
    }
    std::uint8_t u8() { return read(1)[0]; }
    std::uint16_t u16() {
        const auto b = read(2);
        return std::uint16_t(b[0] << 8 | b[1]);
    }
    std::uint32_t u32() {
        const auto b = read(4);
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    }
    // True when the agent has closed its side (nothing more arrives).
    bool closedByPeer(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK) == 0;
    }

private:
    int fd = -1;
};

// Client messages, big-endian.
inline void put16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// 32 bits per pixel, little-endian, red at 16, green at 8, blue at 0.
inline std::vector<std::uint8_t> setPixelFormat32() {
    return {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
}
inline std::vector<std::uint8_t> setEncodings(const std::vector<std::int32_t>& list) {
    std::vector<std::uint8_t> b{2, 0};
    put16(b, unsigned(list.size()));
    for (std::int32_t e : list) put32(b, std::uint32_t(e));
    return b;
}
inline std::vector<std::uint8_t> updateRequest(bool incremental, int w, int h) {
    std::vector<std::uint8_t> b{3, std::uint8_t(incremental ? 1 : 0)};
    put16(b, 0);
    put16(b, 0);
    put16(b, unsigned(w));
    put16(b, unsigned(h));
    return b;
}
// The private frame: type 145, value 0, code least significant byte first,
// big-endian payload length.
inline std::vector<std::uint8_t> privateMessage(std::uint16_t code, const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> b{145, 0, std::uint8_t(code), std::uint8_t(code >> 8)};
    put32(b, std::uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

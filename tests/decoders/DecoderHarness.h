#pragma once

// A real client reading rectangles from one end of a socketpair while the
// test writes encoded bytes into the other.

#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "rfb/decoders/Decoders.h"
#include "rfb/decoders/Inflater.h"
#include "tools/encoders/Encoders.h"
#include "tools/picturecheck/WindowPictureCheck.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace decodertest {

struct Format {
    const char* name;
    int sampleBits;
    int pixelBytes;
};

inline const Format allFormats[] = {
    {"rgb888", 8, 4},
    {"rgb555", 5, 2},
    {"bgr233", 8, 1},
    {"rgb222", 2, 1},
};

// The inflaters built in: zlib, and ISA-L where the build found it.
inline std::vector<InflaterKind> availableInflaters() {
    std::vector<InflaterKind> kinds;
    for (InflaterKind kind : {InflaterKind::Zlib, InflaterKind::Isal})
        if (inflaterAvailable(kind)) kinds.push_back(kind);
    return kinds;
}

// The cases of a parametrised test paired with inflaters: the cases that
// inflate once with each built-in inflater, the others once with the default.
template <typename Case, typename Inflates>
std::vector<std::pair<Case, InflaterKind>> withInflaters(const std::vector<Case>& cases, Inflates inflates) {
    std::vector<std::pair<Case, InflaterKind>> out;
    for (const Case& c : cases) {
        if (!inflates(c)) {
            out.emplace_back(c, defaultInflaterKind());
            continue;
        }
        for (InflaterKind kind : availableInflaters()) out.emplace_back(c, kind);
    }
    return out;
}

// The test name of such a pair: the case's name, and the inflater's where
// the case inflates.
template <typename Case, typename Inflates>
std::string nameWithInflater(const std::string& name, const std::pair<Case, InflaterKind>& p, Inflates inflates) {
    return inflates(p.first) ? name + "_" + inflaterName(p.second) : name;
}

// Names the instances of a test parametrised by the inflater alone.
inline std::string inflaterParamName(const ::testing::TestParamInfo<InflaterKind>& info) {
    return inflaterName(info.param);
}

inline encoders::PixelLayout layoutOf(const PixelFormat& f) {
    encoders::PixelLayout l;
    l.bitsPerPixel = f.bitsPerPixel;
    l.depth = f.depth;
    l.redMax = f.redMax;
    l.greenMax = f.greenMax;
    l.blueMax = f.blueMax;
    l.redShift = f.redShift;
    l.greenShift = f.greenShift;
    l.blueShift = f.blueShift;
    return l;
}

class Session {
public:
    Session(const Format& format, int width, int height, InflaterKind inflater = defaultInflaterKind()) {
        client_ = createClient(format.sampleBits, format.pixelBytes);
        if (!client_) throw std::runtime_error("createClient failed");
        if (!selectInflater(client_, inflater)) {
            destroyClient(client_);
            throw std::runtime_error("inflater not built in");
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
        client_->socket = fds[0];
        peer_ = fds[1];
        client_->width = width;
        client_->height = height;
        if (!allocateFrameBuffer(client_)) throw std::runtime_error("framebuffer allocation failed");
        client_->extension = &extension_;
    }
    ~Session() {
        if (writer_.joinable()) writer_.join();
        pictureCheck_.reset();
        if (peer_ >= 0) ::close(peer_);
        destroyClient(client_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    RfbClient* client() { return client_; }
    SessionEnd sessionEnd() { return sessionEndOf(client_); }
    ExtensionSettings& extension() { return extension_; }
    encoders::PixelLayout layout() const { return layoutOf(client_->pixelFormat); }
    int bytesPerPixel() const { return client_->pixelFormat.bitsPerPixel / 8; }

    // From now on the window's picture is kept as the window keeps it (the
    // decoders report to it what they write) and compared with the
    // framebuffer after every rectangle decoded with decode().
    void checkWindowPicture() { pictureCheck_ = std::make_unique<WindowPictureCheck>(client_); }
    // The first rectangle after which the picture differed; nothing while
    // every one matched.
    std::optional<std::string> windowPictureMismatch() const {
        return pictureCheck_ ? pictureCheck_->firstMismatch() : std::nullopt;
    }

    // Writes the bytes from another thread (they may exceed the socket
    // buffer) and decodes one rectangle.
    DecodeResult decode(std::int32_t encoding, int x, int y, int w, int h, const encoders::Bytes& bytes) {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, bytes] { writeAll(bytes); });
        const DecodeResult result = decodeRectangle(client_, encoding, x, y, w, h);
        writer_.join();
        if (pictureCheck_) pictureCheck_->endUpdate();
        return result;
    }

    bool cursor(std::int32_t encoding, int xhot, int yhot, int w, int h, const encoders::Bytes& bytes) {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, bytes] { writeAll(bytes); });
        const bool ok = decodeCursorShape(client_, encoding, xhot, yhot, w, h);
        writer_.join();
        return ok;
    }

    // Like decode, but the peer stops sending after the bytes, so that a
    // decoder wanting more fails instead of waiting.
    DecodeResult decodeThenClose(std::int32_t encoding, int x, int y, int w, int h, const encoders::Bytes& bytes) {
        writeAll(bytes);
        ::shutdown(peer_, SHUT_WR);
        const DecodeResult result = decodeRectangle(client_, encoding, x, y, w, h);
        if (pictureCheck_) pictureCheck_->endUpdate();
        return result;
    }

    bool cursorThenClose(std::int32_t encoding, int xhot, int yhot, int w, int h, const encoders::Bytes& bytes) {
        writeAll(bytes);
        ::shutdown(peer_, SHUT_WR);
        return decodeCursorShape(client_, encoding, xhot, yhot, w, h);
    }

    void closePeer() { ::shutdown(peer_, SHUT_WR); }

    // Streams the bytes from another thread and closes the peer after them.
    void feed(const encoders::Bytes& bytes) {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, bytes] {
            writeAll(bytes);
            ::shutdown(peer_, SHUT_WR);
        });
    }

    // True when the peer has closed and every byte was consumed.
    bool atEnd() {
        if (client_->buffered != 0) return false;
        std::uint8_t byte;
        return ::recv(client_->socket, &byte, 1, MSG_PEEK) == 0;
    }

    // Bytes still unread by the client, for checking that a rectangle was
    // consumed exactly.
    std::size_t unread() const { return client_->buffered; }

    std::uint32_t pixel(int x, int y) const {
        const int bpp = client_->allocatedBytesPerPixel;
        std::uint32_t v = 0;
        std::memcpy(&v, client_->pixels + (static_cast<std::size_t>(y) * client_->allocatedWidth + x) * bpp,
                    static_cast<std::size_t>(bpp));
        return v;
    }

    // The first pixel of r that differs from the image, or -1.
    long firstDifference(const encoders::Image& image, const encoders::Rect& r) const {
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                if (pixel(x, y) != image.pixel(x, y)) return static_cast<long>(y) * client_->allocatedWidth + x;
        return -1;
    }

private:
    void writeAll(const encoders::Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    RfbClient* client_ = nullptr;
    int peer_ = -1;
    ExtensionSettings extension_;
    std::thread writer_;
    std::unique_ptr<WindowPictureCheck> pictureCheck_;
};

// An in-memory update cache entry: the capture sink stores packets, the cache
// source hands them back in order.
struct PacketStore {
    std::vector<encoders::Bytes> packets;
    std::size_t next = 0;
    bool oversizedRequest = false;

    static void sink(void* user, const std::uint8_t* bytes, std::size_t length) {
        static_cast<PacketStore*>(user)->packets.emplace_back(bytes, bytes + length);
    }
    static int source(void* user, std::uint8_t* destination, std::size_t length) {
        auto* store = static_cast<PacketStore*>(user);
        if (store->next >= store->packets.size()) return -1;
        const encoders::Bytes& packet = store->packets[store->next++];
        if (packet.size() > length) {
            store->oversizedRequest = true;
            return -1;
        }
        if (!packet.empty()) std::memcpy(destination, packet.data(), packet.size());
        return static_cast<int>(packet.size());
    }

    void captureInto(ExtensionSettings& extension) {
        extension.capturing = true;
        extension.captureSink = sink;
        extension.captureUser = this;
    }
    void replayInto(ExtensionSettings& extension) {
        extension.capturing = false;
        extension.replaying = true;
        extension.cacheSource = source;
        extension.cacheUser = this;
    }
};

}  // namespace decodertest

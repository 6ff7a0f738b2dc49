/*
 * Follows a viewer's client messages through a byte stream that may be cut at arbitrary points
 * between calls, and builds the stream to send on. filter() collects a message's first bytes in
 * header until clientMessageLength can tell its size, decides what happens to it, then passes or
 * skips the rest by counting down bodyLeft. That state lives in the object, so one filter serves
 * one connection and must see its bytes in order. parseEncodingNames turns a user's text into the
 * kind of list that appendChosenEncodings puts in place of the viewer's.
 */
#include "tools/gateway/ViewerMessageFilter.h"

#include "tools/controller/ClientMessageFramer.h"

#include <algorithm>

namespace {

constexpr std::uint8_t setPixelFormat = 0;
constexpr std::uint8_t setEncodings = 2;
constexpr std::int32_t qualityLevel0 = -32;  // to -23
constexpr std::size_t pixelFormatMessage = 20;

PixelFormat parsePixelFormat(const std::uint8_t* m) {
    PixelFormat f;
    f.bitsPerPixel = m[4];
    f.depth = m[5];
    f.bigEndian = m[6];
    f.trueColour = m[7];
    f.redMax = static_cast<std::uint16_t>(m[8] << 8 | m[9]);
    f.greenMax = static_cast<std::uint16_t>(m[10] << 8 | m[11]);
    f.blueMax = static_cast<std::uint16_t>(m[12] << 8 | m[13]);
    f.redShift = m[14];
    f.greenShift = m[15];
    f.blueShift = m[16];
    return f;
}

}  // namespace

// Runs only once header holds the whole SetEncodings, whose entries start at byte 4 after type,
// padding and a two-byte count. Numbers 0 to 65535 count as real encodings and give way to the
// chosen ones; the others keep their order behind them. With {7} chosen and JPEG quality not kept,
// a viewer's 16, -26, -239 becomes 7, -239, and the count is written as 2.
void ViewerMessageFilter::appendChosenEncodings(std::vector<std::uint8_t>& out) const {
    std::vector<std::int32_t> list = chosenEncodings;
    for (std::size_t at = 4; at + 4 <= header.size(); at += 4) {
        const auto e = static_cast<std::int32_t>(std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
                                                 std::uint32_t{header[at + 2]} << 8 | header[at + 3]);
        const bool real = e >= 0 && e < 0x10000;
        const bool jpeg = e >= qualityLevel0 && e < qualityLevel0 + 10;
        if (!real && (keepJpegQuality || !jpeg)) list.push_back(e);
    }
    out.insert(out.end(),
               {setEncodings, 0, static_cast<std::uint8_t>(list.size() >> 8), static_cast<std::uint8_t>(list.size())});
    for (const std::int32_t e : list) {
        const auto u = static_cast<std::uint32_t>(e);
        out.insert(out.end(), {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
    }
}

bool ViewerMessageFilter::filter(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out,
                                 const Handlers& handlers) {
    if (lost) return false;
    while (n > 0) {
        if (bodyLeft > 0) {
            // The minimum is taken in the wider type, so a long body is not cut down to size_t
            // before the comparison.
            const auto taken = static_cast<std::size_t>(std::min<unsigned long long>(bodyLeft, n));
            if (forwarding) out.insert(out.end(), bytes, bytes + taken);
            bodyLeft -= taken;
            bytes += taken;
            n -= taken;
            continue;
        }
        // One byte at a time, so that header never takes in bytes of the body or of the next
        // message. A length of 0 below means that more bytes are needed to tell.
        header.push_back(*bytes++);
        --n;
        const long long length = clientMessageLength(header.data(), header.size());
        if (length < 0) {
            lost = true;
            why = "the viewer sent client message type " + std::to_string(header[0]) + ", whose length is not known";
            return false;
        }
        if (length == 0) continue;
        // A SetPixelFormat is gathered whole to tell its format, and so is a
        // SetEncodings that is to be rewritten.
        if (header[0] == setPixelFormat && header.size() < pixelFormatMessage) continue;
        if (header[0] == setEncodings && !chosenEncodings.empty()) {
            if (header.size() < static_cast<std::size_t>(length)) continue;
            appendChosenEncodings(out);
            header.clear();
            continue;
        }
        // Kept in a member because the body may arrive in later calls, long after header has been
        // cleared.
        forwarding = !isPrivate(header[0]);
        if (forwarding) {
            out.insert(out.end(), header.begin(), header.end());
            if (header[0] == setPixelFormat && handlers.pixelFormat)
                handlers.pixelFormat(parsePixelFormat(header.data()));
        } else if (handlers.dropped) {
            handlers.dropped(header[0]);
        }
        bodyLeft = static_cast<unsigned long long>(length) - header.size();
        header.clear();
    }
    return true;
}

std::optional<std::vector<std::int32_t>> parseEncodingNames(const std::string& list, bool& jpeg, std::string& error) {
    static const std::pair<const char*, std::int32_t> names[] = {
        {"raw", 0},  {"copyrect", 1}, {"rre", 2},   {"corre", 4}, {"hextile", 5},
        {"zlib", 6}, {"tight", 7},    {"ultra", 9}, {"zrle", 16}, {"zywrle", 17}};
    std::vector<std::int32_t> encodings;
    jpeg = false;
    std::size_t start = 0;
    // The <= lets a trailing comma yield one last empty name, so "zrle," is rejected as unknown.
    // For "zrle,jpeg" the second round ends at 9, start becomes 10 and the loop stops.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        start = comma + 1;
        if (name == "jpeg") {
            jpeg = true;
            continue;
        }
        const auto known =
            std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return name == n.first; });
        if (known == std::end(names)) {
            error = "unknown encoding \"" + name + "\"";
            return std::nullopt;
        }
        encodings.push_back(known->second);
    }
    // Reached with an empty list when jpeg was the only name given, since it sets a flag and adds
    // no number.
    if (encodings.empty()) {
        error = "no encoding named";
        return std::nullopt;
    }
    return encodings;
}

#include "tools/controller/RecordingWriter.h"

#include "core/ViewerParameters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t maxRecordPayload = 0xFFFF;

std::string headerText(const RecordingWriter::Settings& s, std::int64_t startSeconds) {
    // '#' separates the fields: none may contain one.
    std::string contact = s.contact;
    std::replace(contact.begin(), contact.end(), '#', ' ');
    if (contact.empty()) contact = "-";  // an empty field would vanish on reading
    return "3#" + std::to_string(startSeconds) + "#" + std::to_string(s.color) + "#" + std::to_string(s.cache) + "#" +
           contact;
}

}  // namespace

bool RecordingWriter::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Ends the recording after a failed write: what was written of the last
// record goes, the file closes.
void RecordingWriter::fail(const std::string& what) {
    failureText = what + " " + path + ": " + std::strerror(errno);
    if (fd < 0) return;
    if (::ftruncate(fd, written) != 0) {
        // The file keeps a partial last record; readers stop before it.
    }
    ::close(fd);
    fd = -1;
}

bool RecordingWriter::open(const std::string& file, const Settings& settings, Clock::time_point start,
                           bool overwrite) {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    path = file;
    failureText.clear();
    written = 0;
    // A new file first; an existing one only when asked, and never through
    // a link.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST && overwrite) fd = ::open(file.c_str(), flags | O_TRUNC);
    if (fd < 0) {
        failureText = errno == EEXIST ? "will not replace the existing file " + file + " (--overwrite replaces it)"
                                      : "cannot create " + file + ": " + std::strerror(errno);
        return false;
    }
    // A replaced file keeps no wider access than a new one.
    struct stat info {};
    if (!created && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, 0600);

    steadyStart = start;
    wallStart = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - start);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wallStart.time_since_epoch()).count();
    std::string text = headerText(settings, seconds);
    if (text.size() > 0xFFFF) text.resize(0xFFFF);
    const char prefix[3] = {static_cast<char>(0xFF), static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
    if (!writeAll(prefix, 3) || !writeAll(text.data(), text.size())) {
        fail("cannot write the header of");
        if (created) ::unlink(file.c_str());  // half a header is no recording
        return false;
    }
    written = static_cast<std::int64_t>(3 + text.size());
    return true;
}

bool RecordingWriter::write(const std::vector<std::uint8_t>& bytes, Clock::time_point when) {
    std::lock_guard lock(mutex);
    if (fd < 0) return false;
    const auto wall = wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(when - steadyStart);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    char time[32];
    std::snprintf(time, sizeof time, "%010lld%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(maxRecordPayload, bytes.size() - done);
        char preamble[15];
        std::memcpy(preamble, time, 13);
        preamble[13] = static_cast<char>(n >> 8);
        preamble[14] = static_cast<char>(n);
        if (!writeAll(preamble, sizeof preamble) || !writeAll(reinterpret_cast<const char*>(bytes.data() + done), n)) {
            fail("cannot write to");
            return false;
        }
        written += static_cast<std::int64_t>(15 + n);
        done += n;
    }
    return true;
}

void RecordingWriter::close() {
    std::lock_guard lock(mutex);
    if (fd >= 0 && ::close(fd) != 0 && failureText.empty())
        failureText = "cannot close " + path + ": " + std::strerror(errno);
    fd = -1;
}

bool RecordingWriter::isOpen() const {
    std::lock_guard lock(mutex);
    return fd >= 0;
}

std::string RecordingWriter::failure() const {
    std::lock_guard lock(mutex);
    return failureText;
}

std::optional<int> colourSettingFor(const PixelFormat& f) {
    for (int colour : {100, 16, 8, 4}) {
        const PixelLayout layout = pixelLayoutFor(static_cast<std::uint16_t>(colour));
        const PixelFormat c = pixelFormatFor(layout.bitsPerSample, layout.bytesPerPixel);
        if (c.bitsPerPixel == f.bitsPerPixel && c.depth == f.depth && c.bigEndian == f.bigEndian &&
            c.trueColour == f.trueColour && c.redMax == f.redMax && c.greenMax == f.greenMax &&
            c.blueMax == f.blueMax && c.redShift == f.redShift && c.greenShift == f.greenShift &&
            c.blueShift == f.blueShift)
            return colour;
    }
    return std::nullopt;
}

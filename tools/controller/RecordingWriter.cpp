#include "tools/controller/RecordingWriter.h"

#include <algorithm>
#include <cstdio>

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

bool RecordingWriter::open(const std::string& path, const Settings& settings, Clock::time_point start) {
    std::lock_guard lock(mutex);
    if (out.is_open()) out.close();
    out.open(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    std::string text = headerText(settings, seconds);
    if (text.size() > 0xFFFF) text.resize(0xFFFF);
    const char prefix[3] = {static_cast<char>(0xFF), static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
    out.write(prefix, 3);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
}

bool RecordingWriter::write(const std::vector<std::uint8_t>& bytes, Clock::time_point when) {
    std::lock_guard lock(mutex);
    if (!out.is_open()) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    char time[32];
    std::snprintf(time, sizeof time, "%010lld%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(maxRecordPayload, bytes.size() - done);
        out.write(time, 13);
        const char length[2] = {static_cast<char>(n >> 8), static_cast<char>(n)};
        out.write(length, 2);
        out.write(reinterpret_cast<const char*>(bytes.data() + done), static_cast<std::streamsize>(n));
        done += n;
    }
    out.flush();
    return static_cast<bool>(out);
}

void RecordingWriter::close() {
    std::lock_guard lock(mutex);
    if (out.is_open()) out.close();
}

bool RecordingWriter::isOpen() const {
    std::lock_guard lock(mutex);
    return out.is_open();
}

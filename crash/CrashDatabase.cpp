/*
 * Keeps crash reports as plain files whose folder and name carry their state, with no index beside
 * them. A report's dump is staged, gets its metadata, and becomes visible when it is renamed into
 * pending/; a second rename moves it to completed/, where older reports are pruned. Listing
 * rebuilds the reports from the files on disk, so the object holds just the root path and sees
 * what other processes did since the last call. Settings and metadata share one key=value format
 * and one write-then-rename routine, and a settings change also takes a lock. The rest relies on
 * open() having made and checked the folders.
 */
#include "crash/CrashDatabase.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace crash {

namespace {

constexpr const char* settingsFile = "settings";
// A file of its own because the settings file is replaced by rename: a lock on that one would stay
// with the old file while the next process locks the new one.
constexpr const char* lockFile = "settings.lock";
constexpr const char* newDir = "new";
constexpr const char* pendingDir = "pending";
constexpr const char* completedDir = "completed";
// Keeps annotation names apart from the report's own keys: an annotation called "created" is
// stored as "annotation.created" and cannot overwrite the creation time.
constexpr const char* annotationPrefix = "annotation.";

// Holds an exclusive lock on the database's lock file while settings are
// read and rewritten, so two processes never lose each other's change.
class SettingsLock {
public:
    // Never through a link planted in the folder's place.
    explicit SettingsLock(const fs::path& file)
        : fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        // Blocks until the current holder lets go. A failed lock leaves fd at -1, the same as a
        // failed open, so held() covers both.
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SettingsLock() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
    // A copy would close the same descriptor twice and release the lock early.
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd;
};

// A single write may take just part of the data, so the loop continues from where the last one
// stopped. False leaves a partial file for the caller to remove.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted by a signal before anything was written: the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a file next to its final name and renames it into place, so readers
// see either the old file or the whole new one. The temporary file gets a
// name no one can guess and is created new (never an existing file or link).
bool writeFileAtomically(const fs::path& file, const char* data, std::size_t size, bool durable) {
    // In the same folder as the final name, because rename cannot cross file systems. mkostemp
    // replaces the X's in this string, which is why the path is built from it afterwards.
    std::string name = file.string() + ".tmp.XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const fs::path temporary = name;
    // With durable set, the contents reach the disk before the rename makes them visible under the
    // final name.
    bool ok = writeAll(fd, data, size) && (!durable || ::fsync(fd) == 0);
    // close stands first so that the descriptor is released even when writing failed; its own
    // error counts too, since it can report a late write failure.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// Leaves out the fsync: readers still see whole files, but the newest text may be lost if the
// machine goes down.
bool writeTextAtomically(const fs::path& file, const std::string& text) {
    return writeFileAtomically(file, text.data(), text.size(), false);
}

// Values (and annotation names) may hold any byte; '%', '=' and line ends
// are written as %XX so that every entry stays one key=value line.
std::string escape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (c == '%' || c == '=' || c == '\n' || c == '\r') {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            // High half first: '=' is 0x3D and becomes "%3D".
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both digits must be present and valid, which the end pointer proves: "%3D" gives '=',
        // while "50%" and "%4g" are copied as they stand.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A missing or unreadable file gives an empty map, just like an empty one, so callers fall back to
// their defaults. When a key occurs twice, the later line wins.
std::map<std::string, std::string> readKeyValueFile(const fs::path& file) {
    std::map<std::string, std::string> entries;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain more of them; a key may not, hence the
        // escaping of annotation names.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        entries[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entries;
}

// The whole text must be a number in range: "12" is accepted, while "", "12x" and an overflowing
// value give the fallback.
template <typename Number>
Number toNumber(const std::string& text, Number fallback) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return (error == std::errc() && end == text.data() + text.size()) ? value : fallback;
}

// Four 32-bit draws give 32 hex digits. Ids are not checked against existing files; 128 random
// bits make a clash practically impossible.
std::string newReportId() {
    std::random_device random;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t bits = random();
        // Takes four bits at a time from the top, so 0x1234abcd adds "1234abcd".
        for (int shift = 28; shift >= 0; shift -= 4) id += hex[(bits >> shift) & 15];
    }
    return id;
}

// Creates the folder when missing and makes it private; an empty text when
// it can be used, else why not: a minidump holds the crashed process's
// memory, so a folder that is a link, belongs to someone else or stays open
// to others is not used.
std::string makePrivateFolder(const fs::path& dir) {
    // The error is not looked at, because the checks below judge the folder as it is now, whoever
    // made it.
    std::error_code error;
    fs::create_directories(dir, error);
    struct stat info {};
    // lstat looks at the name itself, so a link to a folder fails the folder test instead of
    // passing as its target.
    if (::lstat(dir.c_str(), &info) != 0) return dir.string() + " cannot be created";
    if (!S_ISDIR(info.st_mode)) return dir.string() + " is not a folder";
    if (info.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
    // The mask includes the setuid, setgid and sticky bits, so both 0755 and 02700 are reset to
    // 0700.
    if ((info.st_mode & 07777) != S_IRWXU && ::chmod(dir.c_str(), S_IRWXU) != 0)
        return dir.string() + " cannot be made private";
    // Looks again because some file systems accept chmod without changing the mode.
    if (::lstat(dir.c_str(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return dir.string() + " is open to other users";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir.string() + " cannot be written";
    return {};
}

}  // namespace

// The root comes first, so it is already private when the folders inside it are made. The first
// refusal ends the loop, and folders made up to then stay.
std::optional<CrashDatabase> CrashDatabase::open(const fs::path& folder, std::string* refusal) {
    for (const fs::path& dir : {folder, folder / newDir, folder / pendingDir, folder / completedDir})
        if (const std::string why = makePrivateFolder(dir); !why.empty()) {
            if (refusal) *refusal = why;
            return std::nullopt;
        }
    return CrashDatabase(folder);
}

// Needs no lock: the file is replaced by rename, so a read gets one complete version.
std::map<std::string, std::string> CrashDatabase::readSettings() const {
    return readKeyValueFile(root / settingsFile);
}

bool CrashDatabase::changeSetting(const std::string& key, const std::string& value) {
    SettingsLock lock(root / lockFile);
    if (!lock.held()) return false;
    // Read after the lock is taken; a copy read earlier could miss another process's change and
    // write the old value back.
    auto settings = readSettings();
    settings[key] = value;
    std::string text;
    // Nothing is escaped here, so keys and values must be free of line ends and keys of '='. The
    // fixed names and plain numbers passed in this file are.
    for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
    return writeTextAtomically(root / settingsFile, text);
}

bool CrashDatabase::uploadsEnabled() const {
    const auto settings = readSettings();
    const auto it = settings.find("uploads_enabled");
    // Uploads need an explicit "1"; a missing file, a missing key or another value means off.
    return it != settings.end() && it->second == "1";
}

bool CrashDatabase::setUploadsEnabled(bool enabled) { return changeSetting("uploads_enabled", enabled ? "1" : "0"); }

std::optional<std::time_t> CrashDatabase::lastUploadAttempt() const {
    const auto settings = readSettings();
    const auto it = settings.find("last_upload_attempt");
    if (it == settings.end()) return std::nullopt;
    // -1 stands for text that is not a number, so damaged and negative times both read as no
    // attempt yet.
    const auto when = toNumber<std::int64_t>(it->second, -1);
    if (when < 0) return std::nullopt;
    return static_cast<std::time_t>(when);
}

bool CrashDatabase::setLastUploadAttempt(std::time_t when) {
    return changeSetting("last_upload_attempt", std::to_string(static_cast<std::int64_t>(when)));
}

// Rewrites the complete metadata from the report, so the caller must pass one with its annotations
// filled in or they are lost.
bool CrashDatabase::writeMeta(const fs::path& file, const Report& report) const {
    std::ostringstream text;
    text << "created=" << static_cast<std::int64_t>(report.created) << "\n";
    text << "upload_attempts=" << report.uploadAttempts << "\n";
    if (!report.serverReportId.empty()) text << "server_report_id=" << escape(report.serverReportId) << "\n";
    for (const auto& [name, value] : report.annotations)
        text << annotationPrefix << escape(name) << "=" << escape(value) << "\n";
    return writeTextAtomically(file, text.str());
}

std::optional<CrashDatabase::Report> CrashDatabase::storeReport(const std::vector<std::uint8_t>& minidump,
                                                                const std::map<std::string, std::string>& annotations) {
    Report report;
    report.id = newReportId();
    report.annotations = annotations;
    report.created = std::time(nullptr);
    // reportsIn never looks into new/, so a dump that is still being written is not taken for a
    // report.
    const fs::path staged = root / newDir / (report.id + ".dmp");
    const fs::path pendingMeta = root / pendingDir / (report.id + ".meta");
    report.dumpFile = root / pendingDir / (report.id + ".dmp");
    // The meta file goes first: a report counts once its dump is in pending/.
    if (!writeFileAtomically(staged, reinterpret_cast<const char*>(minidump.data()), minidump.size(), true))
        return std::nullopt;
    if (!writeMeta(pendingMeta, report) || ::rename(staged.c_str(), report.dumpFile.c_str()) != 0) {
        ::unlink(staged.c_str());
        ::unlink(pendingMeta.c_str());
        // Both files are removed, whichever step failed, so no metadata stays behind without its
        // dump.
        return std::nullopt;
    }
    return report;
}

// A folder that cannot be opened gives an empty list.
std::vector<CrashDatabase::Report> CrashDatabase::reportsIn(const fs::path& dir) const {
    std::vector<Report> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const fs::path& file = entry.path();
        // The dump decides whether a report exists. Metadata and temporary files, which end in a
        // random suffix, are passed over.
        if (file.extension() != ".dmp") continue;
        Report report;
        report.id = file.stem().string();
        report.dumpFile = file;
        fs::path metaFile = file;
        metaFile.replace_extension(".meta");
        // Without readable metadata the report is still listed, with no annotations, zero attempts
        // and creation time 0, which sorts it first.
        for (const auto& [key, value] : readKeyValueFile(metaFile)) {
            if (key == "created")
                report.created = static_cast<std::time_t>(toNumber<std::int64_t>(value, 0));
            else if (key == "upload_attempts")
                report.uploadAttempts = toNumber<int>(value, 0);
            else if (key == "server_report_id")
                report.serverReportId = unescape(value);
            else if (key.rfind(annotationPrefix, 0) == 0)
                report.annotations[unescape(key.substr(std::string(annotationPrefix).size()))] = unescape(value);
        }
        reports.push_back(std::move(report));
    }
    // Oldest first; the id settles equal times, so the order does not depend on how the folder is
    // read.
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
        return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    return reports;
}

std::vector<CrashDatabase::Report> CrashDatabase::pendingReports() const { return reportsIn(root / pendingDir); }

std::vector<CrashDatabase::Report> CrashDatabase::completedReports() const { return reportsIn(root / completedDir); }

// The report must still be pending. The count goes up in memory even when writing it fails, and
// then false is returned.
bool CrashDatabase::recordUploadAttempt(Report& report) {
    ++report.uploadAttempts;
    return writeMeta(root / pendingDir / (report.id + ".meta"), report);
}

bool CrashDatabase::markCompleted(Report& report, const std::string& serverReportId) {
    report.serverReportId = serverReportId;
    const fs::path dump = root / completedDir / (report.id + ".dmp");
    // Written before the dump moves, so a dump that appears in completed/ already has its
    // metadata, the server's id included.
    if (!writeMeta(root / completedDir / (report.id + ".meta"), report)) return false;
    if (::rename(report.dumpFile.c_str(), dump.c_str()) != 0) return false;
    ::unlink((root / pendingDir / (report.id + ".meta")).c_str());
    report.dumpFile = dump;

    // Keep the most recently completed reports: the meta file of each was
    // written when it completed.
    std::vector<std::pair<fs::file_time_type, std::string>> completed;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / completedDir, error))
        if (entry.path().extension() == ".meta")
            completed.emplace_back(fs::last_write_time(entry.path(), error), entry.path().stem().string());
    // Newest first, by the time of the meta file and then by id.
    std::sort(completed.begin(), completed.end(), std::greater<>());
    // With 23 completed reports, indexes 20 to 22 are dropped. The report just completed is spared
    // even if equal file times sort it that far back. Removal errors do not change the result.
    for (std::size_t i = keptCompletedReports; i < completed.size(); ++i) {
        if (completed[i].second == report.id) continue;
        fs::remove(root / completedDir / (completed[i].second + ".dmp"), error);
        fs::remove(root / completedDir / (completed[i].second + ".meta"), error);
    }
    return true;
}

}  // namespace crash

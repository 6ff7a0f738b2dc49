/*
 * Prepares and starts crash capture for the viewer, and reads a program's version from its ELF
 * notes. Start-up turns environment or built-in settings into an upload address, picks a handler
 * program and a database folder from ordered candidates, opens the database, switches uploads on,
 * and then starts the client and waits for the handler. The database has to be ready before the
 * handler starts, since the handler is given its path. A bad upload host costs just the uploads,
 * while a refused database or a handler that does not start makes the result false.
 */
#include "crash/CrashReporter.h"

#include "crash/CrashBuildSettings.h"
#include "crash/CrashClient.h"
#include "crash/CrashDatabase.h"
#include "crash/VersionNote.h"
#include "logging/ProgramFolders.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iostream>
#include <map>
#include <unistd.h>
#include <vector>

namespace crash {

namespace {

// A variable that is set but empty still wins over the built-in value, so an empty host in the
// environment keeps reports local even in a build that has one.
std::string setting(const char* name, const char* builtIn) {
    if (const char* value = std::getenv(name)) return value;
    return builtIn;
}

// Checks the characters, not the structure; dotted IPv4 addresses pass here too. Slashes, '@' and
// spaces fail, so the setting cannot add other parts to the URL.
bool isHostName(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-';
    });
}

// The size test refuses "[]". Inside the brackets just the characters are checked, so "[::1]"
// passes and so would a malformed address made of the same ones.
bool isIpv6Literal(const std::string& host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// A short read sets the stream's fail state, so true means that the full size was read.
bool readAt(std::ifstream& file, std::uint64_t offset, void* buffer, std::size_t size) {
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return file.good();
}

// Copied with memcpy because the offset need not be aligned for a 32-bit read.
std::uint32_t loadU32(const std::vector<char>& bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Looks for the version note in one note segment's bytes.
std::optional<std::string> findVersionNote(const std::vector<char>& notes, std::size_t alignment) {
    // Rounds up to a multiple of the alignment: with 4, a size of 5 becomes 8 and 8 stays 8.
    const auto align = [alignment](std::size_t n) { return (n + alignment - 1) / alignment * alignment; };
    std::size_t pos = 0;
    while (notes.size() - pos >= 12) {
        // A note starts with three 32-bit words, the owner's size, the description's size and the
        // type, followed by the owner and the description. The sizes leave out the padding between
        // them.
        const std::uint32_t ownerSize = loadU32(notes, pos);
        const std::uint32_t descriptionSize = loadU32(notes, pos + 4);
        const std::uint32_t type = loadU32(notes, pos + 8);
        const std::size_t owner = pos + 12;
        if (ownerSize > notes.size() - owner) return std::nullopt;
        const std::size_t description = owner + align(ownerSize);
        if (description > notes.size() || descriptionSize > notes.size() - description) return std::nullopt;
        if (type == versionNoteType && ownerSize == sizeof versionNoteOwner && descriptionSize == 8 &&
            std::memcmp(notes.data() + owner, versionNoteOwner, ownerSize) == 0) {
            const std::uint32_t most = loadU32(notes, description);
            const std::uint32_t least = loadU32(notes, description + 4);
            return std::to_string(most >> 16) + "." + std::to_string(most & 0xffff) + "." +
                   std::to_string(least >> 16) + "." + std::to_string(least & 0xffff);
        }
        pos = description + align(descriptionSize);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> uploadUrlForHost(const std::string& hostSetting) {
    if (hostSetting.empty()) return std::nullopt;
    std::string host = hostSetting;
    std::string port = std::to_string(defaultUploadPort);
    const auto colon = hostSetting.rfind(':');
    const auto bracket = hostSetting.rfind(']');
    // A colon starts a port only after the closing bracket, if there is one. "[::1]" has its last
    // colon inside and keeps the default port; "[::1]:8080" is split into "[::1]" and "8080". A
    // bare "::1" is split into ":" and "1", and the host check then refuses it.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = hostSetting.substr(0, colon);
        port = hostSetting.substr(colon + 1);
        // At most five digits, so stoi cannot overflow; 99999 gets this far and fails the range
        // test. "host:" is refused for its empty port.
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) return std::nullopt;
    }
    if (!isHostName(host) && !isIpv6Literal(host)) return std::nullopt;
    return "https://" + host + ":" + port + "/";
}

std::vector<std::filesystem::path> handlerCandidates(const std::filesystem::path& programFolder) {
    const auto name = handlerProgram.filename();
    // lexically_normal works on the text alone: /usr/bin/../lib becomes /usr/lib without asking
    // the file system.
    return {handlerProgram, programFolder / name, (programFolder / ".." / "lib" / "opview" / name).lexically_normal()};
}

std::filesystem::path findHandler(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error code overload keeps an unreadable path from throwing; such a candidate is
        // passed over. The file type is tested as well because folders often carry the execute bit
        // too.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return candidates.empty() ? std::filesystem::path() : candidates.front();
}

std::vector<std::filesystem::path> databaseCandidates(const std::filesystem::path& cwd,
                                                      const std::filesystem::path& stateFolder,
                                                      const std::filesystem::path& tempFolder) {
    std::vector<std::filesystem::path> candidates{cwd / databaseFolder};
    if (!stateFolder.empty()) candidates.push_back(stateFolder / databaseFolder);
    // Directly in the temporary folder, named for the user: its sticky bit
    // keeps others from replacing it, and the database refuses a folder that
    // another user made there first.
    candidates.push_back(tempFolder / ("opview-crashpad-db-" + std::to_string(::geteuid())));
    return candidates;
}

// Walks the program headers and searches the note segments in order; the first version found wins.
// An unreadable file, another format or a missing note gives an empty string.
std::string fileVersionOf(const std::filesystem::path& program) {
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file || !readAt(file, 0, &header, sizeof header)) return {};
    // The structures used here fit 64-bit little-endian files. The entry size must match too,
    // because the loop steps through the table by sizeof segment.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!readAt(file, header.e_phoff + i * sizeof segment, &segment, sizeof segment)) return {};
        // The size comes from the file and decides the allocation below, so note segments above 1
        // MiB are skipped.
        if (segment.p_type != PT_NOTE || segment.p_filesz > (1u << 20)) continue;
        std::vector<char> notes(segment.p_filesz);
        if (!readAt(file, segment.p_offset, notes.data(), notes.size())) return {};
        if (auto version = findVersionNote(notes, segment.p_align == 8 ? 8 : 4)) return *version;
    }
    return {};
}

}  // namespace crash

std::string fileVersionString() {
    // The running program's own file, even when it has since been replaced
    // or removed on disk.
    return crash::fileVersionOf("/proc/self/exe");
}

bool startCrashReporter(int companyCode, const std::string& version) {
    using namespace crash;
    // An empty host is a valid choice and gives no message; the warning is for text that cannot be
    // turned into an address.
    const std::string host = setting(uploadHostSetting, OPVIEW_CRASH_UPLOAD_HOST_BUILT_IN);
    const auto uploadUrl = uploadUrlForHost(host);
    if (!host.empty() && !uploadUrl)
        std::cerr << "Crash reporting: " << uploadHostSetting
                  << " is not a host or host:port; crash reports stay local" << std::endl;

    namespace fs = std::filesystem;
    std::error_code unknown;
    const fs::path cwd = fs::current_path(unknown);
    fs::path tempFolder = fs::temp_directory_path(unknown);
    // The second call overwrites the first one's error, so this tests the temporary folder alone.
    // An unknown working directory leaves cwd empty, which makes its candidate a relative path.
    if (unknown) tempFolder = "/tmp";
    const std::string program = program_folders::programName();
    fs::path databasePath = program_folders::firstUsableFolder(
        databaseCandidates(cwd, program_folders::userStateFolder(program), tempFolder));
    if (databasePath.empty()) databasePath = databaseFolder;  // refused below, with the reason

    HandlerStartOptions options;
    options.handler = findHandler(handlerCandidates(program_folders::programFolder()));
    options.database = databasePath;
    options.metricsDir = databasePath;
    options.uploadUrl = uploadUrl.value_or("");
    options.annotations = {
        {"token", setting(tokenSetting, OPVIEW_CRASH_TOKEN_BUILT_IN)},
        {"format", "minidump"},
        {"companyCode", std::to_string(companyCode)},
        {"version", version},
        {"productName", "Viewer"},
    };
    options.arguments = {"--no-rate-limit"};
    options.restartable = true;
    // startHandler returns without waiting, and the one bounded wait is the call at the end of
    // this function.
    options.asynchronousStart = true;

    std::string refusal;
    // Creates and checks the folders here so that a refusal can be reported before a process is
    // started. The object holds just a path and may go away on return.
    auto database = CrashDatabase::open(options.database, &refusal);
    if (!database) {
        std::cerr << "Crash reporting: " << refusal << "; the viewer runs without crash capture" << std::endl;
        return false;
    }
    // Set even without an upload address; in that case the empty uploadUrl is what keeps reports
    // local.
    if (!database->setUploadsEnabled(true)) return false;
    CrashClient& client = CrashClient::instance();
    if (!client.startHandler(options)) return false;
    // False here means that no report of a running handler came in time. The client is not
    // stopped, so a slow handler may still come up.
    return client.waitForHandlerStart(CrashClient::handlerStartWait);
}

#include "logging/ProgramFolders.h"

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace program_folders {

namespace {

fs::path runningProgram() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program;
}

bool probeWritable(const fs::path& dir) {
    const fs::path probe = dir / "Test";
    {
        std::ofstream out(probe, std::ios_base::out | std::ios_base::trunc);
        out << '\n';
        out.close();
        if (out.fail() || out.bad()) return false;
    }
    std::error_code ignored;
    fs::remove(probe, ignored);
    return true;
}

}  // namespace

std::string programName() { return runningProgram().filename().string(); }

fs::path programFolder() { return runningProgram().parent_path(); }

fs::path userStateFolder(const std::string& program) {
    if (program.empty()) return {};
    // XDG base directories ignore relative paths in these variables.
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (stateHome && fs::path(stateHome).is_absolute()) return fs::path(stateHome) / program;
    const char* home = std::getenv("HOME");
    if (home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "state" / program;
    return {};
}

fs::path firstUsableFolder(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) {
            if (probeWritable(candidate)) return candidate;
            continue;
        }
        fs::create_directories(candidate, ec);
        if (!ec) return candidate;
    }
    return {};
}

}  // namespace program_folders

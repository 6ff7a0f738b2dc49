#pragma once

#include "logging/Logger.h"
#include "support/TempDir.h"

#include <fstream>
#include <sstream>
#include <string>

// Initialises logging into a temporary working directory and reads back what
// was written. One per test process (logging is initialised once).
class LogCapture {
public:
    LogCapture() : cwd(dir.path()) { initLogging("Quorvista"); }

    std::string text() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "Log")) {
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        }
        return all;
    }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
    const std::filesystem::path& path() const { return dir.path(); }

private:
    TempDir dir;
    ScopedWorkingDirectory cwd;
};

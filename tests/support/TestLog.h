#pragma once

#include "logging/Logger.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Logging for control-channel tests: initialised once per process in a
// private folder, and read back so that tests can look for the lines the
// code under test wrote.
inline void initTestLogging() {
    static TempDir dir;
    static const bool done = [] {
        ScopedWorkingDirectory cwd(dir.path());
        initLogging("controltest");
        return true;
    }();
    (void)done;
}

// Everything logged so far by this process.
inline std::string readTestLog() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logging_detail::logDirectory())) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Runs a program to completion with the given arguments in a working
// directory, capturing standard output and standard error.
struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDirectory);

// Everything the programs run in workingDirectory logged there (its Log
// folder), for a failed test to show.
std::string logsIn(const std::filesystem::path& workingDirectory);

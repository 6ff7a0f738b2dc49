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

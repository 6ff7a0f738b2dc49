// Feeds arbitrary argument vectors to opview's command-line parser: every
// input must either parse or end in a standard exception.
#include "viewer/CommandLine.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Arguments are separated by NUL bytes.
    std::vector<std::string> args{"opview"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    ViewerParameters params;
    try {
        parseCommandLine(static_cast<int>(argv.size()), argv.data(), params);
    } catch (const std::exception&) {
        // A refused command line is a normal outcome.
    }
    return 0;
}

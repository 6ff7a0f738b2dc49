#include "support/RunProgram.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDirectory) {
    const auto outFile = workingDirectory / ".stdout";
    const auto errFile = workingDirectory / ".stderr";
    ProgramResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workingDirectory.c_str()) != 0) _exit(127);
        if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr)) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(outFile);
    result.err = slurp(errFile);
    return result;
}

std::string logsIn(const std::filesystem::path& workingDirectory) {
    std::string all;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(workingDirectory / "Log", ignored))
        all += "--- " + entry.path().filename().string() + "\n" + slurp(entry.path());
    return all;
}

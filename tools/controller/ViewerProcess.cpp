#include "tools/controller/ViewerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

ViewerProcess::ViewerProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A program path with a slash is used as it is; a bare name is looked up in PATH.
    const int error = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        child = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
}

ViewerProcess::~ViewerProcess() {
    if (child > 0 && !poll()) terminate(std::chrono::milliseconds(2000));
}

std::optional<int> ViewerProcess::poll() {
    if (exitCode || child <= 0) return exitCode;
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (done < 0 && errno != EINTR) {
        exitCode = 127;  // cannot be reaped: treat as gone
    }
    return exitCode;
}

std::optional<int> ViewerProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitCode;
}

int ViewerProcess::terminate(std::chrono::milliseconds grace) {
    if (poll()) return *exitCode;
    ::kill(child, SIGTERM);
    if (wait(grace)) return *exitCode;
    ::kill(child, SIGKILL);
    while (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *exitCode;
}

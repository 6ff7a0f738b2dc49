#include "tools/controller/ViewerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

ViewerProcess::ViewerProcess(const std::string& program, const std::vector<std::string>& args, LineHandler errorLine)
    : onErrorLine(std::move(errorLine)) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int errorPipe[2] = {-1, -1};
    if (onErrorLine && ::pipe2(errorPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (errorPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    // A program path with a slash is used as it is; a bare name is looked up in PATH.
    const int error = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (errorPipe[1] >= 0) ::close(errorPipe[1]);
    if (error != 0) {
        child = -1;
        if (errorPipe[0] >= 0) ::close(errorPipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    if (errorPipe[0] < 0) {
        errorOutputEnded = true;
        return;
    }
    errorReader = std::jthread([this, fd = errorPipe[0]](std::stop_token stop) { readErrorOutput(stop, fd); });
}

ViewerProcess::~ViewerProcess() {
    if (child > 0 && !poll()) terminate(std::chrono::milliseconds(2000));
    errorReader.request_stop();
}

void ViewerProcess::readErrorOutput(std::stop_token stop, int fd) {
    std::string pending;
    char chunk[4096];
    // Polls in slices so that a stop ends the thread even while a process
    // the viewer started still holds the pipe open.
    while (!stop.stop_requested()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (onErrorLine) onErrorLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty() && onErrorLine) onErrorLine(pending);
    ::close(fd);
    std::lock_guard lock(outputLock);
    errorOutputEnded = true;
    outputEnded.notify_all();
}

bool ViewerProcess::waitForErrorOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(outputLock);
    return outputEnded.wait_for(lock, timeout, [this] { return errorOutputEnded; });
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

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A started viewer program. Its standard input is /dev/null (the controller
// may be reading its own); its output goes where the controller's goes.
class ViewerProcess {
public:
    // Starts program with the arguments; throws std::runtime_error with the
    // reason when it cannot be started.
    ViewerProcess(const std::string& program, const std::vector<std::string>& args);
    // Ends a viewer that is still running (SIGTERM, then SIGKILL) and reaps it.
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    pid_t pid() const { return child; }

    // The exit code once the program has ended (128 + signal number when a
    // signal ended it); nothing while it runs.
    std::optional<int> poll();

    // Waits up to timeout for the program to end.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // SIGTERM, and SIGKILL when it has not ended after grace; the exit code.
    int terminate(std::chrono::milliseconds grace);

private:
    pid_t child = -1;
    std::optional<int> exitCode;
};

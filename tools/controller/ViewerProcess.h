#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A started viewer program. Its standard input is /dev/null (the controller
// may be reading its own); its output goes where the controller's goes,
// unless the controller asks for the lines of its standard error.
class ViewerProcess {
public:
    // Called on the process's own reader thread with each line the viewer
    // writes to its standard error, without the line end.
    using LineHandler = std::function<void(const std::string& line)>;

    // Starts program with the arguments; throws std::runtime_error with the
    // reason when it cannot be started. With errorLine, the program's
    // standard error comes to it instead of the controller's.
    ViewerProcess(const std::string& program, const std::vector<std::string>& args, LineHandler errorLine = {});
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

    // Waits up to timeout until the viewer's standard error has ended (a
    // process it started may hold it open longer); true when it has, and at
    // once when its lines were not asked for.
    bool waitForErrorOutputEnd(std::chrono::milliseconds timeout);

private:
    void readErrorOutput(std::stop_token stop, int fd);

    pid_t child = -1;
    std::optional<int> exitCode;
    LineHandler onErrorLine;
    // Set by the reader when the pipe reached its end.
    std::mutex outputLock;
    std::condition_variable outputEnded;
    bool errorOutputEnded = false;
    // Owned here; stopped and joined by the destructor, after the child.
    std::jthread errorReader;
};

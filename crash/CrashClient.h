#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace crash {

struct HandlerStartOptions {
    std::filesystem::path handler;     // the handler program
    std::filesystem::path database;    // crash database folder
    std::filesystem::path metricsDir;  // handed to the handler
    std::string uploadUrl;             // empty: reports stay local
    std::map<std::string, std::string> annotations;
    std::vector<std::string> arguments;  // extra handler arguments
    bool restartable = false;            // start the handler again when it dies
    bool asynchronousStart = false;      // return before the handler reports that it runs
};

// The process's side of crash reporting: starts the handler program, keeps
// it running, and on a fatal signal hands the crash to it.
//
// When a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) arrives, the signal handler allows the handler process to trace this
// one, sends it the signal's details and the interrupted thread's registers,
// and waits (at most crashDoneWait) while the handler reads the process from
// outside and writes the minidump. Then the process dies of its original
// signal. The signal path uses only async-signal-safe calls.
//
// There is one client per process. Its monitor thread, owned by the client,
// notices a handler that died and starts it again when the handler is
// restartable; stop() (also run at exit) ends it.
class CrashClient {
public:
    static CrashClient& instance();

    // Starts the handler and installs the signal handlers. False when the
    // handler cannot be started (missing program, no resources) or the client
    // already runs. Without asynchronousStart it also waits, at most
    // handlerStartWait, for the handler to report that it runs.
    bool startHandler(const HandlerStartOptions& options);

    // Waits until the handler reports that it runs; false when the bound
    // passes first or the handler died without running.
    bool waitForHandlerStart(std::chrono::milliseconds bound);

    // The current handler process, 0 when there is none.
    pid_t handlerPid() const;

    // Ends the monitor thread and lets the handler go (it exits once it has
    // finished its uploads). Crashes after this are not reported.
    void stop();

    ~CrashClient();
    CrashClient(const CrashClient&) = delete;
    CrashClient& operator=(const CrashClient&) = delete;

    // The handler is a local program that answers within milliseconds; the
    // bound keeps a handler that hangs from holding up the caller.
    static constexpr std::chrono::milliseconds handlerStartWait{1000};
    static constexpr std::chrono::milliseconds crashDoneWait{10000};
    // A handler that keeps dying is started again at most this often, and
    // at most maxRestarts times over the life of the process.
    static constexpr std::chrono::milliseconds restartDelay{1000};
    static constexpr int maxRestarts = 10;

private:
    CrashClient() = default;

    bool spawnHandler();
    void monitor();
    void onHandlerGone();
    bool waitForStopOrTimeout(std::chrono::milliseconds timeout);

    HandlerStartOptions options;
    std::vector<std::uint8_t> configurationPacket;
    int stopEvent = -1;      // eventfd that wakes the monitor thread for stop()
    int socket = -1;         // this end of the current handler's socket
    pid_t process = 0;       // the current handler
    int restarts = 0;
    std::thread monitorThread;

    mutable std::mutex stateLock;  // guards the two flags below for waitForHandlerStart
    std::condition_variable stateChanged;
    bool handlerRunning = false;   // the current handler reported that it runs
    bool handlerPossible = false;  // a handler runs or will be started again
};

}  // namespace crash

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Helpers of the crash-reporting tests: processes to start and talk to, the
// handler laid out where a program looks for it, a local HTTPS service.

// Polls until the condition holds or the bound passes (a guard against a
// hang, not a measurement).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(30));

std::string readFile(const std::filesystem::path& file);

// A started program with its standard input and output on pipes and its
// standard error in a file. Its environment is the test's, without any
// OPVIEW_CRASH_* setting, plus the given variables.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDirectory, const std::map<std::string, std::string>& environment);
    ~ChildProcess();  // kills the program if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return process; }
    bool writeLine(const std::string& line);
    // The next line of standard output without its end, nullopt at the end or
    // when the bound passes.
    std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // The wait status, nullopt when the program is still running after the bound.
    std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
    std::string errorOutput() const { return readFile(errorFile); }
    // Stays after the process object: its children may still write to it.
    const std::filesystem::path& errorOutputFile() const { return errorFile; }

private:
    pid_t process = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
    std::filesystem::path errorFile;
    bool reaped = false;
};

// Runs a program to its end and returns what it wrote to standard output and
// standard error.
std::string runAndCapture(const std::string& program, const std::vector<std::string>& args);

// Puts the handler program under the folder where startCrashReporter looks
// for it when the folder is the working directory.
void installHandler(const std::filesystem::path& workingDirectory);

// "key=value" fields of the printed line "started=1 handler=123 ..."
std::map<std::string, std::string> parseFields(const std::string& line);

// The handler process ends on its own after its client: waits for that.
bool waitForProcessEnd(pid_t pid);

// A port on loopback where nothing listens (one that was just free).
int unusedPort();

// An HTTPS crash service on loopback with a certificate made for it.
class UploadServer {
public:
    explicit UploadServer(const std::filesystem::path& folder);
    int port() const { return listeningPort; }
    const std::filesystem::path& certificate() const { return certificateFile; }

    struct Upload {
        std::map<std::string, std::string> fields;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> filenames;
    };
    std::vector<Upload> uploads() const;

private:
    std::filesystem::path uploadFolder;
    std::filesystem::path certificateFile;
    std::optional<ChildProcess> server;
    int listeningPort = 0;
};

// LLDB's answer to the commands on the minidump, standard output and error.
std::string lldbOnMinidump(const std::filesystem::path& minidump, const std::vector<std::string>& commands);

// The database's reports of one state ("pending", "completed"): their dumps.
std::vector<std::filesystem::path> reportDumps(const std::filesystem::path& workingDirectory, const std::string& state);

#pragma once

#include "crash/CrashDatabase.h"
#include "crash/HandlerProtocol.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace crash {

struct HandlerArguments {
    std::filesystem::path database;
    std::filesystem::path metricsDir;
    int clientSocket = -1;
    bool rateLimited = true;  // at most one upload attempt an hour
};

// nullopt, with error set, for an unknown option or a missing one.
std::optional<HandlerArguments> parseHandlerArguments(int argc, const char* const* argv, std::string& error);

// Uploads the database's pending reports on a thread of its own, so that a
// slow service never delays writing a new crash. Each report is tried once
// per handler run; one that fails stays pending for the next run.
class ReportUploadWorker {
public:
    // The worker starts by going over the reports left pending by earlier runs.
    ReportUploadWorker(CrashDatabase database, HandlerConfiguration configuration, bool rateLimited);
    ~ReportUploadWorker();
    ReportUploadWorker(const ReportUploadWorker&) = delete;
    ReportUploadWorker& operator=(const ReportUploadWorker&) = delete;

    // A new report is pending.
    void wake();
    // Goes over what is pending once more if asked to, then ends the thread.
    void finish();

    static constexpr std::time_t rateLimitSeconds = 3600;

private:
    void run();
    void uploadPending();

    CrashDatabase database;
    const HandlerConfiguration configuration;
    const bool rateLimited;
    std::set<std::string> attempted;  // report ids tried in this run

    std::mutex lock;  // guards the two flags
    std::condition_variable changed;
    bool scanRequested = true;
    bool finishing = false;
    std::thread thread;
};

// The annotations kept with a stored report: all but the access token, which
// is a secret and comes from the running handler's configuration at upload.
std::map<std::string, std::string> storedAnnotations(const std::map<std::string, std::string>& annotations);

inline constexpr const char* tokenAnnotation = "token";

// Serves one client until it goes away; the handler program's exit code.
int runHandler(const HandlerArguments& arguments);

}  // namespace crash

#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crash {

// The folder where crash reports live, shared by the viewer (which creates it
// and switches uploads on) and the handler (which stores, uploads and retires
// reports). Several processes may use one database at a time: settings are
// changed under a lock file, and files appear by rename, never half written.
//
//   settings        key=value lines: uploads_enabled, last_upload_attempt
//   new/            reports being written
//   pending/        <id>.dmp (the minidump) and <id>.meta (its annotations
//                   and upload attempts): waiting to be uploaded
//   completed/      uploaded reports, the most recent ones kept
//
// Everything is created private to the user: a minidump holds the memory of
// the crashed process.
class CrashDatabase {
public:
    struct Report {
        std::string id;
        std::filesystem::path dumpFile;
        std::map<std::string, std::string> annotations;
        std::time_t created = 0;
        int uploadAttempts = 0;
        std::string serverReportId;  // completed reports: what the service answered
    };

    // Opens the database, creating its folders when missing; nullopt, with
    // the reason in *refusal, when a folder cannot be created or written, is
    // not a folder of the user's own, or cannot be made private.
    static std::optional<CrashDatabase> open(const std::filesystem::path& folder, std::string* refusal = nullptr);

    const std::filesystem::path& folder() const { return root; }

    bool uploadsEnabled() const;
    bool setUploadsEnabled(bool enabled);
    std::optional<std::time_t> lastUploadAttempt() const;
    bool setLastUploadAttempt(std::time_t when);

    // Stores a new pending report; nullopt when it cannot be written.
    std::optional<Report> storeReport(const std::vector<std::uint8_t>& minidump,
                                      const std::map<std::string, std::string>& annotations);

    std::vector<Report> pendingReports() const;
    std::vector<Report> completedReports() const;

    bool recordUploadAttempt(Report& report);
    // Moves the report to completed/ and drops all but the
    // keptCompletedReports most recently completed ones.
    bool markCompleted(Report& report, const std::string& serverReportId);

    static constexpr std::size_t keptCompletedReports = 20;

private:
    explicit CrashDatabase(std::filesystem::path folder) : root(std::move(folder)) {}

    std::map<std::string, std::string> readSettings() const;
    bool changeSetting(const std::string& key, const std::string& value);
    std::vector<Report> reportsIn(const std::filesystem::path& dir) const;
    bool writeMeta(const std::filesystem::path& file, const Report& report) const;

    std::filesystem::path root;
};

}  // namespace crash

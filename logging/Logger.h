#pragma once

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <ios>
#include <memory>
#include <string>
#include <vector>

// The program's log level. Values outside 0..4 map to "trace" and are dropped
// by the core filter.
using LogLevel = std::uint8_t;
inline constexpr LogLevel LogDebug = 0;
inline constexpr LogLevel LogInfo = 1;
inline constexpr LogLevel LogWarning = 2;
inline constexpr LogLevel LogError = 3;
inline constexpr LogLevel LogFatal = 4;

// Writes records to the day-of-month log file through Boost.Log. There is one
// instance per process, created by initLogging and never destroyed.
class Logger {
public:
    // Thrown by the level functions when logging was not initialised.
    struct LoggerException : std::exception {};

    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void log(LogLevel level, std::string channel, std::string message);
    // Writes to the file of the current folder and name pattern from now on.
    void openSink();

private:
    boost::shared_ptr<boost::log::core> core;  // kept alive as long as the logger
    boost::shared_ptr<boost::log::sinks::sink> sink;
    boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> source;
};

// Chooses the log folder, sets the file name pattern to "<appName>.%d.log" and
// creates the process's Logger. Filesystem errors propagate.
void initLogging(const std::string& appName);

void logDebug(std::string channel, std::string message);
void logInfo(std::string channel, std::string message);
void logWarning(std::string channel, std::string message);
void logError(std::string channel, std::string message);
void logFatal(std::string channel, std::string message);

// The building blocks of initLogging, exposed so that they can be tested on
// real directories and files.
namespace logging_detail {

// The folders tried in order: <cwd>/Log, then <stateFolder>/Log (left out
// when stateFolder is empty), then <root of cwd>/tmp/Tandrel/Log. initLogging
// passes the user's state folder of the running program (see
// program_folders::userStateFolder), so an installed program started from a
// folder it cannot write logs to ~/.local/state/<program>/Log.
std::vector<std::filesystem::path> logDirectoryCandidates(const std::filesystem::path& cwd,
                                                          const std::filesystem::path& stateFolder);

// The first usable candidate, or an empty path when none is. An existing
// folder is usable when a probe file can be written in it; a missing one when
// it can be created.
std::filesystem::path chooseLogDirectory(const std::vector<std::filesystem::path>& candidates);

// "<name>.%d.log" with %d replaced by the two-digit day of the month.
std::string fileNameForDay(const std::string& pattern, int dayOfMonth);

// Append when the file was last modified (as a UTC date) in the same month
// number as today's local date; truncate when it was not, or cannot be read.
std::ios_base::openmode chooseOpenMode(const std::filesystem::path& file, int todayLocalMonth);

// Current process-wide state.
const std::string& logDirectory();
const std::string& logFileNamePattern();

}  // namespace logging_detail

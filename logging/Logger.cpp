#include "logging/Logger.h"

#include "logging/ProgramFolders.h"

#include <atomic>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include <ctime>
#include <iomanip>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace blog = boost::log;
namespace trivial = boost::log::trivial;

namespace {

// Process-wide logging state. Function-local statics so that the initial
// values exist before any other static initialiser might log.
// They are never destroyed: a thread that still logs while the process exits
// must not find them gone.
std::string& directoryState() {
    static auto* dir = new std::string(".");
    return *dir;
}

std::string& patternState() {
    static auto* pattern = new std::string(std::string("Log") + ".%d.log");
    return *pattern;
}

std::atomic<Logger*>& instance() {
    static std::atomic<Logger*> logger{nullptr};
    return logger;
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

trivial::severity_level toSeverity(LogLevel level) {
    switch (level) {
    case LogDebug: return trivial::debug;
    case LogInfo: return trivial::info;
    case LogWarning: return trivial::warning;
    case LogError: return trivial::error;
    case LogFatal: return trivial::fatal;
    default: return trivial::trace;
    }
}

void logAt(LogLevel level, std::string&& channel, std::string&& message) {
    Logger* logger = instance();
    if (!logger) throw Logger::LoggerException();
    logger->log(level, std::move(channel), std::move(message));
}

}  // namespace

namespace logging_detail {

std::vector<fs::path> logDirectoryCandidates(const fs::path& cwd, const fs::path& stateFolder) {
    std::vector<fs::path> candidates{cwd / "Log"};
    if (!stateFolder.empty()) candidates.push_back(stateFolder / "Log");
    candidates.push_back(cwd.root_path() / "tmp" / "Tandrel" / "Log");
    return candidates;
}

fs::path chooseLogDirectory(const std::vector<fs::path>& candidates) {
    return program_folders::firstUsableFolder(candidates);
}

std::string fileNameForDay(const std::string& pattern, int dayOfMonth) {
    std::string name = pattern;
    const auto pos = name.find("%d");
    if (pos != std::string::npos) {
        char day[8];
        std::snprintf(day, sizeof day, "%02d", dayOfMonth % 100);
        name.replace(pos, 2, day);
    }
    return name;
}

std::ios_base::openmode chooseOpenMode(const fs::path& file, int todayLocalMonth) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::ios_base::out | std::ios_base::trunc;
    std::tm modified{};
    gmtime_r(&info.st_mtime, &modified);
    if (modified.tm_mon + 1 == todayLocalMonth) return std::ios_base::out | std::ios_base::app;
    return std::ios_base::out | std::ios_base::trunc;
}

const std::string& logDirectory() { return directoryState(); }
const std::string& logFileNamePattern() { return patternState(); }

}  // namespace logging_detail

Logger::Logger() : core(blog::core::get()) {
    blog::add_common_attributes();
    openSink();
}

void Logger::openSink() {
    using namespace logging_detail;

    const fs::path dir = directoryState();
    const std::tm today = localNow();
    const fs::path currentLogFilePath = dir / fileNameForDay(patternState(), today.tm_mday);
    const auto mode = chooseOpenMode(currentLogFilePath, today.tm_mon + 1);

    // Boost.Log expands "%d" in the file name to the two-digit day of the
    // month each time it opens a file, so rotation at midnight moves on to
    // the next day's name with the mode chosen above.
    auto backend = boost::make_shared<blog::sinks::text_file_backend>(
        blog::keywords::file_name = (dir / patternState()).string(),
        blog::keywords::open_mode = mode,
        blog::keywords::time_based_rotation = blog::sinks::file::rotation_at_time_point(0, 0, 0));
    backend->auto_flush(true);

    using Sink = blog::sinks::synchronous_sink<blog::sinks::text_file_backend>;
    auto newSink = boost::make_shared<Sink>(backend);
    namespace expr = blog::expressions;
    newSink->set_formatter(
        expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                     << " [T=" << expr::attr<blog::attributes::current_thread_id::value_type>("ThreadID")
                     << "]" << " [" << std::setw(7) << trivial::severity << "]" << " - " << expr::smessage);
    if (sink) core->remove_sink(sink);
    sink = newSink;
    core->add_sink(sink);
    core->set_filter(trivial::severity >= trivial::debug);
}

Logger::~Logger() = default;

void Logger::log(LogLevel level, std::string channel, std::string message) {
    const auto severity = toSeverity(level);
    blog::record record = source.open_record(blog::keywords::severity = severity);
    if (!record) return;
    const char* separator = level == LogFatal ? ":" : ": ";
    blog::record_ostream stream(record);
    stream << channel << separator << message;
    stream.flush();
    source.push_record(std::move(record));
}

void initLogging(const std::string& appName) {
    patternState() = appName + ".%d.log";
    const fs::path chosen =
        logging_detail::chooseLogDirectory(logging_detail::logDirectoryCandidates(
            fs::current_path(), program_folders::userStateFolder(program_folders::programName())));
    if (!chosen.empty()) directoryState() = chosen.string();
    // One logger for the life of the process, never destroyed (threads may
    // log until the very end); initialising again moves it to the new file.
    if (Logger* logger = instance())
        logger->openSink();
    else
        instance() = new Logger();
}

void logDebug(std::string channel, std::string message) { logAt(LogDebug, std::move(channel), std::move(message)); }
void logInfo(std::string channel, std::string message) { logAt(LogInfo, std::move(channel), std::move(message)); }
void logWarning(std::string channel, std::string message) { logAt(LogWarning, std::move(channel), std::move(message)); }
void logError(std::string channel, std::string message) { logAt(LogError, std::move(channel), std::move(message)); }
void logFatal(std::string channel, std::string message) { logAt(LogFatal, std::move(channel), std::move(message)); }

#include "logging/Logger.h"
#include "logging/ProgramFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <utime.h>

namespace fs = std::filesystem;
using namespace logging_detail;

namespace {

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::tm localToday() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Sets a file's modification time to noon UTC of the given date.
void setModifiedUtc(const fs::path& file, int year, int month, int day) {
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = 12;
    const std::time_t when = timegm(&utc);
    utimbuf times{when, when};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
}

fs::path todaysLogFile(const fs::path& dir, const std::string& app) {
    return dir / fileNameForDay(app + ".%d.log", localToday().tm_mday);
}

}  // namespace

// Each test runs in its own process (gtest_discover_tests), so this one sees
// the state before initLogging.
TEST(Logger, LevelFunctionsThrowBeforeInitialisation) {
    EXPECT_THROW(logDebug("Viewer", "x"), Logger::LoggerException);
    EXPECT_THROW(logInfo("Viewer", "x"), Logger::LoggerException);
    EXPECT_THROW(logWarning("Viewer", "x"), Logger::LoggerException);
    EXPECT_THROW(logError("Viewer", "x"), Logger::LoggerException);
    EXPECT_THROW(logFatal("Viewer", "x"), Logger::LoggerException);
    EXPECT_EQ(logDirectory(), ".");
    EXPECT_EQ(logFileNamePattern(), "Log.%d.log");
}

TEST(Logger, WritesLinesInTheExactFormat) {
    TempDir temp;
    ScopedWorkingDirectory cwd(temp.path());
    initLogging("Quorvista");

    EXPECT_EQ(logDirectory(), (temp.path() / "Log").string());
    EXPECT_EQ(logFileNamePattern(), "Quorvista.%d.log");

    logDebug("Viewer", "debug text");
    logInfo("IPCSocket", "IPCSocket::connect connect fail, err = 1 errCode = 2");
    logWarning("Cache", "warned");
    logError("CacheManager", "failed");
    logFatal("Player", "fatal text");
    // Each record is flushed at once: the file is complete without closing.
    const auto lines = readLines(todaysLogFile(temp.path() / "Log", "Quorvista"));
    ASSERT_EQ(lines.size(), 5u);

    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[T=0x[0-9a-f]+\] )";
    const std::string expected[] = {
        stamp + R"(\[  debug\] - Viewer: debug text)",
        stamp + R"(\[   info\] - IPCSocket: IPCSocket::connect connect fail, err = 1 errCode = 2)",
        stamp + R"(\[warning\] - Cache: warned)",
        stamp + R"(\[  error\] - CacheManager: failed)",
        stamp + R"(\[  fatal\] - Player:fatal text)",
    };
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];

    // The time stamp is local wall-clock time of today.
    const std::tm today = localToday();
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &today);
    EXPECT_EQ(lines[0].substr(0, 10), date);
    EXPECT_FALSE(fs::exists(temp.path() / "Log" / "Test"));
}

TEST(Logger, LevelBytesOutsideTheTableAreDropped) {
    TempDir temp;
    ScopedWorkingDirectory cwd(temp.path());
    Logger logger;  // without initLogging: writes ./Log.DD.log
    logger.log(5, "Viewer", "dropped");
    logger.log(255, "Viewer", "dropped too");
    logger.log(LogInfo, "Viewer", "kept");
    const auto lines = readLines(todaysLogFile(temp.path(), "Log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Viewer: kept"), std::string::npos);
}

TEST(Logger, AppendsToAFileWrittenThisMonthAndTruncatesAnOlderOne) {
    const std::tm today = localToday();
    for (bool sameMonth : {true, false}) {
        SCOPED_TRACE(sameMonth);
        TempDir temp;
        fs::create_directory(temp.path() / "Log");
        const fs::path file = todaysLogFile(temp.path() / "Log", "Quorvista");
        std::ofstream(file) << "previous run\n";
        // Same month of an earlier year appends; another month truncates.
        const int month = sameMonth ? today.tm_mon + 1 : (today.tm_mon + 1) % 12 + 1;
        setModifiedUtc(file, today.tm_year + 1900 - 1, month, 15);
        const auto mode = chooseOpenMode(file, today.tm_mon + 1);
        EXPECT_EQ((mode & std::ios_base::app) != 0, sameMonth);
        EXPECT_EQ((mode & std::ios_base::trunc) != 0, !sameMonth);
    }
    EXPECT_TRUE(chooseOpenMode("/nonexistent/Quorvista.01.log", 1) & std::ios_base::trunc);
}

TEST(Logger, SecondStartOnTheSameDayAppends) {
    TempDir temp;
    ScopedWorkingDirectory cwd(temp.path());
    fs::create_directory(temp.path() / "Log");
    const fs::path file = todaysLogFile(temp.path() / "Log", "Quorvista");
    std::ofstream(file) << "first run\n";
    initLogging("Quorvista");
    logInfo("Viewer", "second run");
    const std::string text = readFile(file);
    EXPECT_EQ(text.rfind("first run\n", 0), 0u) << text;
    EXPECT_NE(text.find("Viewer: second run"), std::string::npos);
}

TEST(Logger, FileNameCarriesTwoDigitDayOfMonth) {
    EXPECT_EQ(fileNameForDay("Quorvista.%d.log", 4), "Quorvista.04.log");
    EXPECT_EQ(fileNameForDay("Quorreel.%d.log", 31), "Quorreel.31.log");
}

TEST(Logger, DirectoryChoiceFallsBackInOrder) {
    TempDir temp;
    const fs::path first = temp.path() / "cwd" / "Log";
    const fs::path second = temp.path() / "root" / "tmp" / "Tandrel" / "Log";
    fs::create_directories(temp.path() / "cwd");

    // A missing first candidate is created.
    EXPECT_EQ(chooseLogDirectory({first, second}), first);
    EXPECT_TRUE(fs::is_directory(first));
    // An existing, writable one is probed and the probe removed.
    EXPECT_EQ(chooseLogDirectory({first, second}), first);
    EXPECT_FALSE(fs::exists(first / "Test"));

    // A probe that cannot be written (a folder named "Test" is in the way)
    // rejects the candidate.
    fs::create_directory(first / "Test");
    EXPECT_EQ(chooseLogDirectory({first, second}), second);

    // A candidate that cannot be created (a file is in the way) is skipped;
    // when nothing is usable the result is empty and "." stays in force.
    const fs::path blocked = temp.path() / "file";
    std::ofstream(blocked) << "x";
    EXPECT_EQ(chooseLogDirectory({blocked / "Log", second}), second);
    EXPECT_EQ(chooseLogDirectory({blocked / "Log", blocked / "tmp"}), fs::path());
}

TEST(Logger, CandidatesAreWorkingDirectoryThenStateFolderThenRootTmp) {
    EXPECT_EQ(logDirectoryCandidates("/home/op/work", "/home/op/.local/state/opview"),
              (std::vector<fs::path>{"/home/op/work/Log", "/home/op/.local/state/opview/Log", "/tmp/Tandrel/Log"}));
    // Without a state folder (no HOME) the state candidate is left out.
    EXPECT_EQ(logDirectoryCandidates("/home/op/work", ""),
              (std::vector<fs::path>{"/home/op/work/Log", "/tmp/Tandrel/Log"}));
}

TEST(ProgramFolders, UserStateFolderFollowsTheBaseDirectoryVariables) {
    struct Case {
        const char* stateHome;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/xdg/state", "/home/op", "/xdg/state/opview"},
        {nullptr, "/home/op", "/home/op/.local/state/opview"},
        {"", "/home/op", "/home/op/.local/state/opview"},
        {"relative/state", "/home/op", "/home/op/.local/state/opview"},  // relative paths are ignored
        {nullptr, "relative", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable stateHome("XDG_STATE_HOME", c.stateHome);
        ScopedEnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(program_folders::userStateFolder("opview"), c.expected)
            << (c.stateHome ? c.stateHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
    EXPECT_EQ(program_folders::userStateFolder(""), fs::path());
}

// Where initLogging puts the log of a program started from a folder it can
// write, and from one it cannot (/proc: not even root creates folders there).
TEST(Logger, LogFolderIsTheWorkingFolderElseTheUsersStateFolder) {
    TempDir temp;
    const fs::path writable = temp.path() / "work";
    fs::create_directory(writable);
    const std::string program = program_folders::programName();
    ASSERT_FALSE(program.empty());
    struct Case {
        fs::path cwd;
        const char* stateHome;
        fs::path expected;
    };
    const std::string xdg = (temp.path() / "xdg").string();
    const Case cases[] = {
        {writable, xdg.c_str(), writable / "Log"},
        {"/proc", xdg.c_str(), temp.path() / "xdg" / program / "Log"},
        {"/proc", nullptr, temp.path() / "home" / ".local" / "state" / program / "Log"},
    };
    ScopedEnvironmentVariable home("HOME", (temp.path() / "home").c_str());
    for (const auto& c : cases) {
        ScopedEnvironmentVariable stateHome("XDG_STATE_HOME", c.stateHome);
        {
            ScopedWorkingDirectory cwd(c.cwd);
            initLogging("Quorvista");
            logInfo("Viewer", "here");
        }
        EXPECT_EQ(logDirectory(), c.expected.string()) << c.cwd << " " << (c.stateHome ? c.stateHome : "(unset)");
        EXPECT_TRUE(fs::exists(todaysLogFile(c.expected, "Quorvista"))) << c.expected;
        // A program started from a writable folder leaves the state folder alone.
        if (c.cwd == writable) {
            EXPECT_FALSE(fs::exists(temp.path() / "xdg"));
        }
    }
}

TEST(Logger, UnusableWorkingDirectoryLogsToCurrentDirectory) {
    TempDir temp;
    // Every candidate blocked: "Log" is a file here, the state folder is a
    // file, and the last candidate is made unusable by a file at its place
    // when possible.
    std::ofstream(temp.path() / "Log") << "not a folder";
    const fs::path tandrel = "/tmp/Tandrel";
    std::error_code ec;
    if (fs::exists(tandrel, ec)) GTEST_SKIP() << "/tmp/Tandrel exists on this machine";
    std::ofstream(tandrel) << "blocked";
    std::ofstream(temp.path() / "state") << "not a folder";
    ScopedEnvironmentVariable stateHome("XDG_STATE_HOME", (temp.path() / "state").c_str());
    {
        ScopedWorkingDirectory cwd(temp.path());
        initLogging("Quorvista");
        logInfo("Viewer", "here");
    }
    fs::remove(tandrel);
    EXPECT_EQ(logDirectory(), ".");
    EXPECT_TRUE(fs::exists(todaysLogFile(temp.path(), "Quorvista")));
}

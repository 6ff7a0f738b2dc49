/*
 * Exercises the crash-reporting code within the test process: the configuration packet, the report
 * database, the upload address, the version note, the handler's arguments and the start-up. The
 * database tests take a report from stored to pending to completed, and open the folder or list
 * the reports again to see what was really kept. The start-up tests run where no handler can be
 * started, so they check which paths are chosen and what is left on disk. They change the working
 * directory and environment variables, which the whole process shares, through scoped objects.
 */
#include "crash/CrashDatabase.h"
#include "crash/CrashReporter.h"
#include "crash/HandlerProtocol.h"
#include "crash/handler/CrashHandler.h"
#include "logging/ProgramFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(HandlerProtocol, ConfigurationSurvivesTheTripAndDamagedPacketsAreRefused) {
    // The last value is given with its length, 5, because a plain literal would end at the NUL.
    // Empty values, NUL, '=' and newline must all come back unchanged.
    crash::HandlerConfiguration sent{"https://crash.example:6098/",
                                     {{"companyCode", "-5"}, {"version", ""}, {"odd", std::string("a\0=b\n", 5)}}};
    const auto packet = crash::encodeConfiguration(sent);
    const auto received = crash::decodeConfiguration(packet);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->uploadUrl, sent.uploadUrl);
    EXPECT_EQ(received->annotations, sent.annotations);

    // Tries each proper prefix, from the empty packet to the one that lacks only its last byte, so
    // a length that points past the end has to be noticed at whatever field the cut falls.
    for (std::size_t cut = 0; cut < packet.size(); ++cut)
        EXPECT_FALSE(crash::decodeConfiguration({packet.begin(), packet.begin() + cut})) << "cut at " << cut;
    // One byte too many is refused as well: a decoder that stopped after the last field and
    // ignored the rest would fail here.
    auto longer = packet;
    longer.push_back(0);
    EXPECT_FALSE(crash::decodeConfiguration(longer));
}

TEST(CrashDatabase, StoresReportsWithTheirAnnotationsAndCompletesThem) {
    TempDir dir;
    // Neither folder exists yet, so opening has to create the parent too.
    auto database = crash::CrashDatabase::open(dir.path() / "Crashpad" / "db");
    ASSERT_TRUE(database);
    EXPECT_FALSE(database->uploadsEnabled());
    EXPECT_TRUE(database->setUploadsEnabled(true));
    // A second object on the same folder sees the setting only if it was written to disk, not just
    // remembered by the first.
    EXPECT_TRUE(crash::CrashDatabase::open(dir.path() / "Crashpad" / "db")->uploadsEnabled());
    EXPECT_FALSE(database->lastUploadAttempt());
    EXPECT_TRUE(database->setLastUploadAttempt(1700000000));
    EXPECT_EQ(database->lastUploadAttempt(), 1700000000);
    EXPECT_TRUE(database->uploadsEnabled());  // one setting does not lose the other

    // An '=' in a name, or a newline, '%' or carriage return in a value, would be misread from a
    // plain name=value text file unless it were escaped.
    const std::map<std::string, std::string> annotations = {
        {"companyCode", "-5"}, {"version", ""}, {"odd name=", "100%\nsure\r"}};
    const std::vector<std::uint8_t> dump = {'M', 'D', 'M', 'P', 0, 1, 2};
    auto stored = database->storeReport(dump, annotations);
    ASSERT_TRUE(stored);
    // The mask leaves the nine permission bits, which must be exactly 0600: a dump readable by the
    // group or others fails.
    EXPECT_EQ(fs::status(stored->dumpFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto pending = database->pendingReports();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, stored->id);
    EXPECT_EQ(pending[0].annotations, annotations);
    EXPECT_TRUE(database->recordUploadAttempt(pending[0]));
    // Lists the reports again instead of looking at pending[0], so the count must have been
    // stored.
    EXPECT_EQ(database->pendingReports()[0].uploadAttempts, 1);

    ASSERT_TRUE(database->markCompleted(pending[0], "CrashID=42"));
    EXPECT_TRUE(database->pendingReports().empty());
    const auto completed = database->completedReports();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].serverReportId, "CrashID=42");
    EXPECT_EQ(completed[0].annotations, annotations);
    // Takes the path from the completed report, not from the stored one, so the test holds
    // wherever completing puts the dump.
    std::ifstream kept(completed[0].dumpFile, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(kept), {}), dump);
}

TEST(CrashDatabase, KeepsTheMostRecentlyCompletedReports) {
    TempDir dir;
    auto database = crash::CrashDatabase::open(dir.path());
    ASSERT_TRUE(database);
    // Three more than are kept, so exactly the reports 0, 1 and 2 must be dropped.
    const std::size_t count = crash::CrashDatabase::keptCompletedReports + 3;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        auto report = database->storeReport({1, 2, 3}, {{"n", std::to_string(i)}});
        ASSERT_TRUE(report);
        ASSERT_TRUE(database->markCompleted(*report, ""));
        ids.push_back(report->id);
    }
    const auto completed = database->completedReports();
    ASSERT_EQ(completed.size(), crash::CrashDatabase::keptCompletedReports);
    // A set, because the order in which completed reports are listed is not part of this check.
    std::set<std::string> kept;
    for (const auto& report : completed) kept.insert(report.id);
    // count minus the kept number is 3: i = 2 expects 0 matches, i = 3 is the first that expects
    // 1.
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(kept.count(ids[i]), i >= count - crash::CrashDatabase::keptCompletedReports ? 1u : 0u) << i;
}

TEST(CrashDatabase, FolderThatCannotBeCreatedIsRefused) {
    TempDir dir;
    // A regular file cannot have entries below it, so creating the folder fails even for root,
    // whom permissions would not stop.
    std::ofstream(dir.path() / "file") << "not a folder";
    EXPECT_FALSE(crash::CrashDatabase::open(dir.path() / "file" / "db"));
}

// A minidump holds the crashed process's memory: the database is used only
// in folders of the user's own that are private, and its files are never
// written through names someone else could have planted.
TEST(CrashDatabase, FoldersThatAreNotPrivateToTheUserAreRefused) {
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    // The link's target is an ordinary folder of the same user, so only a check of the link
    // itself, not of what it leads to, can refuse it.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    std::string why;
    EXPECT_FALSE(crash::CrashDatabase::open(dir.path() / "link", &why));
    EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;

    // A folder open to everyone is made private first.
    fs::create_directories(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms::all);
    ASSERT_TRUE(crash::CrashDatabase::open(dir.path() / "open"));
    // Compared without a mask, so the mode must be exactly 0700, with no special bits left over.
    EXPECT_EQ(fs::status(dir.path() / "open").permissions(), fs::perms::owner_all);

    if (::geteuid() == 0) {  // only root can give a folder away
        fs::create_directories(dir.path() / "theirs");
        ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
        // Root could use this folder anyway, so the refusal has to come from comparing the owner,
        // not from a failed access.
        EXPECT_FALSE(crash::CrashDatabase::open(dir.path() / "theirs", &why));
        EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    }
}

TEST(CrashDatabase, PlantedLinksAreNeverWrittenThrough) {
    TempDir dir;
    auto database = crash::CrashDatabase::open(dir.path() / "db");
    ASSERT_TRUE(database);
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep me";
    // Links where the temporary file or the lock file of the settings go,
    // named as a writer that picks names from its process id would pick them.
    fs::create_symlink(victim, dir.path() / "db" / ("settings.tmp" + std::to_string(::getpid())));
    // The planted name must not stop the change either: it succeeds while the link is still in
    // place.
    EXPECT_TRUE(database->setUploadsEnabled(true));
    // The earlier change may have left a real lock file, and creating a link fails when the name
    // is taken.
    fs::remove(dir.path() / "db" / "settings.lock");
    fs::create_symlink(victim, dir.path() / "db" / "settings.lock");
    // With a link as the lock file the change is refused, and the value set before stays in force.
    EXPECT_FALSE(database->setUploadsEnabled(false));
    EXPECT_TRUE(database->uploadsEnabled());
    std::ifstream in(victim);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");
}

TEST(CrashReporterSettings, UploadAddressFromTheHostSetting) {
    // Without a port 6098 is added; a given one must be a whole number from 1 to 65535. An IPv6
    // address needs both its brackets, and anything beyond host and port (user, path, scheme,
    // space) gives no address.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"crash.example.com", "https://crash.example.com:6098/"},
        {"10.1.2.3", "https://10.1.2.3:6098/"},
        {"127.0.0.1:8443", "https://127.0.0.1:8443/"},
        {"[::1]", "https://[::1]:6098/"},
        {"[::1]:443", "https://[::1]:443/"},
        {"", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:12ab", std::nullopt},
        {"user@host", std::nullopt},
        {"host/path", std::nullopt},
        {"https://host", std::nullopt},
        {"a b", std::nullopt},
        {"[::1", std::nullopt},
    };
    for (const auto& [setting, url] : cases) EXPECT_EQ(crash::uploadUrlForHost(setting), url) << setting;
}

TEST(FileVersion, ComesFromTheProgramFilesVersionNote) {
    // This test program links the version note, as opview does.
    EXPECT_EQ(fileVersionString(), EXPECTED_FILE_VERSION);
    EXPECT_EQ(crash::fileVersionOf(CRASH_VICTIM_PATH), "");  // an ELF program without the note
    TempDir dir;
    // The literal is split because a hex escape takes all hex digits that follow: "\x7fELF" would
    // read the E as part of the number.
    std::ofstream(dir.path() / "text") << "\x7f" "ELF but not really";
    EXPECT_EQ(crash::fileVersionOf(dir.path() / "text"), "");
    EXPECT_EQ(crash::fileVersionOf(dir.path() / "missing"), "");
}

TEST(CrashReporterStart, MissingHandlerReturnsFalseAfterOpeningTheDatabase) {
    TempDir dir;
    ScopedWorkingDirectory inside(dir.path());
    EXPECT_FALSE(startCrashReporter(-5, "1.2.3.4"));
    auto database = crash::CrashDatabase::open(dir.path() / crash::databaseFolder);
    ASSERT_TRUE(database);
    // Opening creates a missing database, but a new one has uploads off. Finding them on shows
    // that the failed start had already been here.
    EXPECT_TRUE(database->uploadsEnabled());
}

// An installed viewer (/usr/bin/opview) started from any folder finds the
// handler beside it or in /usr/lib/opview; the folder of today comes first.
TEST(CrashReporterStart, HandlerIsFoundInTheWorkingFolderThenBesideTheProgram) {
    TempDir dir;
    const fs::path cwd = dir.path() / "work", bin = dir.path() / "usr" / "bin";
    fs::create_directories(cwd);
    fs::create_directories(bin);
    // The first candidate is a relative path, so it is looked up from this working directory.
    ScopedWorkingDirectory inside(cwd);
    const fs::path name = crash::handlerProgram.filename();
    const fs::path inWorkingFolder = crash::handlerProgram, beside = bin / name,
                   inLib = dir.path() / "usr" / "lib" / "opview" / name;
    EXPECT_EQ(crash::handlerCandidates(bin), (std::vector<fs::path>{inWorkingFolder, beside, inLib}));

    const auto place = [](const fs::path& file, fs::perms permissions) {
        fs::create_directories(file.parent_path());
        // The second file placed in the lib folder already exists read-only. A user other than
        // root cannot rewrite it, which the stream ignores; only the permissions set next matter
        // to the case.
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, permissions);
    };
    const auto executable = fs::perms::owner_all;
    struct Case {
        fs::path file;
        fs::perms permissions;
        fs::path found;
    };
    // Each case adds a file; the earliest executable candidate wins.
    const Case cases[] = {
        {{}, {}, inWorkingFolder},  // none: today's path, whose start then fails
        {inLib, fs::perms::owner_read, inWorkingFolder},  // not executable
        {inLib, executable, inLib},
        {beside, executable, beside},
        {cwd / inWorkingFolder, executable, inWorkingFolder},
    };
    // Files from earlier cases stay, so the order counts: each new executable has to win over the
    // later candidates already there.
    for (const auto& c : cases) {
        if (!c.file.empty()) place(c.file, c.permissions);
        EXPECT_EQ(crash::findHandler(crash::handlerCandidates(bin)), c.found) << c.file;
    }
}

// The crash database of a viewer started from a writable folder stays where
// it was; from a folder it cannot write (/proc: not even root creates
// folders there) it goes to the user's state folder, else to the temporary
// folder.
TEST(CrashReporterStart, DatabaseIsInTheWorkingFolderElseTheUsersStateFolder) {
    TempDir dir;
    const fs::path writable = dir.path() / "work", blockedState = dir.path() / "blocked";
    fs::create_directory(writable);
    std::ofstream(blockedState) << "not a folder";
    const std::string program = program_folders::programName();
    const std::string xdg = (dir.path() / "xdg").string();
    // Keeps the last fallback inside the test's own folder.
    ScopedEnvironmentVariable temp("TMPDIR", dir.path().c_str());
    struct Case {
        fs::path cwd;
        const char* stateHome;
        const char* home;
        fs::path expected;
    };
    // The cases hold bare pointers into this string and xdg, so both must outlive the loop.
    const std::string home = (dir.path() / "home").string();
    // In the last case the state folder is a regular file, below which nothing can be created, and
    // there is no home, so only the temporary folder remains.
    const Case cases[] = {
        {writable, xdg.c_str(), home.c_str(), writable / crash::databaseFolder},
        {"/proc", xdg.c_str(), home.c_str(), dir.path() / "xdg" / program / crash::databaseFolder},
        {"/proc", nullptr, home.c_str(), dir.path() / "home" / ".local" / "state" / program / crash::databaseFolder},
        {"/proc", blockedState.c_str(), nullptr, dir.path() / ("opview-crashpad-db-" + std::to_string(::geteuid()))},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable stateHome("XDG_STATE_HOME", c.stateHome);
        ScopedEnvironmentVariable homeVariable("HOME", c.home);
        {
            ScopedWorkingDirectory inside(c.cwd);
            EXPECT_FALSE(startCrashReporter(-5, "1.2.3.4"));  // no handler anywhere: the database is still made
        }
        auto database = crash::CrashDatabase::open(c.expected);
        ASSERT_TRUE(database) << c.expected;
        // This is the real proof of the location: opening would also succeed on a folder it had
        // just made, but uploads would then be off.
        EXPECT_TRUE(database->uploadsEnabled()) << c.expected;
        // Checked in the first case, before the next one creates the xdg folder: a usable working
        // folder must leave the fallbacks untouched.
        if (c.cwd == writable) {
            EXPECT_FALSE(fs::exists(dir.path() / "xdg"));
        }
    }
    // The user id in the last name keeps users who share a temporary folder apart.
    EXPECT_EQ(crash::databaseCandidates("/w", "/s/opview", "/t"),
              (std::vector<fs::path>{"/w/Crashpad/db", "/s/opview/Crashpad/db",
                                     "/t/opview-crashpad-db-" + std::to_string(::geteuid())}));
}

TEST(CrashHandlerArguments, UnknownOrMissingOptionsAreRefused) {
    std::string error;
    // Unlike a real argv, these arrays have no null pointer at the end, so parsing must stop at
    // the count.
    const char* good[] = {"handler", "--database=/tmp/db", "--metrics-dir=/tmp/db", "--client-fd=3", "--no-rate-limit"};
    const auto arguments = crash::parseHandlerArguments(5, good, error);
    ASSERT_TRUE(arguments);
    EXPECT_EQ(arguments->database, "/tmp/db");
    EXPECT_EQ(arguments->clientSocket, 3);
    EXPECT_FALSE(arguments->rateLimited);

    // In turn: no client socket, no database, a socket that is not a number, and an unknown option
    // beside valid ones.
    const std::vector<std::vector<const char*>> bad = {
        {"handler", "--database=/tmp/db"},
        {"handler", "--client-fd=3"},
        {"handler", "--database=/tmp/db", "--client-fd=x"},
        {"handler", "--database=/tmp/db", "--client-fd=3", "--url=https://x"},
    };
    for (const auto& args : bad) {
        // Otherwise the message of the previous case could pass for this one's.
        error.clear();
        EXPECT_FALSE(crash::parseHandlerArguments(static_cast<int>(args.size()), args.data(), error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(CrashHandler, TheTokenIsNotStoredWithAReport) {
    // The comparison is with the whole map, so dropping any other annotation along with the token
    // fails too.
    const auto stored = crash::storedAnnotations({{"token", "secret"}, {"companyCode", "7"}});
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"companyCode", "7"}}));
}

// A program that links the crash client and crashes: its minidump, what an
// independent reader (LLDB) makes of it, and its way to the crash service.
#include "CrashTestSupport.h"
#include "crash/CrashDatabase.h"
#include "crash/CrashReporter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const std::string token(64, 'a');  // the service's tokens are 64 lowercase hex digits

// A working directory laid out like the viewer's, with the handler in place.
class CrashReportTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so installHandler, which throws when its
    // link already exists, runs once per directory.
    void SetUp() override { installHandler(dir.path()); }

    std::map<std::string, std::string> uploadTo(int port, const fs::path& certificate) {
        return {{crash::uploadHostSetting, "127.0.0.1:" + std::to_string(port)},
                {crash::tokenSetting, token},
                {"OPVIEW_CRASH_CA_FILE", certificate.string()}};
    }

    // Runs the victim to its crash; the handler's process id.
    pid_t crashVictim(const std::string& company, const std::string& how, int expectedSignal,
                      const std::map<std::string, std::string>& environment = {}) {
        ChildProcess victim(CRASH_VICTIM_PATH, {company, how}, dir.path(), environment);
        // A line such as "started=1 handler=4711" parses to two fields; a missing line becomes an
        // empty one, so the checks below fail without an exception.
        const auto line = victim.readLine();
        EXPECT_TRUE(line) << victim.errorOutput();
        const auto fields = parseFields(line.value_or(""));
        EXPECT_EQ(fields.count("started") ? fields.at("started") : "", "1") << line.value_or("");
        const auto status = victim.wait();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns
        // the handler's id. The status is empty when the victim outlives the time bound, so it is
        // tested before the wait macros read it.
        EXPECT_TRUE(status && WIFSIGNALED(*status)) << victim.errorOutput();
        if (status && WIFSIGNALED(*status)) {
            EXPECT_EQ(WTERMSIG(*status), expectedSignal);
        }
        victimOutput = victim.errorOutputFile();
        return fields.count("handler") ? std::stoi(fields.at("handler")) : 0;
    }

    // What the victim and its handler wrote to standard error (complete once
    // the handler has ended).
    std::string handlerOutput() const { return readFile(victimOutput); }

    crash::CrashDatabase database() { return *crash::CrashDatabase::open(dir.path() / crash::databaseFolder); }

    TempDir dir;
    fs::path victimOutput;
};

}  // namespace

TEST_F(CrashReportTest, FatalSignalsLeaveAMinidumpThatLldbReads) {
    struct Case {
        std::string how;
        int signal;
        std::string signalName;
        std::vector<std::string> frames;  // innermost first
        int threads;
    };
    // The frames need not be adjacent, so libc's own frames between abort and main do no harm. A
    // crash on another thread ends in glibc's start_thread instead of main and adds one thread to
    // the count.
    const std::vector<Case> cases = {
        {"segv", SIGSEGV, "SIGSEGV", {"crashDeliberately", "crashThroughACaller", "main"}, 2},
        {"abort", SIGABRT, "SIGABRT", {"abort", "main"}, 2},
        {"thread", SIGSEGV, "SIGSEGV", {"crashDeliberately", "crashThroughACaller", "start_thread"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The cases share one directory: without this the second would find two pending reports
        // where one is expected.
        fs::remove_all(dir.path() / crash::databaseFolder);
        const pid_t handler = crashVictim("-5", c.how, c.signal);
        // The handler can outlive the victim, so the database is read only after the handler has
        // ended too.
        ASSERT_TRUE(waitForProcessEnd(handler));

        const auto pending = database().pendingReports();
        ASSERT_EQ(pending.size(), 1u) << handlerOutput();
        EXPECT_EQ(pending[0].annotations, (std::map<std::string, std::string>{
                                              {"companyCode", "-5"},
                                              {"format", "minidump"},
                                              {"productName", "Viewer"},
                                              {"version", ""},  // the victim's file has no version note
                                          }));
        EXPECT_EQ(pending[0].uploadAttempts, 0);  // no upload address: the report stays local

        const std::string lldb =
            lldbOnMinidump(pending[0].dumpFile, {"thread backtrace", "thread list", "image list"});
        EXPECT_NE(lldb.find("stop reason = signal " + c.signalName), std::string::npos) << lldb;
        // The crashing thread's frames, named, in order.
        std::size_t at = lldb.find("frame #0");
        for (const std::string& frame : c.frames) {
            // Each search starts at the previous match, which enforces the order. After a miss, at
            // is npos and every later frame is reported missing too.
            at = lldb.find(frame, at);
            EXPECT_NE(at, std::string::npos) << frame << " missing in:\n" << lldb;
        }
        // Every thread (main, the client's monitor, the crashing one) and the
        // program as a module.
        EXPECT_NE(lldb.find("thread #" + std::to_string(c.threads)), std::string::npos) << lldb;
        // LLDB numbers threads from 1: for a count of 2, thread #2 must appear and thread #3 must
        // not.
        EXPECT_EQ(lldb.find("thread #" + std::to_string(c.threads + 1)), std::string::npos) << lldb;
        EXPECT_NE(lldb.find(CRASH_VICTIM_PATH), std::string::npos) << lldb;
    }
}

TEST_F(CrashReportTest, UploadReachesTheServiceWithEveryAnnotationAndTheDump) {
    // The service keeps the fields it receives, token included, in files of its own folder; the
    // token search below covers only the database folder.
    UploadServer service(dir.path() / "service");
    const pid_t handler = crashVictim("-5", "segv", SIGSEGV, uploadTo(service.port(), service.certificate()));
    ASSERT_TRUE(waitForProcessEnd(handler));

    EXPECT_TRUE(database().pendingReports().empty()) << handlerOutput();
    const auto completed = database().completedReports();
    ASSERT_EQ(completed.size(), 1u) << handlerOutput();
    EXPECT_EQ(completed[0].serverReportId, "CrashID=test-1");

    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fields, (std::map<std::string, std::string>{
                                     {"token", token},
                                     {"format", "minidump"},
                                     {"companyCode", "-5"},
                                     {"version", ""},
                                     {"productName", "Viewer"},
                                 }));
    ASSERT_EQ(uploads[0].files.count("upload_file_minidump"), 1u);
    EXPECT_EQ(uploads[0].files.at("upload_file_minidump"), readFile(completed[0].dumpFile));
    // MDMP is the signature a minidump starts with. The comparison above would also hold for two
    // empty files; this one would not.
    EXPECT_EQ(uploads[0].files.at("upload_file_minidump").substr(0, 4), "MDMP");
    EXPECT_EQ(uploads[0].filenames.at("upload_file_minidump"), completed[0].id + ".dmp");

    // The token is a secret: nowhere in the database, nowhere in the output.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / crash::databaseFolder))
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find(token), std::string::npos) << entry.path();
        }
    EXPECT_EQ(handlerOutput().find(token), std::string::npos);
}

TEST_F(CrashReportTest, ReportThatCannotBeUploadedIsTriedAgainAtTheNextStart) {
    const fs::path unreachableCertificate = dir.path() / "none.pem";
    // Nothing listens on this port, so the upload fails and the report must survive for a later
    // try.
    const pid_t first = crashVictim("-5", "segv", SIGSEGV, uploadTo(unusedPort(), unreachableCertificate));
    ASSERT_TRUE(waitForProcessEnd(first));
    auto pending = database().pendingReports();
    ASSERT_EQ(pending.size(), 1u) << handlerOutput();
    EXPECT_EQ(pending[0].uploadAttempts, 1);
    // Read before the second victim starts: it has the same program and directory, so its
    // ChildProcess truncates the same error file.
    EXPECT_NE(handlerOutput().find("stays pending"), std::string::npos) << handlerOutput();

    // The next start of a program with crash reporting sends it.
    UploadServer service(dir.path() / "service");
    {
        // Company 7 differs from the crashed program's -5, so the upload shows whose annotations
        // were sent. The argument "wait" keeps this victim running until a command arrives on its
        // input.
        ChildProcess victim(CRASH_VICTIM_PATH, {"7", "wait"}, dir.path(), uploadTo(service.port(), service.certificate()));
        ASSERT_TRUE(victim.readLine());
        ASSERT_TRUE(waitUntil([&] { return !database().completedReports().empty(); })) << victim.errorOutput();
        victim.writeLine("exit");
        ASSERT_TRUE(victim.wait());
    }
    EXPECT_TRUE(database().pendingReports().empty());
    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fields.at("companyCode"), "-5");  // the crashed program's, not the new one's
    EXPECT_EQ(uploads[0].fields.at("token"), token);
    // One failed try in the first run and one successful try in this one: the count carries over
    // on disk.
    EXPECT_EQ(database().completedReports()[0].uploadAttempts, 2);
}

TEST_F(CrashReportTest, HandlerThatDiesIsStartedAgainAndStillReportsTheCrash) {
    ChildProcess victim(CRASH_VICTIM_PATH, {"0", "wait"}, dir.path(), {});
    const auto started = parseFields(victim.readLine().value_or(""));
    ASSERT_EQ(started.at("started"), "1");
    const pid_t firstHandler = std::stoi(started.at("handler"));
    // SIGKILL cannot be caught, so the handler gets no chance to clean up or to tell its client.
    ASSERT_EQ(::kill(firstHandler, SIGKILL), 0);

    pid_t secondHandler = 0;
    // The new handler appears some time after the kill, so the victim is asked until it names a
    // different one. A missing answer counts as 0 and leads to another round.
    ASSERT_TRUE(waitUntil([&] {
        victim.writeLine("handler");
        secondHandler = std::stoi(victim.readLine().value_or("0"));
        return secondHandler != 0 && secondHandler != firstHandler;
    }));
    victim.writeLine("segv");
    const auto status = victim.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    ASSERT_TRUE(waitForProcessEnd(secondHandler));
    EXPECT_EQ(database().pendingReports().size(), 1u) << victim.errorOutput();
}

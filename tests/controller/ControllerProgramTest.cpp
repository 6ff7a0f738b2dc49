// opcontrol run as a program, with a fake viewer program in place of opview.

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// What one finished run of opcontrol left behind: its exit code and the full text of both output
// streams.
struct ControllerRun {
    int exitCode = -1;
    std::string out;
    std::string err;

    // The lines of standard output that start with prefix, in order.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream in(out);
        // rfind with position 0 can match only at the very start, which makes it a prefix test. A
        // last line without a line end is still found.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
};

// A file that cannot be opened gives an empty string, so a child that failed before creating its
// output files shows up as empty output.
std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs opcontrol in dir with standard input from a file of that text.
ControllerRun runController(const TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
    const fs::path in = dir.path() / "stdin.txt", out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // and the file closed before the child opens it.
    std::ofstream(in) << input;
    // Put in front so that a test can pass a --viewer of its own, which then comes later on the
    // command line.
    args.insert(args.begin(), {"--viewer", FAKE_VIEWER_PATH});
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // must not run or be flushed twice. 127 marks a child that never became opcontrol.
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        const int inFd = open(in.c_str(), O_RDONLY);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (inFd < 0 || outFd < 0 || errFd < 0) _exit(127);
        // Descriptors 0 to 2 survive execv, so opcontrol starts with its standard streams already
        // tied to the three files.
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The pointers refer to the strings inside args, which must not change or go away before
        // execv. The null pointer added last ends the list.
        std::vector<char*> argv{const_cast<char*>(OPCONTROL_PATH)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(OPCONTROL_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    // The output files are read only after opcontrol has ended, so they hold everything it wrote.
    waitpid(pid, &status, 0);
    ControllerRun run;
    // Death by a signal is given as 128 plus its number, as shells do, so SIGTERM (15) reads as
    // 143.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// The stream is closed when its statement ends, so the script is complete on disk before a run
// starts.
fs::path writeScript(const TempDir& dir, const std::string& text) {
    const fs::path file = dir.path() / "script.txt";
    std::ofstream(file) << text;
    return file;
}

}  // namespace

TEST(ControllerProgram, ScriptDrivesTheViewerAndEndsWithItsExitCode) {
    TempDir dir;
    // The order of the waits matters. On connect the fake viewer sends 56 and then 50; waiting for
    // 50 first passes over that 56, so the next wait can be met only by the 56 that answers "color
    // 16". "wait 51" likewise holds back the raw 16 until the record start has come in.
    const auto script = writeScript(dir,
                                    "# a whole session\n"
                                    "wait ready-for-update\n"
                                    "color 16\n"
                                    "wait update-controls\n"
                                    "refresh\nfit\nfullscreen\nexitfullscreen\nresize\nmonitor\n"
                                    "control on\ncontrol off\ncanvas hide\ntaskmgr\nctrlaltdel\n"
                                    "record start\n"
                                    "wait 51\n"
                                    "raw 16 2\n"
                                    "close\n");
    // The arguments after "--" reach the fake viewer, which exits with 7 when it gets the close
    // request.
    const ControllerRun run = runController(dir, {"--script", script.string(), "192.168.1.20:5900", "--", "--exit-code", "7"});
    EXPECT_EQ(run.exitCode, 7) << run.err;
    // The answers 2 and 3 appear without a script line: opcontrol sends them by itself when 50 and
    // 51 arrive, ahead of the command that follows the matching wait.
    EXPECT_EQ(run.lines("fake: "), (std::vector<std::string>{
                                       "fake: 1 connect 192.168.1.20:5900",
                                       "fake: 2 ready-for-update-reply",
                                       "fake: 5 change-color 16",
                                       "fake: 8 refresh",
                                       "fake: 9 fit-screen",
                                       "fake: 10 full-screen",
                                       "fake: 18 exit-full-screen",
                                       "fake: 4 resize",
                                       "fake: 6 change-monitor",
                                       "fake: 13 yield take (0)",
                                       "fake: 13 yield yield (1)",
                                       "fake: 14 show-canvas hide (0)",
                                       "fake: 11 open-task-manager",
                                       "fake: 12 ctrl-alt-del",
                                       "fake: 15 record-begin",
                                       "fake: 3 record-start-reply",
                                       "fake: 16 record-start-failure 2 (no meaning)",
                                       "fake: 7 close",
                                   }));
    const auto received = run.lines("<- ");
    ASSERT_EQ(received.size(), 4u) << run.out;
    // Only the start of the line and its colour are compared. The 8 is what the fake viewer
    // reports on connect, the 16 what it reports after the change.
    EXPECT_EQ(received[0].rfind("<- 56 update-controls remoteFits=0 ", 0), 0u);
    EXPECT_NE(received[0].find(" colour=8"), std::string::npos);
    EXPECT_EQ(received[1], "<- 50 ready-for-update");
    EXPECT_NE(received[2].find(" colour=16"), std::string::npos);
    EXPECT_EQ(received[3], "<- 51 record-start");
    EXPECT_NE(run.out.find("# viewer exited with code 7"), std::string::npos);
}

TEST(ControllerProgram, TypedCommandsSurviveMistakes) {
    TempDir dir;
    // The last line has no line end and must still count.
    const ControllerRun run =
        runController(dir, {"--record-reply", "fail"}, "help\nbogus\nrecord start\nwait 51 5000\ncolor\nclose");
    // With typed input a bad line is reported and the next one still runs, so two mistakes leave
    // the exit code at 0.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("control on|off"), std::string::npos) << "help prints the command list";
    EXPECT_NE(run.err.find("unknown command: bogus"), std::string::npos);
    EXPECT_NE(run.err.find("usage: color"), std::string::npos);
    // "fail" makes opcontrol answer 51 with code 16 and payload 1. The two bad lines and "help"
    // send nothing to the viewer.
    EXPECT_EQ(run.lines("fake: "), (std::vector<std::string>{"fake: 15 record-begin",
                                                            "fake: 16 record-start-failure 1 (file cannot be opened)",
                                                            "fake: 7 close"}));
}

TEST(ControllerProgram, FailedWaitClosesTheViewerAndFailsTheRun) {
    TempDir dir;
    // The fake viewer sends 51 only after a record-begin request, which this script never makes,
    // so the wait has to time out.
    const auto script = writeScript(dir, "wait record-start 100\nrefresh\n");
    const ControllerRun run = runController(dir, {"--script", script.string()});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("wait 51: no such message within 100 ms"), std::string::npos);
    // The refresh after the failed wait is never sent; the close comes from opcontrol itself, as
    // the script has none.
    EXPECT_EQ(run.lines("fake: "), std::vector<std::string>{"fake: 7 close"}) << "the script stops at the failure";
}

TEST(ControllerProgram, WithoutReadyReplyTheViewerHearsNothing) {
    TempDir dir;
    // Waiting for 50 proves that the viewer's ready message had arrived before the close, so the
    // missing reply is not just a matter of timing.
    const auto script = writeScript(dir, "wait 50\nclose\n");
    const ControllerRun run = runController(dir, {"--no-ready-reply", "--script", script.string(), "127.0.0.1:5900"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.lines("fake: "), (std::vector<std::string>{"fake: 1 connect 127.0.0.1:5900", "fake: 7 close"}));
}

TEST(ControllerProgram, BadScriptStopsBeforeAnythingStarts) {
    TempDir dir;
    const auto script = writeScript(dir, "refresh\ncolour 16\nwait\n");
    const ControllerRun run = runController(dir, {"--script", script.string()});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("script.txt:2: unknown command: colour"), std::string::npos);
    EXPECT_NE(run.err.find("script.txt:3: usage: wait"), std::string::npos);
    // The whole script is checked before the viewer is launched, so even the valid first line has
    // no effect.
    EXPECT_EQ(run.out.find("# started"), std::string::npos);
}

TEST(ControllerProgram, ViewerThatEndsBeforeConnectingGivesItsCode) {
    TempDir dir;
    // The fake viewer returns 5 at once without connecting, so opcontrol has to notice the exit
    // while it is still waiting for a connection.
    const ControllerRun run = runController(dir, {"--", "--no-connect", "--exit-code", "5"});
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_NE(run.err.find("exited with code 5 before it connected"), std::string::npos);
}

TEST(ControllerProgram, ViewerThatIgnoresCloseIsEnded) {
    TempDir dir;
    const auto script = writeScript(dir, "close\n");
    // With --linger the fake viewer ignores the close request and sleeps on after the connection
    // ends, so only a signal can stop it once the 200 ms are over.
    const ControllerRun run = runController(dir, {"--exit-timeout", "200", "--script", script.string(), "--", "--linger"});
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    EXPECT_NE(run.err.find("did not exit"), std::string::npos);
}

// The viewer says on its standard error why its session ended; the
// transcript shows the reason, and the viewer's lines still reach
// opcontrol's standard error.
TEST(ControllerProgram, PrintsWhyTheViewerSaysItsSessionEnded) {
    TempDir dir;
    const auto script = writeScript(dir, "close\n");
    // The fake viewer writes this text to standard error when the close request arrives, just
    // before it exits.
    const ControllerRun run = runController(
        dir, {"--script", script.string(), "--", "--stderr", "opview: the agent closed the connection: session ended"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The transcript keeps only the middle of the viewer's line, without the leading program name
    // and the trailing "session ended".
    EXPECT_EQ(run.lines("# session ended"),
              std::vector<std::string>{"# session ended: the agent closed the connection"});
    // The reason has to stand directly before the exit line, so the viewer's last words must be
    // handled before its exit is printed.
    EXPECT_NE(run.out.find("# session ended: the agent closed the connection\n# viewer exited with code 0"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("opview: the agent closed the connection: session ended\n"), std::string::npos) << run.err;
}

TEST(ControllerProgram, MissingViewerProgramIsASetupFailure) {
    TempDir dir;
    // This --viewer follows the one runController puts in front, and the later one counts.
    const ControllerRun run = runController(dir, {"--viewer", (dir.path() / "no-such-viewer").string()});
    // 4 keeps a viewer that cannot be started apart from a bad script, which gives 2, and a failed
    // wait, which gives 3.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("cannot start"), std::string::npos);
}

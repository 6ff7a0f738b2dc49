#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "viewer/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <stdexcept>

namespace {

CommandLineResult parse(std::vector<std::string> args, ViewerParameters& params) {
    args.insert(args.begin(), "opview");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data(), params);
}

}  // namespace

TEST(CommandLine, AbsentOptionsKeepTheDefaults) {
    ViewerParameters p;
    const auto result = parse({"--signaling", "127.0.0.1:5000"}, p);
    EXPECT_EQ(result.action, CommandLineResult::Action::Run);
    EXPECT_EQ(result.company, 0);
    EXPECT_EQ(p.controlHost, "127.0.0.1");
    EXPECT_EQ(p.controlPort, 5000);
    EXPECT_EQ(p.serverHost, "");
    EXPECT_EQ(p.serverPort, 0);
    EXPECT_FALSE(p.recordFromBeginning);
    EXPECT_EQ(p.keepAliveSeconds, 60);
    EXPECT_EQ(p.colorDepth, 8);
    EXPECT_FALSE(p.viewOnly);
    EXPECT_TRUE(p.cacheEnabled);
    EXPECT_EQ(p.cacheSize, 300);
    EXPECT_TRUE(p.doubleEncoder);
    EXPECT_EQ(p.jpegQuality, 1);
    EXPECT_TRUE(p.obfuscation);
    EXPECT_EQ(p.encoder, 2);
    EXPECT_EQ(p.nativeWindowHandle, 0);
    EXPECT_FALSE(p.playback);
    EXPECT_FALSE(p.hidden);
    EXPECT_TRUE(p.filterTab);
    EXPECT_EQ(p.sendTimeoutSeconds, 30);
    EXPECT_EQ(p.screenBudgetMiB, 512);
}

TEST(CommandLine, EveryOptionReachesItsDestination) {
    ViewerParameters p;
    const auto result = parse({"--signaling=10.0.0.1:5000:9", "--color", "70000", "--keepalive", "15", "--record",
                               "true", "--encoder", "65537", "--doubleenc", "0", "--cache=false", "--cachesize",
                               "70000", "--jpegq", "7", "--obf", "false", "--handle", "4242", "--company", "-5",
                               "--filtertab", "0", "--sendtimeout", "5", "--screenbudget", "64"},
                              p);
    EXPECT_EQ(p.controlHost, "10.0.0.1");
    EXPECT_EQ(p.controlPort, 5000);  // the third piece is ignored
    EXPECT_EQ(p.colorDepth, 4464);   // 70000 truncated to 16 bits
    EXPECT_EQ(p.keepAliveSeconds, 15);
    EXPECT_TRUE(p.recordFromBeginning);
    EXPECT_EQ(p.encoder, 1);
    EXPECT_FALSE(p.doubleEncoder);
    EXPECT_FALSE(p.cacheEnabled);
    EXPECT_EQ(p.cacheSize, 70000);
    EXPECT_EQ(p.jpegQuality, 7);
    EXPECT_FALSE(p.obfuscation);
    EXPECT_EQ(p.nativeWindowHandle, 4242);
    EXPECT_EQ(result.company, -5);
    EXPECT_FALSE(p.filterTab);
    EXPECT_EQ(p.sendTimeoutSeconds, 5);
    EXPECT_EQ(p.screenBudgetMiB, 64);
}

TEST(CommandLine, PortFollowsStringToIntegerRules) {
    const struct {
        const char* value;
        int port;
    } accepted[] = {{"h: 5000", 5000}, {"h:+12", 12}, {"h:80abc", 80}, {"h:-1", -1}, {":7", 7}};
    for (const auto& c : accepted) {
        ViewerParameters p;
        applySignaling(c.value, p);
        EXPECT_EQ(p.controlPort, c.port) << c.value;
    }
    ViewerParameters p;
    EXPECT_THROW(applySignaling("h:", p), std::invalid_argument);
    EXPECT_THROW(applySignaling("h", p), std::invalid_argument);
    EXPECT_THROW(applySignaling("h:x1", p), std::invalid_argument);
    EXPECT_THROW(applySignaling("h:2147483648", p), std::out_of_range);
    EXPECT_EQ(p.controlHost, "");  // nothing is stored from a refused value
}

TEST(CommandLine, HelpAndVersionNeedNoSignaling) {
    ViewerParameters p;
    const auto help = parse({"-h"}, p);
    EXPECT_EQ(help.action, CommandLineResult::Action::PrintHelp);
    EXPECT_NE(help.helpText.find("Options:"), std::string::npos);
    EXPECT_NE(help.helpText.find("If true and TAB key pressed send it to customer"), std::string::npos);
    EXPECT_EQ(parse({"--version"}, p).action, CommandLineResult::Action::PrintVersion);
}

// The real program: every bad command line ends with the top-level line and
// 574, which a Linux parent sees as its low byte, 62.
TEST(CommandLine, BadCommandLinesExitWith574) {
    const struct {
        std::vector<std::string> args;
        const char* libraryText;
    } cases[] = {
        {{}, "the option '--signaling' is required but missing"},
        {{"--signaling", "127.0.0.1:"}, "invalid stoi argument"},
        {{"--signaling", "127.0.0.1"}, "invalid stoi argument"},
        {{"--signaling", "127.0.0.1:99999999999"}, "stoi argument out of range"},
        {{"--signaling", "a:1", "--bogus", "1"}, "unrecognised option '--bogus'"},
        {{"--signaling", "a:1", "--signaling", "b:2"}, "option '--signaling' cannot be specified more than once"},
        {{"--signaling", "a:1", "--color", "many"}, "the argument ('many') for option '--color' is invalid"},
        {{"--signaling", "a:1", "--record", "maybe"}, "the argument ('maybe') for option '--record' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {{"--signaling", "a:1", "--cache"}, "the required argument for option '--cache' is missing"},
        // A keep-alive interval of 0 is none; negative or beyond a day is refused.
        {{"--signaling", "a:1", "--keepalive", "-1"}, "the argument ('-1') for option '--keepalive' is out of range (0 to 86400 seconds, 0 for none)"},
        {{"--signaling", "a:1", "--keepalive", "86401"}, "the argument ('86401') for option '--keepalive' is out of range (0 to 86400 seconds, 0 for none)"},
        {{"--signaling", "a:1", "--keepalive", "1073741825"}, "the argument ('1073741825') for option '--keepalive' is out of range (0 to 86400 seconds, 0 for none)"},
        {{"--signaling", "a:1", "--sendtimeout", "-1"}, "the argument ('-1') for option '--sendtimeout' is out of range (0 to 86400 seconds, 0 for none)"},
        {{"--signaling", "a:1", "--screenbudget", "2049"}, "the argument ('2049') for option '--screenbudget' is out of range (0 to 2048 MiB, 0 for none)"},
    };
    TempDir temp;
    for (const auto& c : cases) {
        const auto run = runProgram(OPVIEW_PATH, c.args, temp.path());
        EXPECT_EQ(run.exitCode, 574 & 0xFF) << c.libraryText;
        EXPECT_EQ(run.err, std::string("Unhandled Exception reached the top of main: ") + c.libraryText +
                               ", application will now exit\n");
    }
}

// A display that cannot be opened ends the program as any error at its
// start does, not with Qt's abort and a crash dump.
TEST(CommandLine, ADisplayThatCannotBeOpenedIsOneLineAndTheStartFailureCode) {
    struct SavedEnv {
        std::string name;
        std::optional<std::string> value;
        explicit SavedEnv(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) value = v;
        }
        ~SavedEnv() {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    } display("DISPLAY"), platform("QT_QPA_PLATFORM"), wayland("WAYLAND_DISPLAY");
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X237"));
    setenv("DISPLAY", ":237", 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    TempDir temp;
    const auto run = runProgram(OPVIEW_PATH, {"--signaling", "127.0.0.1:1"}, temp.path());
    EXPECT_EQ(run.exitCode, 574 & 0xFF);
    EXPECT_EQ(run.err, "Unhandled Exception reached the top of main: cannot open the display \":237\", "
                       "application will now exit\n");
}

TEST(CommandLine, ProgramHelpVersionAndRun) {
    TempDir temp;
    const auto help = runProgram(OPVIEW_PATH, {"--help"}, temp.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Options:\n", 0), 0u) << help.out;

    const auto version = runProgram(OPVIEW_PATH, {"--version"}, temp.path());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("opview ", 0), 0u);

    // A good command line writes today's log in ./Log.
    const auto run = runProgram(OPVIEW_PATH, {"--signaling", "127.0.0.1:1"}, temp.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "Log"));
    EXPECT_FALSE(std::filesystem::is_empty(temp.path() / "Log"));
}

/*
 * Checks how opcontrol's text input becomes data, without opening a connection or starting a
 * program. parseCommand turns one line into a command or an error, and parseControllerOptions does
 * the same for a whole argument list. Tables of good input check the exact codes, payloads and
 * times, and tables of bad input check that nothing is returned without a reason.
 */
#include "tools/controller/ControllerApp.h"
#include "tools/controller/ControllerCommand.h"

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;
using Kind = ControllerCommand::Kind;

TEST(ControllerCommand, RequestsBecomeTheirCodeAndPayload) {
    struct Case {
        std::string line;
        std::uint16_t code;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"connect 192.168.1.20:5900", 1, {0x14, 0x01, 0xA8, 0xC0, 0x0C, 0x17}},
        {"connect localhost:0x170c", 1, {0x01, 0x00, 0x00, 0x7F, 0x0C, 0x17}},
        {"ready", 2, {}},
        {"record-ok", 3, {}},
        {"resize", 4, {}},
        {"color 16", 5, {16}},
        {"  color   100  # trailing comment", 5, {100}},
        {"monitor", 6, {}},
        {"close", 7, {}},
        {"refresh", 8, {}},
        {"fit", 9, {}},
        {"fullscreen", 10, {}},
        {"taskmgr", 11, {}},
        {"ctrlaltdel", 12, {}},
        {"control on", 13, {0}},
        {"control off", 13, {1}},
        {"canvas show", 14, {1}},
        {"canvas hide", 14, {0}},
        {"record start", 15, {}},
        {"record-fail", 16, {1}},
        {"record-fail 2", 16, {2}},
        {"exitfullscreen", 18, {}},
        {"raw 17", 17, {}},
        {"raw 0xFFFF 1 0x02 255", 0xFFFF, {1, 2, 255}},
    };
    for (const auto& c : cases) {
        const ParsedCommand parsed = parseCommand(c.line);
        // Must be an ASSERT, since the lines below dereference command.
        ASSERT_TRUE(parsed.command) << c.line << ": " << parsed.error;
        EXPECT_EQ(parsed.command->kind, Kind::send) << c.line;
        EXPECT_EQ(parsed.command->code, c.code) << c.line;
        EXPECT_EQ(parsed.command->payload, c.payload) << c.line;
    }
}

TEST(ControllerCommand, SleepAndWaitCarryTheirTimes) {
    const auto sleep = parseCommand("sleep 250").command;
    ASSERT_TRUE(sleep);
    EXPECT_EQ(sleep->kind, Kind::sleep);
    EXPECT_EQ(sleep->duration.count(), 250);

    // Without a time the default applies. A message can be given by number or by name, so
    // update-controls below becomes 56.
    const auto byNumber = parseCommand("wait 50").command;
    ASSERT_TRUE(byNumber);
    EXPECT_EQ(byNumber->kind, Kind::wait);
    EXPECT_EQ(byNumber->code, 50);
    EXPECT_EQ(byNumber->duration, defaultWaitTimeout);

    const auto byName = parseCommand("wait update-controls 1500").command;
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->code, 56);
    EXPECT_EQ(byName->duration.count(), 1500);

    // "end" is no message name: it gives a kind of its own, with the time in the same place as for
    // a message.
    const auto end = parseCommand("wait end 40").command;
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::waitEnd);
    EXPECT_EQ(end->duration.count(), 40);
}

TEST(ControllerCommand, BlankLinesAndCommentsAreNothing) {
    for (const std::string line : {"", "   ", "# connect 1.2.3.4:5", "\t# x"}) {
        // Neither a command nor an error means there is nothing to do, so a caller has to look at
        // error to tell a blank line from a bad one.
        const ParsedCommand parsed = parseCommand(line);
        EXPECT_FALSE(parsed.command) << line;
        EXPECT_TRUE(parsed.error.empty()) << line;
    }
}

TEST(ControllerCommand, BadLinesAreRejectedWithAReason) {
    // The numbers sit just past their limits: 256 does not fit a payload byte, and 65536 fits
    // neither a port nor a 16-bit code. Surplus arguments, as in "refresh now", are errors too.
    for (const std::string line :
         {"bogus", "refresh now", "color", "color x", "color 256", "color -1", "control maybe", "canvas",
          "record stop", "record-fail 300", "connect", "connect 1.2.3.4", "connect 1.2.3.4:65536",
          "connect 1.2.3.4:port", "raw", "raw 65536", "raw 5 256", "raw 5 x",
          "sleep", "sleep -5", "sleep 1.5", "wait", "wait 50 soon", "wait no-such-message", "wait 50 1 2"}) {
        const ParsedCommand parsed = parseCommand(line);
        EXPECT_FALSE(parsed.command) << line;
        EXPECT_FALSE(parsed.error.empty()) << line;
    }
}

TEST(ControllerOptions, CommandLineFillsTheOptions) {
    std::string error;
    // Everything after "--" goes to the viewer unparsed. The second "--port" therefore neither
    // replaces 4000 nor fails, although "x" is no port number.
    const auto options = parseControllerOptions(
        {"--port", "4000", "--viewer", "/x/opview", "--script", "s.txt", "--no-ready-reply", "--record-reply",
         "none", "--connect-timeout", "500", "--exit-timeout", "700", "10.0.0.2:5901", "--", "--color", "16",
         "--port", "x"},
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->port, 4000);
    EXPECT_EQ(options->viewerProgram, "/x/opview");
    EXPECT_EQ(options->scriptFile, "s.txt");
    EXPECT_FALSE(options->answerReady);
    EXPECT_EQ(options->recordReply, RecordReply::none);
    EXPECT_EQ(options->connectTimeout.count(), 500);
    EXPECT_EQ(options->exitTimeout.count(), 700);
    EXPECT_EQ(options->agent, "10.0.0.2:5901");
    EXPECT_TRUE(options->startViewer);
    EXPECT_EQ(options->viewerArgs, (std::vector<std::string>{"--color", "16", "--port", "x"}));

    const auto defaults = parseControllerOptions({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->port, 0);
    EXPECT_TRUE(defaults->answerReady);
    EXPECT_EQ(defaults->recordReply, RecordReply::success);
    EXPECT_FALSE(defaults->agent);
    EXPECT_FALSE(defaults->scriptFile);
}

TEST(ControllerOptions, BadCommandLinesAreRejected) {
    // Covers missing values, values out of range, a second agent address and an address without a
    // port. "--color" is a viewer option and is rejected here because no "--" precedes it.
    const std::vector<std::vector<std::string>> cases = {
        {"--port"}, {"--port", "65536"}, {"--port", "-1"}, {"--record-reply", "maybe"}, {"--connect-timeout", "soon"},
        {"--color", "16"}, {"1.2.3.4:5", "1.2.3.4:6"}, {"1.2.3.4"}, {"1.2.3.4:99999"},
    };
    for (const auto& args : cases) {
        std::string error;
        // args[0] exists because no row in the table is empty.
        EXPECT_FALSE(parseControllerOptions(args, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

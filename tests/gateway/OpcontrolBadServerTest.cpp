// opcontrol --vnc against servers that fail the opening: one line on
// standard error, no viewer, and the exit code of the failure's kind.
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "tools/testagent/AgentConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testagent::AgentConnection;
using testagent::WireBuilder;

namespace {

// A listener on a loopback port whose one connection runs the script.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(AgentConnection&)> script) {
        // The socket is bound with port zero, so the kernel picks a free port, and getsockname
        // then tells which one. Listening starts before the constructor returns, so a client may
        // connect at once: the kernel queues it until the worker reaches accept4.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The thread uses this object through its pointer, so it starts only after listener and
        // port are set.
        worker = std::thread([this, script = std::move(script)] {
            const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The accept fails when the destructor shuts the listener down before a client came;
            // the script is then skipped.
            if (s < 0) return;
            AgentConnection connection(s);
            connection.timeout = 5000ms;
            // An exception leaving a thread function would end the whole test program. A broken
            // exchange just ends the script, and the test judges the client by its exit code and
            // output.
            try {
                script(connection);
            } catch (const testagent::AgentError&) {
            }
        });
    }
    // The shutdown wakes a worker still blocked in accept4, so that the join can finish. The
    // descriptor is closed last, because the worker may use it until it has ended.
    ~ScriptedServer() {
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    std::uint16_t port = 0;

private:
    int listener = -1;
    std::thread worker;
};

// opcontrol run in a directory of its own, against a server on a loopback
// port.
class OpcontrolBadServerTest : public ::testing::Test {
protected:
    ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) {
        return runProgram(program, arguments, dir.path());
    }
    // The double colon gives a port as it is; after a single colon the number would be taken as a
    // display and counted from 5900.
    static std::string address(std::uint16_t port) { return "127.0.0.1::" + std::to_string(port); }

    TempDir dir;
};

TEST_F(OpcontrolBadServerTest, FailedOpeningsEndWithOneLineAndTheirExitCode) {
    struct Case {
        const char* what;
        std::function<void(AgentConnection&)> script;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"not RFB", [](AgentConnection& s) { s.send(WireBuilder().text("HTTP/1.1 400 Bad\r\n\r\n")); }, 6,
         "not an RFB server"},
        {"closes mid-opening",
         [](AgentConnection& s) {
             // The script ends after the version exchange and its connection object goes with it,
             // so the client meets a close where the security types should follow.
             s.sendVersion("RFB", 3, 8);
             s.readClientVersion();
         },
         6, "closed the connection during the opening"},
        {"refuses",
         [](AgentConnection& s) {
             s.sendVersion("RFB", 3, 8);
             s.readClientVersion();
             // A count of zero security types is how RFB 3.8 refuses a client; the reason text
             // follows it.
             s.send(WireBuilder().u8(0));
             s.sendReason("Too many security failures");
         },
         7, "Too many security failures"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        const ProgramResult result = run(OPCONTROL_PATH, {"--viewer", "/bin/false", "--vnc", address(server.port)});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.what << ": " << result.err;
        // Counting newlines catches both a second line and a message that lacks its line end.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ": " << result.err;
        EXPECT_EQ(result.out.find("started"), std::string::npos) << c.what << ": no viewer for a failed opening";
    }
}

TEST_F(OpcontrolBadServerTest, AnUnreachableServerEndsWithItsExitCode) {
    // Nobody listens on a port just released.
    std::uint16_t unused;
    {
        // No client ever connects here, so the script never runs: leaving the block stops the
        // listener and frees the port, whose number was copied before.
        ScriptedServer released([](AgentConnection&) {});
        unused = released.port;
    }
    const ProgramResult unreachable = run(OPCONTROL_PATH, {"--vnc", address(unused)});
    EXPECT_EQ(unreachable.exitCode, 5) << unreachable.err;
}

TEST_F(OpcontrolBadServerTest, APasswordAskedForWithoutATerminalIsAClearErrorNotAHang) {
    ScriptedServer wantsPassword([](AgentConnection& s) {
        s.sendVersion("RFB", 3, 8);
        s.readClientVersion();
        s.send(WireBuilder().u8(1).u8(2));
        s.readU8();
        s.send(testagent::Bytes(16, 1));
        // Holding the connection open makes the missing password the only reason to fail; a close
        // here could end in the exit code 6 of a broken opening.
        s.readUntilClosed();
    });
    // setsid starts the program in a new session, which has no controlling terminal to ask on.
    // With -w it waits for the program and hands on its exit code.
    const ProgramResult noPassword =
        run("/usr/bin/setsid", {"-w", OPCONTROL_PATH, "--vnc", address(wantsPassword.port)});
    EXPECT_EQ(noPassword.exitCode, 8) << noPassword.err;
    EXPECT_NE(noPassword.err.find("--password-file"), std::string::npos) << noPassword.err;
}

}  // namespace

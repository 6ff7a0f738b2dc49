// The gateway's side of real servers' openings, against a scripted server on
// the other end of a socket pair.
#include "rfb/Security.h"
#include "tools/gateway/GatewayError.h"
#include "tools/gateway/VncAddress.h"
#include "tools/gateway/VncServerOpening.h"
#include "tools/testagent/AgentConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sys/socket.h>

using testagent::AgentConnection;
using testagent::Bytes;
using testagent::WireBuilder;

namespace {

TEST(VncAddressTest, DisplaysAndPortsAsVncUsersWriteThem) {
    struct Case {
        const char* text;
        const char* host;
        int port;  // 0: refused
    };
    // A single colon adds a display number to 5900, so host:1 gives 5901 and host:60000 is
    // refused, as 65900 exceeds the highest port, 65535. Brackets keep the colons of an IPv6
    // address apart from the one before the display or port.
    const Case cases[] = {
        {"example.org", "example.org", 5900},
        {"host:1", "host", 5901},
        {"host::5999", "host", 5999},
        {"10.0.0.2:0", "10.0.0.2", 5900},
        {"[::1]:2", "::1", 5902},
        {"[::1]::6000", "::1", 6000},
        {":1", "", 0},
        {"host:x", "", 0},
        {"host::0", "", 0},
        {"host::65536", "", 0},
        {"host:60000", "", 0},
        {"host:", "", 0},
        {"[::1", "", 0},
        {"host:1:2", "", 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto address = parseVncAddress(c.text, error);
        // A refusal needs both signs: no address, and a text that tells the user why.
        if (c.port == 0) {
            EXPECT_FALSE(address) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            ASSERT_TRUE(address) << c.text << ": " << error;
            EXPECT_EQ(address->host, c.host) << c.text;
            EXPECT_EQ(address->port, c.port) << c.text;
        }
    }
}

// The server's script runs on its own thread; the opening on the test's.
struct Outcome {
    // Set only when the opening returns normally; a GatewayError fills failure and message
    // instead, so result and failure are never both set.
    std::optional<VncOpeningResult> result;
    std::optional<GatewayFailure> failure;
    std::string message;
};

// Plays the script on one end of a socket pair and runs the gateway's opening on the other. Script
// and settings are used by reference, which holds because the server thread is awaited before the
// return.
Outcome runAgainst(const std::function<void(AgentConnection&)>& script, VncOpeningSettings settings = {}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    auto server = std::async(std::launch::async, [&, socket = pair[1]] {
        AgentConnection connection(socket);
        connection.timeout = std::chrono::milliseconds(5000);
        try {
            script(connection);
        } catch (const testagent::AgentError&) {
            // the gateway gave up first: its outcome says why
        }
    });
    Outcome outcome;
    {
        // The transport lives in a block of its own so that it is gone before server.get(). A
        // script in readUntilClosed waits for that end of the connection; with the transport still
        // alive, both sides would wait for each other until the script's timeout.
        ServerTransport transport(pair[0]);
        try {
            outcome.result = runVncServerOpening(transport, settings);
        } catch (const GatewayError& e) {
            outcome.failure = e.failure;
            outcome.message = e.what();
        }
    }
    // Waiting here also makes the variables a script wrote, such as the answer or the chosen type,
    // ready for the test to read. An exception other than AgentError is rethrown at this point.
    server.get();
    return outcome;
}

void sendServerInit(AgentConnection& c, const std::string& name = "desk") {
    c.sendServerInit(640, 480, testagent::defaultServerFormat(), name);
}

VncOpeningSettings withPassword(std::string password) {
    VncOpeningSettings settings;
    settings.password = [password] { return password; };
    return settings;
}

// The answer is the highest of 3.3, 3.7 and 3.8 that the server can follow: 3.5 falls back to 3.3,
// while 3.889 and 4.1 are answered with 3.8. The script then speaks the dialect of the agreed
// version, so a gateway that answered one version but followed another would get out of step.
TEST(VncServerOpeningTest, SpeaksTheVersionTheServerCanAndCompletes) {
    struct Case {
        const char* announced;
        const char* answer;
        int minor;
    };
    for (const Case& c : {Case{"RFB 003.003\n", "RFB 003.003\n", 3}, Case{"RFB 003.005\n", "RFB 003.003\n", 3},
                          Case{"RFB 003.007\n", "RFB 003.007\n", 7}, Case{"RFB 003.008\n", "RFB 003.008\n", 8},
                          Case{"RFB 003.889\n", "RFB 003.008\n", 8}, Case{"RFB 004.001\n", "RFB 003.008\n", 8}}) {
        std::string answer;
        std::uint8_t shared = 0;
        const Outcome outcome = runAgainst([&](AgentConnection& s) {
            s.send(WireBuilder().text(c.announced));
            answer = s.readClientVersion();
            if (c.minor == 3) {
                // In 3.3 the server decides the type alone and the client sends no choice.
                s.sendSecurityType(1);
            } else {
                s.send(WireBuilder().u8(1).u8(1));  // one type: None
                EXPECT_EQ(s.readU8(), 1);
                // For the type None only 3.8 sends a security result; in 3.7 the client goes
                // straight on to its ClientInit.
                if (c.minor == 8) s.sendSecurityResult(0);
            }
            shared = s.readClientInit();
            sendServerInit(s, "my desktop");
        });
        ASSERT_TRUE(outcome.result) << c.announced << outcome.message;
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(outcome.result->minor, c.minor);
        EXPECT_EQ(shared, 1);
        EXPECT_EQ(outcome.result->init.name, "my desktop");
        EXPECT_EQ(outcome.result->init.width, 640);
        EXPECT_EQ(outcome.result->init.height, 480);
        // The first byte of an RFB pixel format is its bits per pixel.
        EXPECT_EQ(outcome.result->init.pixelFormat[0], 32);
    }
}

TEST(VncServerOpeningTest, VncAuthenticationAnswersTheChallengeWithTheFirstEightCharacters) {
    std::array<std::uint8_t, 16> challenge;
    // Gives sixteen different bytes, 3, 20, 37 and so on; the last is 258, which wraps to 2. A
    // response built from misplaced challenge bytes would therefore not match.
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 17 + 3);
    for (int minor : {3, 8}) {
        Bytes response;
        std::uint8_t chosen = 0;
        const Outcome outcome = runAgainst(
            [&](AgentConnection& s) {
                s.sendVersion("RFB", 3, minor);
                s.readClientVersion();
                if (minor == 3) {
                    s.sendSecurityType(2);
                } else {
                    // None is listed first, so a gateway that simply took the first offer would
                    // fail the check on the chosen type.
                    s.send(WireBuilder().u8(2).u8(1).u8(2));  // None and VNC authentication
                    chosen = s.readU8();
                }
                s.send(Bytes(challenge.begin(), challenge.end()));
                response = s.read(16);
                // Unlike None, VNC authentication is followed by a result in 3.3 as well.
                s.sendSecurityResult(0);
                s.readClientInit();
                sendServerInit(s);
            },
            withPassword("secret12-and-more"));
        ASSERT_TRUE(outcome.result) << outcome.message;
        if (minor == 8) {
            EXPECT_EQ(chosen, 2) << "the password-protected type is preferred over None";
        }
        // The gateway was given a longer password; the scheme's DES key holds eight bytes, so the
        // response must equal the one for secret12 alone.
        const auto expected = vncAuthResponse(challenge, "secret12");
        EXPECT_EQ(response, Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(outcome.result->securityType, security::vncAuth);
    }
}

// Scripted servers whose openings fail, and what the failure must say.
struct FailureCase {
    const char* what;
    std::function<void(AgentConnection&)> script;
    VncOpeningSettings settings;
    // A part of the expected message, not the whole of it.
    const char* mentions;
};

// Every case in one call must end in the same kind of failure. An opening that succeeds leaves
// this helper at once, so the cases after it are not run.
void expectFailures(GatewayFailure failure, const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        const Outcome outcome = runAgainst(c.script, c.settings);
        ASSERT_FALSE(outcome.result) << c.what;
        EXPECT_EQ(outcome.failure, failure) << c.what << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.mentions), std::string::npos) << c.what << ": " << outcome.message;
    }
}

void version38(AgentConnection& s) {
    s.sendVersion("RFB", 3, 8);
    s.readClientVersion();
}

TEST(VncServerOpeningTest, AServerThatDoesNotSpeakRfbIsNotRfb) {
    const std::vector<FailureCase> cases = {
        {"another protocol",
         [](AgentConnection& s) { s.send(WireBuilder().text("SSH-2.0-Open\r\n")); },
         {},
         "not an RFB server"},
        {"RFB 2", [](AgentConnection& s) { s.sendVersion("RFB", 2, 0); }, {}, "not an RFB server"},
        {"closed after the version",
         [](AgentConnection& s) {
             version38(s);
             s.close();
         },
         {},
         "closed"},
        {"desktop name too long",
         [](AgentConnection& s) {
             s.sendVersion("RFB", 3, 3);
             s.readClientVersion();
             s.sendSecurityType(1);
             s.readClientInit();
             // Announces a name of 2147483647 bytes and sends none of them. The gateway has to
             // object to the length itself, since the expected message is about the name and not
             // about a closed connection.
             s.send(WireBuilder().u16(640).u16(480).padding(16).u32(0x7fffffff));
         },
         {},
         "desktop name"},
    };
    expectFailures(GatewayFailure::notRfb, cases);
}

TEST(VncServerOpeningTest, ARefusalCarriesTheServersReason) {
    const std::vector<FailureCase> cases = {
        {"3.8 refusal",
         [](AgentConnection& s) {
             version38(s);
             s.send(WireBuilder().u8(0));
             s.sendReason("too many connections");
         },
         {},
         "too many connections"},
        {"3.3 refusal",
         [](AgentConnection& s) {
             s.sendVersion("RFB", 3, 3);
             s.readClientVersion();
             // In 3.3 a refusal is the security type zero, where 3.8 sends an empty list; the
             // reason follows in both.
             s.sendSecurityType(0);
             s.sendReason("blacklisted");
         },
         {},
         "blacklisted"},
    };
    expectFailures(GatewayFailure::refused, cases);
}

TEST(VncServerOpeningTest, SecurityTypesTheGatewayMayNotUseAreRefused) {
    const std::vector<FailureCase> cases = {
        {"only unknown types",
         [](AgentConnection& s) {
             version38(s);
             // Two types, 16 and 30, and the message must name both, so that the user learns what
             // the server wanted.
             s.send(WireBuilder().u8(2).u8(16).u8(30));
             s.readUntilClosed();
         },
         {},
         "16, 30"},
        {"anonymous TLS not allowed",
         [](AgentConnection& s) {
             version38(s);
             // Type 19 is VeNCrypt, which negotiates further: the server offers version 0.2, reads
             // the client's two version bytes, accepts with a zero and lists two subtypes. The
             // failure must name the option that would permit the anonymous one.
             s.send(WireBuilder().u8(1).u8(19));
             EXPECT_EQ(s.readU8(), 19);
             s.send(WireBuilder().u8(0).u8(2));
             s.read(2);
             s.send(WireBuilder().u8(0).u8(2).u32(security::tlsVnc).u32(security::plain));
             s.readUntilClosed();
         },
         {},
         "--allow-anonymous-tls"},
    };
    expectFailures(GatewayFailure::refused, cases);
}

TEST(VncServerOpeningTest, AWrongOrMissingPasswordIsAnAuthenticationFailure) {
    // Leaves the server just after its challenge, so each case decides whether a response is read.
    // The cases hold this lambda by reference, so it has to outlive the call to expectFailures.
    const auto vncAuth38 = [](AgentConnection& s) {
        version38(s);
        s.send(WireBuilder().u8(1).u8(2));
        s.readU8();
        s.send(Bytes(16, 7));
    };
    const std::vector<FailureCase> cases = {
        {"wrong password 3.8",
         [&](AgentConnection& s) {
             vncAuth38(s);
             s.read(16);
             // After a failed result 3.8 sends a reason, which must reach the message.
             s.sendSecurityResult(1);
             s.sendReason("Authentication failure");
         },
         withPassword("wrong"), "Authentication failure"},
        {"wrong password 3.3",
         [](AgentConnection& s) {
             s.sendVersion("RFB", 3, 3);
             s.readClientVersion();
             s.sendSecurityType(2);
             s.send(Bytes(16, 1));
             s.read(16);
             // A failed result in 3.3 carries no reason, so the expected text is the gateway's
             // own.
             s.sendSecurityResult(1);
         },
         withPassword("wrong"), "authentication failed"},
        {"no password to give",
         [&](AgentConnection& s) {
             // An empty password counts as none: the gateway must give up by itself while the
             // server still waits.
             vncAuth38(s);
             s.readUntilClosed();
         },
         withPassword(""), "password"},
    };
    expectFailures(GatewayFailure::authentication, cases);
}

}  // namespace

// The gateway between a viewer and an opened server connection: the opening
// it plays to the viewer, what it forwards and drops, and who may connect.
#include "logging/Logger.h"
#include "rfb/Encodings.h"
#include "support/TempDir.h"
#include "tools/gateway/Gateway.h"
#include "tools/testagent/AgentConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testagent::AgentConnection;
using testagent::Bytes;
using testagent::WireBuilder;

namespace {

// Both neighbours of a Gateway are played inside the test process: one end of a socket pair acts
// as the server, and a loopback TCP connection to the gateway's port acts as the viewer. SetUp
// builds the gateway from a prepared opening result, connectViewer must finish the handshake
// before a test sends messages, and the bytes arriving at the far side are compared with the
// expected ones. The later filter tests use no sockets and call ViewerMessageFilter and
// parseEncodingNames directly. connectLoopback returns -1 when the connection fails, which one
// test expects as its result.
int connectLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A gateway in front of the far end of a socket pair that stands for the
// server after its opening.
struct GatewayFixture : ::testing::Test {
    // The gateway logs; its log goes to a folder of its own.
    static void SetUpTestSuite() {
        // Static, so the folder lasts until the program exits and the log stays usable after this
        // function returns.
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("gatewaytest");
    }

    void SetUp() override {
        int pair[2];
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // gateway.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        server = std::make_unique<AgentConnection>(pair[1]);
        server->timeout = 5000ms;
        opened.init.width = 640;
        opened.init.height = 480;
        // The 16 bytes in wire order: 32 bits per pixel, depth 24, little-endian, true colour,
        // three 16-bit maxima of 255, shifts 16, 8 and 0, then padding. connectViewer expects them
        // back unchanged.
        opened.init.pixelFormat = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        opened.init.name = "remote desk";
        gateway = std::make_unique<Gateway>(std::make_unique<ServerTransport>(pair[0]), opened);
    }

    // Connects as the viewer and runs its side of the opening.
    std::unique_ptr<AgentConnection> connectViewer(const std::string& tag = "KVX") {
        const int s = connectLoopback(gateway->port());
        // Callers must check for null before using the viewer. The checks below are EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        if (s < 0) return nullptr;
        auto viewer = std::make_unique<AgentConnection>(s);
        viewer->timeout = 5000ms;
        // The two sides name different versions on purpose: the gateway announces 003.003, the
        // viewer answers 003.011, and the opening still continues in the 3.3 form.
        EXPECT_EQ(viewer->readClientVersion(), tag + " 003.003\n");
        viewer->send(WireBuilder().text(tag + " 003.011\n"));
        EXPECT_EQ(viewer->readU32(), 1u) << "security None as one 32-bit word";
        viewer->send(WireBuilder().u8(1));
        // The fixed part is 2 + 2 bytes of size, 16 of pixel format and 4 of name length. 640 is 2
        // * 256 + 128 and 480 is 1 * 256 + 224, hence the bytes 2, 128, 1, 224.
        const Bytes init = viewer->read(24);
        EXPECT_EQ(Bytes(init.begin(), init.begin() + 4), (Bytes{2, 128, 1, 224}));
        EXPECT_EQ(Bytes(init.begin() + 4, init.begin() + 20),
                  Bytes(opened.init.pixelFormat.begin(), opened.init.pixelFormat.end()));
        // Byte 23 is the low byte of the big-endian name length, 11 for "remote desk". This is
        // enough only while the name stays under 256 bytes.
        const Bytes name = viewer->read(init[23]);
        EXPECT_EQ(std::string(name.begin(), name.end()), "remote desk");
        return viewer;
    }

    VncOpeningResult opened;
    std::unique_ptr<AgentConnection> server;
    // Declared last and so destroyed first, while the server end and the opening result still
    // exist.
    std::unique_ptr<Gateway> gateway;
};

TEST_F(GatewayFixture, ForwardsStandardMessagesAndDropsThePrivateOnes) {
    auto viewer = connectViewer();
    ASSERT_TRUE(viewer);
    const Bytes pixelFormat =
        WireBuilder().u8(0).padding(3).u8(8).u8(8).u8(0).u8(1).u16(7).u16(7).u16(3).u8(0).u8(3).u8(6).padding(3).data();
    const Bytes encodings = WireBuilder().u8(2).u8(0).u16(2).u32(encoding::tight).u32(encoding::updateCache).data();
    const Bytes request = WireBuilder().u8(3).u8(0).u16(0).u16(0).u16(640).u16(480).data();
    const Bytes key = WireBuilder().u8(4).u8(1).u16(0).u32(0x61).data();
    const Bytes pointer = WireBuilder().u8(5).u8(1).u16(10).u16(20).data();
    const Bytes cut = WireBuilder().u8(6).padding(3).u32(5).text("h\xe9llo").data();
    // An 11-byte message whose 32-bit length, 3, counts only the text after the 8-byte header. The
    // filter has to skip exactly that much to find the next message.
    const Bytes privateMessage = WireBuilder().u8(145).u8(1).u16(7).u32(3).text("abc").data();
    const Bytes legacyRecord = {13};
    Bytes sent, expected;
    // The private messages stand between standard ones, so a wrong skip length would corrupt the
    // message that follows. The test below compares addresses, not contents, to leave them out of
    // expected.
    for (const Bytes* m : {&pixelFormat, &privateMessage, &encodings, &legacyRecord, &request, &key, &privateMessage,
                           &pointer, &legacyRecord, &cut}) {
        sent.insert(sent.end(), m->begin(), m->end());
        if (m != &privateMessage && m != &legacyRecord) expected.insert(expected.end(), m->begin(), m->end());
    }
    // One byte at a time as well as all at once: framing must not depend on chunks.
    for (std::size_t i = 0; i < sent.size(); ++i) viewer->send(Bytes{sent[i]});
    viewer->send(sent);
    // The same sequence was sent twice, 93 bytes each time, of which 69 are standard, so the
    // server must see 138 bytes.
    Bytes twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(server->read(twice.size()), twice);

    // The server's stream reaches the viewer untouched.
    Bytes stream(200000);
    // i * 31 alone would repeat every 256 bytes; adding i / 977 shifts the pattern, so a lost or
    // swapped block is noticed.
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    server->send(stream);
    EXPECT_EQ(viewer->read(stream.size()), stream);

    // The server's end is the viewer's end.
    server->close();
    viewer->readUntilClosed();
    EXPECT_TRUE(gateway->waitEnded(5s));
    EXPECT_EQ(gateway->endReason(), "the server closed the connection");
}

TEST_F(GatewayFixture, AMessageOfUnknownLengthEndsTheSession) {
    auto viewer = connectViewer();
    ASSERT_TRUE(viewer);
    // Without a known length the start of the next message cannot be found, so the gateway ends
    // the session instead of guessing.
    viewer->send(Bytes{99, 0, 0, 0});
    viewer->readUntilClosed();
    EXPECT_TRUE(gateway->waitEnded(5s));
    EXPECT_NE(gateway->endReason().find("type 99"), std::string::npos) << gateway->endReason();
    // Nothing of the unknown message may have reached the server before the close.
    EXPECT_TRUE(server->readUntilClosed().empty());
}

TEST_F(GatewayFixture, TakesOneViewerOnlyThenStopsListening) {
    auto viewer = connectViewer();
    ASSERT_TRUE(viewer);
    EXPECT_LT(connectLoopback(gateway->port()), 0) << "the listener is closed once the viewer came";
}

TEST_F(GatewayFixture, RefusesAnotherUsersConnectionAndWaitsForTheViewer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const pid_t child = ::fork();
    // The child leaves through _exit on every path, so it runs neither the fixture's destructors
    // nor the rest of the test run. Its exit codes tell the failures apart: 2 for setuid, 3 for
    // connect, 4 for anything but an orderly close.
    if (child == 0) {
        if (::setuid(65534) != 0) ::_exit(2);
        const int s = connectLoopback(gateway->port());
        if (s < 0) ::_exit(3);
        char byte;
        // Refused: closed without a byte of the opening.
        ::_exit(::recv(s, &byte, 1, 0) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The refused connection must not use up the single viewer place: the gateway still listens
    // and completes a normal opening.
    EXPECT_TRUE(connectViewer());
}

TEST_F(GatewayFixture, SpeaksPlainRfbToAViewerWithoutObfuscation) {
    // The gateway from SetUp goes first, before the server end it talks to is replaced.
    gateway.reset();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server = std::make_unique<AgentConnection>(pair[1]);
    GatewayOptions options;
    options.tag = "RFB";
    gateway = std::make_unique<Gateway>(std::make_unique<ServerTransport>(pair[0]), opened, options);
    EXPECT_TRUE(connectViewer("RFB"));
}

}  // namespace

namespace {

// The chosen list takes the place of the viewer's real encodings, here zrle, tight and copyRect.
// The pseudo-encodings follow it in the viewer's order, and the JPEG quality level is kept only
// when jpeg is set.
TEST(ViewerMessageFilterTest, ChosenEncodingsReplaceTheViewersAndKeepItsPseudoEncodings) {
    const std::int32_t jpegQuality6 = encoding::qualityLevel0 + 6;
    WireBuilder setEncodings;
    setEncodings.u8(2).u8(0).u16(6);
    for (std::int32_t e : {encoding::zrle, encoding::tight, encoding::copyRect, jpegQuality6, encoding::richCursor,
                           encoding::updateCache})
        setEncodings.u32(e);
    const Bytes viewers = setEncodings.data();
    const Bytes key = WireBuilder().u8(4).u8(1).u16(0).u32(0x61).data();
    for (bool jpeg : {false, true}) {
        ViewerMessageFilter filter({encoding::hextile, encoding::copyRect}, jpeg);
        Bytes out;
        Bytes in = viewers;
        in.insert(in.end(), key.begin(), key.end());
        // Fed byte by byte, the filter must hold a partial message between calls. The key event
        // behind it shows that framing is still right after a message changed its length.
        for (std::uint8_t b : in) ASSERT_TRUE(filter.filter(&b, 1, out, {}));
        WireBuilder expected;
        // The count is rewritten with the list: two chosen encodings plus two pseudo-encodings
        // make 4, or 5 with the quality level.
        expected.u8(2).u8(0).u16(jpeg ? 5 : 4).u32(encoding::hextile).u32(encoding::copyRect);
        if (jpeg) expected.u32(jpegQuality6);
        expected.u32(encoding::richCursor).u32(encoding::updateCache);
        Bytes want = expected.data();
        want.insert(want.end(), key.begin(), key.end());
        EXPECT_EQ(out, want) << "jpeg " << jpeg;
    }
}

TEST(ViewerMessageFilterTest, EncodingNames) {
    bool jpeg = false;
    std::string error;
    EXPECT_EQ(parseEncodingNames("hextile,copyrect", jpeg, error),
              (std::vector<std::int32_t>{encoding::hextile, encoding::copyRect}));
    EXPECT_FALSE(jpeg);
    // "jpeg" sets the flag and adds nothing to the list.
    EXPECT_EQ(parseEncodingNames("tight,jpeg", jpeg, error), (std::vector<std::int32_t>{encoding::tight}));
    EXPECT_TRUE(jpeg);
    // Refused are an empty list, "jpeg" with no encoding beside it, an empty name between commas
    // and an unknown name.
    for (const char* bad : {"", "jpeg", "hextile,,raw", "h264"})
        EXPECT_FALSE(parseEncodingNames(bad, jpeg, error)) << bad;
}

}  // namespace

// A client set up the way the viewer sets it up, running its message loop
// against the agent until the connection ends; the client record itself.

#include "RfbTestSupport.h"
#include "rfb/Encodings.h"

#include <cstring>
#include <thread>

using namespace rfbtest;
using testagent::ClientMessage;

namespace {

// The session thread's loop: wait briefly, then read one message.
bool runLoop(RfbClient* client) {
    for (;;) {
        if (waitForData(client, 50) < 0) return false;
        if (!processServerMessage(client)) return false;
    }
}

RfbClientPtr viewerStyleClient(ExtensionSettings& extension, int port) {
    RfbClientPtr client(createClient(8, 4));
    extension.sampleBits = 8;
    extension.pixelBytes = 4;
    extension.cacheEnabled = true;
    extension.doubleEncoder = true;
    extension.obf = true;
    client->extension = &extension;
    client->compression = 6;
    client->remoteCursor = true;
    client->jpegEnabled = true;
    client->jpegQuality = 7;
    client->encodingList = "zrle tight copyrect zlib";
    client->acceptsNewFrameBufferSize = true;
    client->host = "127.0.0.1";
    client->port = port;
    return client;
}

}  // namespace

TEST(RfbSession, ViewerStyleClientRunsUntilTheAgentCloses) {
    standardProtocolTag = false;
    TestAgent agent;
    ExtensionSettings extension;
    RfbClientPtr client = viewerStyleClient(extension, agent.port());
    ViewerRecorder viewer;
    viewer.attachTo(client.get());

    std::vector<std::int32_t> encodings;
    ClientMessage secondRequest;
    agent.start([&](AgentConnection& c) {
        testagent::HandshakeOptions options;
        options.width = 16;
        options.height = 8;
        c.handshake(options);
        c.readUntil(testagent::clientSetPixelFormat);
        encodings = c.readUntil(testagent::clientSetEncodings).encodings;
        c.readUntil(testagent::clientUpdateRequest);
        c.sendUpdate({testagent::rawRectangle(0, 0, 16, 8, Bytes(16 * 8 * 4, 0x5A))});
        secondRequest = c.readUntil(testagent::clientUpdateRequest);
        c.sendBell();
        c.sendPrivate(130, 0, {1, 10, 0, 1});
        c.sendPrivate(132, 0);
    });
    ASSERT_TRUE(openConnection(client.get()));
    EXPECT_FALSE(runLoop(client.get()));  // ends when the script closes
    EXPECT_EQ(agent.finish(), "");

    const std::vector<std::int32_t> expected = {
        encoding::zrle, encoding::tight, encoding::copyRect, encoding::zlib, encoding::compressionLevel0 + 6,
        encoding::qualityLevel0 + 7, encoding::xCursor, encoding::richCursor, encoding::pointerPos,
        encoding::keyboardLedState, encoding::newFbSize, encoding::lastRect, encoding::supportedMessages,
        encoding::supportedEncodings, encoding::serverIdentity, encoding::xvp, encoding::updateCache,
        encoding::doubleEncoder};
    EXPECT_EQ(encodings, expected);
    EXPECT_TRUE(secondRequest.incremental);
    EXPECT_EQ(client->pixels[16 * 8 * 4 - 1], 0x5A);
    EXPECT_EQ(extension.osVersion[1], 10);
    EXPECT_EQ(viewer.count("onControlChanged(1)"), 1u);
    EXPECT_EQ(viewer.count("onDrawBegin(1)"), viewer.count("onDrawEnd"));
}

TEST(RfbSession, ClosingFromAnotherThreadEndsAWaitingRead) {
    ConnectedClient session;
    // The agent stays silent; the read waits until the socket is shut down,
    // whether that happens before or during the wait.
    std::thread reader([&session] { EXPECT_FALSE(processServerMessage(session.get())); });
    closeConnection(session.get());
    reader.join();
}

TEST(RfbClientRecord, DefaultsAndClientData) {
    RfbClientPtr client(createClient(5, 2));
    EXPECT_TRUE(client->shared);
    EXPECT_EQ(client->encodingList, "tight zrle ultra copyrect hextile zlib corre rre raw");
    EXPECT_EQ(client->compression, 3);
    EXPECT_EQ(client->jpegQuality, 5);
    EXPECT_TRUE(client->jpegEnabled);
    EXPECT_FALSE(client->remoteCursor);
    EXPECT_EQ(client->port, 5900);
    EXPECT_EQ(client->socket, -1);
    EXPECT_LT(client->requestRect.x, 0);
    EXPECT_EQ(client->buffered, 0u);
    EXPECT_EQ(client->pixelFormat.bitsPerPixel, 16);
    EXPECT_EQ(client->scratch.size(), 307200u);
    EXPECT_NE(client->decoders, nullptr);
    std::string password = "x";
    ASSERT_TRUE(client->callbacks.passwordProvider(client.get(), password));
    EXPECT_EQ(password, "");
    EXPECT_EQ(client->callbacks.credentialProvider, nullptr);

    int a = 1, b = 2;
    static const char otherTag = 0;
    EXPECT_EQ(findData(client.get(), viewerTag), nullptr);
    attachData(client.get(), viewerTag, &a);
    attachData(client.get(), &otherTag, &b);
    attachData(client.get(), viewerTag, &b);
    EXPECT_EQ(findData(client.get(), viewerTag), &b);
    EXPECT_EQ(findData(client.get(), &otherTag), &b);
}

TEST(RfbClientRecord, ViewerLogWritesOnlyWithAViewerAndCutsLongLines) {
    LogCapture log;
    RfbClientPtr client(createClient(8, 4));
    viewerLog(client.get(), "before %d", 1);
    int viewer = 0;
    attachData(client.get(), viewerTag, &viewer);
    viewerLog(client.get(), "after %d", 2);
    viewerLog(client.get(), "%s", std::string(9000, 'x').c_str());
    const auto lines = log.viewerLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "after 2");
    EXPECT_EQ(lines[1], std::string(8191, 'x'));
}

TEST(RfbSession, AgentHandshakeVariants) {
    struct Case {
        const char* what;
        const char* tag;
        int minor;
        std::uint32_t security;
        std::uint32_t result;
        bool connects;
        const char* clientVersion;
    };
    const Case cases[] = {
        {"Linux agent", "KVX", 3, 1, 0, true, "KVX 003.011\n"},
        {"macOS agent, password accepted", "KVX", 8, 2, 0, true, "KVX 003.006\n"},
        {"Windows agent, password refused with reason", "KVX", 11, 2, 1, false, "KVX 003.011\n"},
        {"Diffie-Hellman logon accepted", "KVX", 11, 0xFFFFFFFA, 0, true, "KVX 003.011\n"},
        {"too many tries", "KVX", 11, 0xFFFFFFFA, 2, false, "KVX 003.011\n"},
        {"connection failed", "KVX", 11, 0, 0, false, "KVX 003.011\n"},
        {"VeNCrypt", "KVX", 11, 19, 0, false, "KVX 003.011\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standardProtocolTag = false;
        TestAgent agent;
        ExtensionSettings extension;
        RfbClientPtr client = viewerStyleClient(extension, agent.port());
        client->callbacks.passwordProvider = [](RfbClient*, std::string& p) {
            p = "secret";
            return true;
        };
        client->callbacks.credentialProvider = [](RfbClient*, UserCredential& u) {
            u.userName = "op";
            u.password = "pw";
            return true;
        };
        testagent::HandshakeResult result;
        agent.start([&](AgentConnection& a) {
            testagent::HandshakeOptions options;
            options.tag = c.tag;
            options.minor = c.minor;
            options.securityType = c.security;
            options.securityResult = c.result;
            result = a.handshake(options);
            if (result.completed) a.readUntil(testagent::clientUpdateRequest);
        });
        EXPECT_EQ(openConnection(client.get()), c.connects);
        closeConnection(client.get());
        EXPECT_EQ(agent.finish(), "");
        EXPECT_EQ(result.completed, c.connects);
        EXPECT_EQ(result.clientVersion, c.clientVersion);
        if (c.security == 2) {
            EXPECT_EQ(result.authResponse.size(), 16u);
        }
        if (c.security == 0xFFFFFFFA) {
            EXPECT_NE(result.sharedKey, 0u);
        }
    }
}

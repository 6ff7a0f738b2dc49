// The opening handshake against the test agent: versions and tags, every
// security type and result, ServerInit, and what openConnection sends next.

#include "RfbTestSupport.h"
#include "rfb/Encodings.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#pragma GCC diagnostic pop

#include <cstring>

using namespace rfbtest;
using testagent::ClientMessage;
using testagent::HandshakeOptions;

namespace {

// One client set up as the viewer sets it up, connecting to the agent.
class RfbHandshake : public ::testing::Test {
protected:
    // Tests with several cases call this again inside their loops to get a fresh client. Callbacks
    // and settings placed on the old client are lost with it, so they must be set after the call.
    // The agent and the extension object stay the same.
    void SetUp() override {
        // This flag is shared by the whole process, so a test that switched to the RFB tag would
        // otherwise affect the ones after it.
        standardProtocolTag = false;
        client.reset(createClient(8, 4));
        extension.sampleBits = 8;
        extension.pixelBytes = 4;
        // With these settings attached and this flag set, the tests expect the client to speak the
        // KVX tag.
        extension.obf = true;
        client->extension = &extension;
        client->host = "127.0.0.1";
        client->port = agent.port();
    }

    // Runs the agent script while the client connects; returns
    // openConnection's answer and fails the test on an agent error.
    bool connect(TestAgent::Script script) {
        agent.start(std::move(script));
        const bool connected = openConnection(client.get());
        if (!connected) closeConnection(client.get());  // lets a waiting script see the end
        const std::string error = agent.finish();
        EXPECT_EQ(error, "");
        return connected;
    }

    TestAgent agent;
    RfbClientPtr client;
    // The client holds a pointer to this object, so a test can read here what the handshake
    // stored, such as the server's version.
    ExtensionSettings extension;
};

// Version exchange with a given server version, then security None and
// ServerInit; records the client's answer and its first three messages.
struct Exchange {
    std::string serverTag = "KVX";
    int major = 3;
    int minor = 11;
    std::string clientVersion;
    std::vector<ClientMessage> firstMessages;

    TestAgent::Script script() {
        // The script keeps a pointer to this object, which therefore has to live until connect()
        // has returned.
        return [this](AgentConnection& c) {
            c.sendVersion(serverTag, major, minor);
            clientVersion = c.readClientVersion();
            c.sendSecurityType(1);
            // The 1 asks for a shared session, which in RFB leaves other viewers connected.
            EXPECT_EQ(c.readClientInit(), 1);
            c.sendServerInit(40, 30, testagent::defaultServerFormat(), "desk");
            // Waits for exactly three messages; a client that sent fewer would leave the script
            // waiting here.
            for (int i = 0; i < 3; ++i) firstMessages.push_back(c.readClientMessage());
        };
    }
};

// The agent sends the version and security type, then reads whatever the
// client still sends until it closes.
TestAgent::Script refusedAfterSecurity(std::uint32_t type, Bytes more, Bytes& after) {
    // The type and the extra bytes are copied into the script, but the result is a reference, so
    // the caller's variable must outlive the run.
    return [type, more, &after](AgentConnection& c) {
        c.sendVersion("KVX", 3, 11);
        c.readClientVersion();
        c.sendSecurityType(type);
        c.send(more);
        after = c.readUntilClosed();
    };
}

}  // namespace

TEST_F(RfbHandshake, ServerVersionChoosesClientVersionAndPlatform) {
    struct Case {
        int minor;
        const char* answer;
        const char* platformLine;
    };
    // Only minor version 8 is answered with 3.6. Older versions such as 3 and 5 get 3.11, the same
    // as 11 itself.
    const Case cases[] = {
        {5, "KVX 003.011\n", nullptr},
        {3, "KVX 003.011\n", "Linux client"},
        {8, "KVX 003.006\n", "MAC OS client"},
        {11, "KVX 003.011\n", nullptr},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minor);
        // Needed in every round, as the previous handshake has used up its client and may have
        // changed its encodings and JPEG setting.
        SetUp();
        ViewerRecorder viewer;
        viewer.attachTo(client.get());
        client->jpegEnabled = true;
        client->encodingList = "zrle tight copyrect zlib";
        Exchange exchange;
        exchange.minor = c.minor;
        ASSERT_TRUE(connect(exchange.script()));
        EXPECT_EQ(exchange.clientVersion, c.answer);
        EXPECT_EQ(extension.serverMajor, 3);
        EXPECT_EQ(extension.serverMinor, c.minor);
        // Version 8 moves tight in front of zrle, leaves the rest of the list in order and turns
        // JPEG off.
        const bool mac = c.minor == 8;
        EXPECT_EQ(client->encodingList, mac ? "tight zrle copyrect zlib" : "zrle tight copyrect zlib");
        EXPECT_EQ(client->jpegEnabled, !mac);
        if (c.platformLine) {
            EXPECT_TRUE(log.contains(c.platformLine));
        }
        EXPECT_TRUE(log.contains(mac ? "sv --> 3.6" : "sv --> 3.11"));
    }
}

TEST_F(RfbHandshake, ConnectsAndSendsFormatEncodingsAndAFullRequest) {
    ViewerRecorder viewer;
    viewer.attachTo(client.get());
    Exchange exchange;
    ASSERT_TRUE(connect(exchange.script()));

    EXPECT_EQ(client->serverName, "desk");
    EXPECT_EQ(client->width, 40);
    EXPECT_EQ(client->height, 30);
    // This is the agent's own format, kept as announced. It differs from the format the client
    // asks for below, where blue is at shift 16.
    EXPECT_EQ(client->serverInitMessage.format.redShift, 16);
    EXPECT_EQ(client->clientMessageMask[0], 0x7D);
    EXPECT_EQ(client->serverMessageMask[0], 0x0F);
    EXPECT_EQ(client->securityType, 1u);
    ASSERT_NE(client->pixels, nullptr);
    // A single resize callback is expected, and no other event before the first update arrives.
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onFrameBufferResize(40,30)"});

    // The lines below index into the vector, so a wrong count has to stop the test here.
    ASSERT_EQ(exchange.firstMessages.size(), 3u);
    EXPECT_EQ(exchange.firstMessages[0].type, testagent::clientSetPixelFormat);
    EXPECT_EQ(exchange.firstMessages[0].format.bitsPerPixel, 32);
    // The client asks for its own layout, made from 8 sample bits in 4 bytes, and does not take
    // over the server's.
    EXPECT_EQ(exchange.firstMessages[0].format.blueShift, 16);
    EXPECT_EQ(exchange.firstMessages[1].type, testagent::clientSetEncodings);
    const ClientMessage& request = exchange.firstMessages[2];
    EXPECT_EQ(request.type, testagent::clientUpdateRequest);
    // The new framebuffer holds nothing of the server's screen yet, so the first request has to
    // ask for all of it and not just for changes.
    EXPECT_FALSE(request.incremental);
    EXPECT_EQ(std::vector<int>({request.x, request.y, request.w, request.h}), std::vector<int>({0, 0, 40, 30}));
    EXPECT_EQ(client->requestRect.w, 40);
}

TEST_F(RfbHandshake, MalformedOrForeignVersionIsRefusedBeforeTheClientSendsAnything) {
    // Every string is 12 bytes long, the short one being padded with spaces, so it is the content
    // that gets refused and not the length. The cases are a foreign tag, missing zeros, a letter
    // among the digits, a wrong separator and a tag in lower case.
    const char* versions[] = {"RFB 003.008\n", "KVX 3.8\n    ", "KVX 003.0x8\n", "KVX 003-008\n", "kvx 003.008\n"};
    for (const char* version : versions) {
        SCOPED_TRACE(version);
        SetUp();
        // Starts with one byte in it, so an empty result proves that the script got as far as
        // reading and received nothing.
        Bytes after{0xEE};
        EXPECT_FALSE(connect([&](AgentConnection& c) {
            c.send(WireBuilder().text(version));
            after = c.readUntilClosed();
        }));
        EXPECT_TRUE(after.empty());
    }
}

TEST_F(RfbHandshake, StandardTagWithoutExtensionSettingsAndForLaterConnections) {
    client->extension = nullptr;  // a client without the private settings speaks RFB
    Exchange first;
    first.serverTag = "RFB";
    first.minor = 8;
    ASSERT_TRUE(connect(first.script()));
    // The rule for minor version 8 holds under this tag too.
    EXPECT_EQ(first.clientVersion, "RFB 003.006\n");
    EXPECT_STREQ(protocolTag(), "RFB");

    // The tag is never switched back during the process, whatever obf says.
    client.reset(createClient(8, 4));
    // The second client is set up by hand, because SetUp() would clear the flag whose lasting
    // effect is being tested.
    client->extension = &extension;
    client->host = "127.0.0.1";
    client->port = agent.port();
    Exchange second;
    second.serverTag = "RFB";
    ASSERT_TRUE(connect(second.script()));
    // The settings with obf are attached again, and the answer still carries the RFB tag.
    EXPECT_EQ(second.clientVersion, "RFB 003.011\n");
}

TEST_F(RfbHandshake, SecurityTypesThatEndTheConnectionSendNothingMore) {
    struct Case {
        const char* name;
        std::uint32_t type;
        Bytes more;
    };
    // The extra bytes bring the client to the point where it must decide: 16 bytes are a complete
    // challenge and 24 are the three numbers of the DH logon. The first reason is announced with
    // its true length of 6, the second with a length that no client could wait for.
    const Case cases[] = {
        {"failed with reason", 0, WireBuilder().u32(6).text("denied").take()},
        {"failed with a reason too long to accept", 0, WireBuilder().u32(0xFFFFFFFF).take()},
        {"VNC auth with the default empty password", 2, Bytes(16, 0x11)},
        {"DH logon without credential provider", 0xFFFFFFFA, Bytes(24, 0x01)},
        {"TLS", 18, {}},
        {"VeNCrypt", 19, {}},
        {"type 30", 30, {}},
        {"unknown", 77, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Bytes after{0xEE};
        EXPECT_FALSE(connect(refusedAfterSecurity(c.type, c.more, after)));
        EXPECT_TRUE(after.empty());
        // The type is recorded on the client even when the connection is refused because of it.
        EXPECT_EQ(client->securityType, c.type);
    }
}

TEST_F(RfbHandshake, VncAuthenticationEncryptsTheChallengeWithTheBitReversedPassword) {
    // The DES known-answer pair: key 13 34 57 79 9B BC DF F1 encrypts
    // 01 23 45 67 89 AB CD EF to 85 E8 13 54 0F 0A B4 05. The password is
    // that key with every byte's bits mirrored.
    client->callbacks.passwordProvider = [](RfbClient*, std::string& password) {
        // Only the first eight bytes form the key, so the text after them must not change the
        // result. As an example of the mirroring, key byte 0x13 is 00010011, which reversed is
        // 11001000, or 0xC8.
        password = std::string("\xC8\x2C\xEA\x9E\xD9\x3D\xFB\x8F", 8) + "ignored";
        return true;
    };
    struct Outcome {
        std::uint32_t result;
        Bytes reason;
        bool connects;
    };
    // Only result 0 connects. Result 1 comes with a reason of announced length 4; after 2 and 9 no
    // reason follows, and the client has to close without waiting for one.
    const Outcome outcomes[] = {
        {0, {}, true},
        {1, WireBuilder().u32(4).text("nope").take(), false},
        {2, {}, false},
        {9, {}, false},
    };
    const Bytes block = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Bytes expected = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.result);
        // SetUp() replaces the client and its callbacks, so the provider is carried over by hand.
        auto provider = client->callbacks.passwordProvider;
        SetUp();
        client->callbacks.passwordProvider = provider;
        Bytes response;
        EXPECT_EQ(connect([&](AgentConnection& c) {
                      c.sendVersion("KVX", 3, 11);
                      c.readClientVersion();
                      c.sendSecurityType(2);
                      // The 16-byte challenge is the same block twice, which makes both halves of
                      // the answer comparable with one known result.
                      c.send(WireBuilder().raw(block).raw(block));
                      response = c.read(16);
                      c.sendSecurityResult(outcome.result);
                      c.send(outcome.reason);
                      if (outcome.connects) {
                          c.readClientInit();
                          c.sendServerInit(8, 8, testagent::defaultServerFormat(), "");
                          // Keeps the agent's side open until the client has sent its opening
                          // messages; otherwise the script could end while the client is still
                          // writing.
                          c.readUntil(testagent::clientUpdateRequest);
                      } else {
                          // The answer to the challenge has been read already, so nothing more may
                          // come after a failed result.
                          EXPECT_TRUE(c.readUntilClosed().empty());
                      }
                  }),
                  outcome.connects);
        EXPECT_EQ(Bytes(response.begin(), response.begin() + 8), expected);
        // The second half equals the first, so each block is encrypted on its own. With chaining
        // it would depend on the block before and differ.
        EXPECT_EQ(Bytes(response.begin() + 8, response.end()), expected);
    }
}

namespace {

// The product of two 64-bit numbers can need 128 bits, so it is formed in a wider type before the
// remainder is taken.
std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % m);
}

// Squares the base for each bit of the exponent and multiplies it in where the bit is set. For 3^5
// mod 7, r becomes 3, the base goes to 2 and then 4, and r ends as 12 mod 7 = 5, which matches 243
// mod 7. The agent's side uses this function and not the client's, so an error in one is not
// repeated in the other.
std::uint64_t powmod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
    std::uint64_t r = 1;
    for (b %= m; e; e >>= 1, b = mulmod(b, b, m))
        if (e & 1) r = mulmod(r, b, m);
    return r;
}

// Bit i moves to bit 7 - i, so 0x13 becomes 0xC8. Applying it twice gives the first value back.
std::uint8_t mirror(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= static_cast<std::uint8_t>(0x80 >> i);
    return r;
}

// Decrypts a buffer the way the agent does: DES-CBC, key bytes mirrored,
// the unmirrored key as initial vector.
std::string decryptField(Bytes field, std::uint64_t key) {
    DES_cblock desKey, iv;
    for (int i = 0; i < 8; ++i) {
        // Takes the key's highest byte first: the shift is 56 for i = 0 and 0 for i = 7. A key
        // below 2^31 therefore leaves the first four bytes 0.
        iv[i] = static_cast<std::uint8_t>(key >> (56 - 8 * i));
        desKey[i] = mirror(iv[i]);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DES_key_schedule schedule;
    // The unchecked call accepts any eight bytes. An agreed number seldom has the parity bits that
    // a checked DES key must have.
    DES_set_key_unchecked(&desKey, &schedule);
    Bytes plain(field.size());
    // This call overwrites the initial vector with the last cipher block. Each field starts again
    // from the key because the vector is rebuilt on every call. The length must be a multiple of
    // 8, as 256 and 64 are.
    DES_ncbc_encrypt(field.data(), plain.data(), static_cast<long>(field.size()), &schedule, &iv, DES_DECRYPT);
#pragma GCC diagnostic pop
    // The text ends at its first zero byte, and whatever fills the rest of the field is ignored.
    return std::string(reinterpret_cast<const char*>(plain.data()));
}

}  // namespace

TEST_F(RfbHandshake, DiffieHellmanLogonAgreesOnAKeyAndSendsEncryptedCredentials) {
    client->callbacks.credentialProvider = [](RfbClient*, UserCredential& credential) {
        credential.userName = "DOMAIN\\operator";
        credential.password = "s3cret";
        return true;
    };
    // The modulus is 2^31 - 1, a prime, so every value in the exchange stays below 2^31.
    const std::uint64_t generator = 5, modulus = 2147483647, serverPrivate = 123456789;
    const std::uint64_t serverPublic = powmod(generator, serverPrivate, modulus);
    std::uint64_t clientPublic = 0;
    std::string user, password;
    ASSERT_TRUE(connect([&](AgentConnection& c) {
        c.sendVersion("KVX", 3, 11);
        c.readClientVersion();
        c.sendSecurityType(0xFFFFFFFA);
        // The order on the wire is generator, modulus, then the server's public value, each in
        // eight bytes.
        c.send(WireBuilder().u64(generator).u64(modulus).u64(serverPublic));
        // The reply is one block of 328 bytes: the client's public value, the user name in 256
        // bytes and the password in 64.
        const Bytes reply = c.read(8 + 256 + 64);
        // Puts the number together from its bytes, the highest first.
        for (int i = 0; i < 8; ++i) clientPublic = clientPublic << 8 | reply[i];
        // Raising the client's public value to the server's private one gives the number the
        // client gets from the server's public value. If the two sides disagreed, the fields would
        // not decrypt to the expected text.
        const std::uint64_t key = powmod(clientPublic, serverPrivate, modulus);
        user = decryptField(Bytes(reply.begin() + 8, reply.begin() + 264), key);
        // The password starts at 264, after 8 bytes of public value and 256 of user name. It is
        // decrypted with the same key but as a separate chain.
        password = decryptField(Bytes(reply.begin() + 264, reply.end()), key);
        c.sendSecurityResult(0);
        c.readClientInit();
        c.sendServerInit(8, 8, testagent::defaultServerFormat(), "");
        c.readUntil(testagent::clientUpdateRequest);
    }));
    EXPECT_NE(clientPublic, 0u);
    // A value reduced by the modulus has to be smaller than it.
    EXPECT_LT(clientPublic, modulus);
    EXPECT_EQ(user, "DOMAIN\\operator");
    EXPECT_EQ(password, "s3cret");
}

TEST_F(RfbHandshake, DiffieHellmanLogonRefusesADegenerateModulusOrMissingCredential) {
    for (bool provided : {true, false}) {
        SCOPED_TRACE(provided);
        SetUp();
        client->callbacks.credentialProvider = provided ? [](RfbClient*, UserCredential&) { return true; }
                                                        : [](RfbClient*, UserCredential&) { return false; };
        Bytes after{0xEE};
        // With a provider the modulus 0 is what must be refused.
        EXPECT_FALSE(connect(refusedAfterSecurity(0xFFFFFFFA, WireBuilder().u64(2).u64(0).u64(1).take(), after)));
        EXPECT_TRUE(after.empty());
    }
}

// ServerInit headers with the given size and announced name length, each on
// a fresh client: whether the client connects, with an empty name when it does.
struct ServerInitCase {
    const char* what;
    int width, height;
    std::uint32_t nameLength;
    bool connects;
};

class RfbServerInit : public RfbHandshake {
protected:
    // Runs the same short script for every row, with security None and a header whose size and
    // name length come from the row. Each row gets a new client, so a refusal cannot affect the
    // next one.
    void expectConnections(const std::vector<ServerInitCase>& cases) {
        for (const ServerInitCase& c : cases) {
            SCOPED_TRACE(c.what);
            SetUp();
            ViewerRecorder viewer;
            viewer.attachTo(client.get());
            EXPECT_EQ(connect([&](AgentConnection& a) {
                          a.sendVersion("KVX", 3, 11);
                          a.readClientVersion();
                          a.sendSecurityType(1);
                          a.readClientInit();
                          // The header announces the length; no name bytes follow
                          // unless the length is 0.
                          a.send(WireBuilder()
                                     .u16(static_cast<std::uint16_t>(c.width))
                                     .u16(static_cast<std::uint16_t>(c.height))
                                     .raw(Bytes(16, 0))
                                     .u32(c.nameLength));
                          // An accepted header is followed by the client's opening messages up to
                          // the update request, even for a size of 0 by 0. After a refused one
                          // nothing more may arrive.
                          if (c.connects)
                              a.readUntil(testagent::clientUpdateRequest);
                          else
                              EXPECT_TRUE(a.readUntilClosed().empty());
                      }),
                      c.connects);
            if (c.connects) {
                EXPECT_EQ(client->serverName, "");
            }
        }
    }

    LogCapture log;
};

TEST_F(RfbServerInit, DesktopNamesAboveTheLimitAreRefused) {
    // The limit is 65536 bytes, so the last row is one above it. The agent never sends the
    // announced name, so the client has to refuse on the length alone; reading first would leave
    // both sides waiting.
    expectConnections({
        {"empty name", 16, 8, 0, true},
        {"name length that cannot be read", 16, 8, 0xFFFFFFFF, false},
        {"name above the limit", 16, 8, 64 * 1024 + 1, false},
    });
    // The length is logged as an unsigned number: 0xFFFFFFFF shows as 4294967295, not as -1.
    EXPECT_TRUE(log.contains("desktop name too long (bytes = 4294967295, limit = 65536)"));
}

TEST_F(RfbServerInit, FramebufferSidesAboveTheLimitAreRefused) {
    // 16384 is still accepted and 16385 is not. The accepted row is only one pixel high, which
    // keeps its buffer small.
    expectConnections({
        {"zero size", 0, 0, 0, true},
        {"width above the limit", 16385, 8, 0, false},
        {"largest accepted side", 16384, 1, 0, true},
    });
    EXPECT_TRUE(log.contains("framebuffer size refused: 16385x8 (limit 16384)"));
}

// The name ends in .invalid, a domain reserved so that it never resolves, so the connection fails
// at the name lookup. The agent only supplies a port and is never started.
TEST(RfbConnect, UnreachableAgentFails) {
    TestAgent agent;
    const int port = agent.port();
    RfbClientPtr client(createClient(8, 4));
    ExtensionSettings extension;
    client->extension = &extension;
    client->port = port;
    client->host = "name.invalid";
    EXPECT_FALSE(openConnection(client.get()));
    // A failed attempt leaves the client without a socket.
    EXPECT_EQ(client->socket, -1);
}

// The controlling application's relay records from the end of the agent's
// start-recording message, wherever the viewer's report of it comes: an
// update the agent sends right after that message is in the recording even
// when the recording is opened later, and the viewer's pixel formats are
// followed so that the messages are told apart in any format.
#include "AgentStream.h"
#include "MemoryPlayback.h"
#include "Player/MemoryViewer.h"
#include "Player/RecordingReader.h"
#include "control/IPCMsg.h"
#include "rfb/Encodings.h"
#include "support/LogCapture.h"
#include "tools/controller/ClientMessageFramer.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/FramebufferRelay.h"
#include "tools/testagent/TestAgent.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using testagent::AgentConnection;
using testagent::Bytes;
using testagent::ClientMessage;

constexpr int width = 64, height = 48;
constexpr std::uint32_t blue = 0x0000FF, red = 0xFF0000, green = 0x00FF00;
constexpr std::uint16_t privateStartRecording = 128;
constexpr std::uint16_t recordRequest = 2;

// Wait helper for conditions another thread brings about.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (condition()) return true;
    return condition();
}

// What a viewer sends: the opening, a 16-bit pixel format, every standard
// message, the legacy record request, a private message and a 32-bit format.
Bytes viewerMessages(const PixelFormat& sixteen) {
    testagent::WireBuilder w;
    w.text("KVX 003.011\n").u8(1);                                      // version, ClientInit
    w.u8(0).padding(3).u8(sixteen.bitsPerPixel).u8(sixteen.depth).u8(0).u8(1);
    w.u16(sixteen.redMax).u16(sixteen.greenMax).u16(sixteen.blueMax);
    w.u8(sixteen.redShift).u8(sixteen.greenShift).u8(sixteen.blueShift).padding(3);
    w.u8(2).u8(0).u16(3);                                               // SetEncodings, 3
    w.u32(encoding::tight).u32(encoding::zrle).u32(encoding::richCursor);
    w.u8(3).u8(1).u16(0).u16(0).u16(64).u16(48);                        // update request
    w.u8(4).u8(1).u16(0).u32(0x61);                                     // key
    w.u8(5).u8(1).u16(10).u16(20);                                      // pointer
    w.u8(6).padding(3).u32(5).text("hello");                            // clipboard
    w.u8(13);                                                           // legacy record request
    w.u8(145).u8(0).u16le(7).u32(8).u32(1).u32(2);                      // private, 8 payload bytes
    w.u8(0).padding(3).u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).padding(3);
    return w.take();
}

TEST(ClientMessageFramerTest, FollowsTheViewersMessagesInAnyPieces) {
    const PixelFormat sixteen = pixelFormatFor(5, 2);
    const Bytes stream = viewerMessages(sixteen);
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        ClientMessageFramer framer;
        std::vector<PixelFormat> seen;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(framer.feed(stream.data() + at, std::min(piece, stream.size() - at),
                                    [&](const PixelFormat& f) { seen.push_back(f); }));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].bitsPerPixel, 16);
        EXPECT_EQ(seen[0].redMax, sixteen.redMax);
        EXPECT_EQ(seen[0].redShift, sixteen.redShift);
        EXPECT_EQ(seen[1].bitsPerPixel, 32);
        EXPECT_EQ(seen[1].redShift, 16);
    }
}

TEST(ClientMessageFramerTest, AMessageTypeOfUnknownLengthCannotBeFollowedNowOrLater) {
    ClientMessageFramer framer;
    const Bytes unknown = testagent::WireBuilder().text("KVX 003.011\n").u8(1).u8(99).u8(3).take();
    EXPECT_FALSE(framer.feed(unknown.data(), unknown.size(), {}));
    EXPECT_EQ(framer.failure(), "unknown client message type 99");
    const Bytes stream = viewerMessages(pixelFormatFor(5, 2));
    EXPECT_FALSE(framer.feed(stream.data(), 1, {}));
}

// The agent: a blue screen; after a colour change of the viewer the same in
// the new format; on the viewer's recording request the start-recording
// message and, unasked, a red square; for the whole-screen request of the
// recording start the screen around that square, with a green one.
void agentScript(AgentConnection& c, std::shared_future<void> colourChanged, std::promise<void>& switched) {
    testagent::HandshakeOptions handshake;
    handshake.width = width;
    handshake.height = height;
    c.handshake(handshake);
    PixelFormat format = c.readUntil(testagent::clientSetPixelFormat).format;
    const auto solid = [&](int x, int y, int w, int h, std::uint32_t rgb) {
        Bytes pixels;
        const Bytes one = agentstream::pixel(format, rgb);
        for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), one.begin(), one.end());
        return testagent::rawRectangle(x, y, w, h, pixels);
    };
    // The next update request; a new pixel format on the way is taken.
    const auto nextRequest = [&] {
        for (;;) {
            ClientMessage m = c.readClientMessage();
            if (m.type == testagent::clientSetPixelFormat) format = m.format;
            if (m.type == testagent::clientUpdateRequest) return m;
        }
    };
    nextRequest();
    c.sendUpdate({solid(0, 0, width, height, blue)});
    colourChanged.wait();
    // The viewer takes its new format at the end of an update: small ones
    // until it has.
    for (const int before = format.bitsPerPixel; nextRequest(), format.bitsPerPixel == before;)
        c.sendUpdate({solid(0, 0, 8, 8, blue)});
    c.sendUpdate({solid(0, 0, width, height, blue)});
    switched.set_value();

    for (ClientMessage m = c.readUntil(testagent::clientPrivate); m.code != recordRequest;)
        m = c.readUntil(testagent::clientPrivate);
    c.sendPrivate(privateStartRecording, 0);
    c.sendUpdate({solid(8, 8, 16, 16, red)});  // nobody asked: it goes out with the start
    for (ClientMessage m = nextRequest(); m.incremental;) m = nextRequest();
    // The whole screen, but around the red square: only the update behind
    // the start message draws it.
    c.sendUpdate({solid(0, 0, width, 8, blue), solid(0, 24, width, height - 24, blue), solid(0, 8, 8, 16, blue),
                  solid(24, 8, width - 24, 16, blue), solid(40, 20, 10, 10, green)});
    c.readUntilClosed();
}

// A session through the relay, recorded from the viewer's request on after
// a change of its colour depth, and the live viewer's last picture.
class RecordingRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        testagent::TestAgent agent;
        std::promise<void> colourChanged, switched;
        auto formatSwitched = switched.get_future();
        agent.start([&, changed = colourChanged.get_future().share()](AgentConnection& c) {
            agentScript(c, changed, switched);
        });

        FramebufferRelay relay("127.0.0.1", static_cast<std::uint16_t>(agent.port()));
        ControlServer control;
        control.setRecordingHandlers(
            [&] {
                // The file opens well after the agent's start message and the
                // update behind it have passed the relay.
                std::this_thread::sleep_for(300ms);
                // The colour given here is stale: the header follows the format.
                return relay.startRecording(file, {100, 0, relay.desktopName().value_or("")});
            },
            [&] { relay.stopRecording(); });

        ControlledMemoryViewer live(control.port(), 100, liveAudit);

        ASSERT_TRUE(control.acceptViewer(10s));
        ASSERT_TRUE(control.send(IPCConnectMsg(0x7F000001, relay.port())));
        ASSERT_TRUE(control.waitFor(IPCCode::readyForUpdate, 10s));
        ASSERT_TRUE(live->waitUpdates(1, 10s));
        ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::changeColor, {16})));
        ASSERT_TRUE(eventually([&] { return live->getParameters()->colorDepth == 16; }));
        colourChanged.set_value();
        // The recording request goes out once the viewer uses its new format.
        ASSERT_EQ(formatSwitched.wait_for(10s), std::future_status::ready) << agent.finish();

        ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::recordBegin)));
        ASSERT_TRUE(control.waitFor(IPCCode::recordStart, 10s)) << agent.finish() << logs.text();
        ASSERT_TRUE(eventually([&] { return relay.recording(); })) << logs.text();
        ASSERT_TRUE(eventually([&] {
            int w = 0, h = 0;
            const auto shown = live->snapshot(w, h);
            return shown.size() == std::size_t{width * height} && (shown[25 * width + 45] & 0xFFFFFF) == green;
        }));
        ASSERT_TRUE(control.send(IPCRawMsg(IPCCode::close)));
        ASSERT_TRUE(relay.waitEnded(10s));
        live.join(10s);
        agent.stop();
        int liveWidth = 0, liveHeight = 0;
        livePixels = live->snapshot(liveWidth, liveHeight);
    }

    // The recording, opened and past its header.
    static bool openRecording(RecordingReader& reader) { return reader.openFile() && reader.readHeader(); }

    LogCapture logs;
    const std::string file = (logs.path() / "session.as2").string();
    const std::shared_ptr<PictureAudit> liveAudit = std::make_shared<PictureAudit>();
    std::vector<std::uint32_t> livePixels;
};

TEST_F(RecordingRelayTest, LiveViewerShowsTheUpdateSentWithTheStartMessage) {
    EXPECT_GT(liveAudit->updatesChecked(), 0);
    EXPECT_EQ(liveAudit->firstDifference(), std::nullopt) << "the live viewer's picture and framebuffer";
    // The live picture: blue, the red square, the green one.
    ASSERT_EQ(livePixels.size(), std::size_t{width * height});
    EXPECT_EQ(livePixels[10 * width + 10] & 0xFFFFFF, red);
    EXPECT_EQ(livePixels[25 * width + 45] & 0xFFFFFF, green);
    EXPECT_EQ(livePixels[40 * width + 2] & 0xFFFFFF, blue);
}

TEST_F(RecordingRelayTest, HeaderHasTheColourDepthTheViewerUses) {
    RecordingReader reader(file);
    ASSERT_TRUE(openRecording(reader));
    EXPECT_EQ(reader.header()->color, 16);
}

TEST_F(RecordingRelayTest, RecordingBeginsRightAfterTheAgentsStartMessage) {
    // The handshake, then the red square's update first.
    RecordingReader reader(file);
    ASSERT_TRUE(openRecording(reader));
    Bytes handshake, stream;
    ASSERT_EQ(reader.readRecord(handshake), 1);
    EXPECT_EQ(std::string(handshake.begin(), handshake.begin() + 12), "KVX 003.011\n");
    while (reader.readRecord(stream) == 1) {
    }
    ASSERT_GE(stream.size(), 12u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 12), (Bytes{0, 0, 0, 1, 0, 8, 0, 8, 0, 16, 0, 16}));
}

TEST_F(RecordingRelayTest, ReplayEndsWithTheLivePicture) {
    MemoryPlayback playback(file);
    EXPECT_TRUE(playback.play(30s));
    playback.player.stop();
    ASSERT_TRUE(playback.viewer);
    int w = 0, h = 0;
    EXPECT_TRUE(playback.viewer->snapshot(w, h) == livePixels) << "the replay ends with another picture\n" << logs.text();
    EXPECT_GT(playback.pictureAudit->updatesChecked(), 0);
    EXPECT_EQ(playback.pictureAudit->firstDifference(), std::nullopt) << "the replaying viewer's picture and framebuffer";
}

}  // namespace

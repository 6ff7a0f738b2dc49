// The server message loop over a real socket: update pacing, pseudo
// encodings, bounds, the framebuffer size rules, the other server messages,
// and the client messages with their masks.

#include "RfbTestSupport.h"
#include "rfb/Encodings.h"

#include <algorithm>
#include <cstring>
#include <thread>

using namespace rfbtest;
using testagent::ClientMessage;
using testagent::copyRectangle;
using testagent::pseudoRectangle;
using testagent::rawRectangle;
using testagent::Rectangle;

namespace {

// Each test gets a new fixture, so a new 32x16 client, socket pair and event list. Most of the
// work runs on one thread: the agent's bytes are queued first, then process() reads one message,
// then the client's answers are read back in wire order.
class RfbMessageLoop : public ::testing::Test {
protected:
    // The recorder is attached after ConnectedClient has allocated the buffer, so setting up the
    // session leaves no events in the list.
    RfbMessageLoop() { viewer.attachTo(session.get()); }

    AgentConnection& agent() { return session.agentSide(); }
    bool process() { return processServerMessage(session.get()); }

    // The viewer events without the lock pairs around socket waits.
    std::vector<std::string> drawEvents() const {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test covering both onDrawLock(0) and onDrawLock(1). How many lock pairs occur is
        // not fixed, so exact event lists are compared without them.
        for (const auto& e : viewer.events)
            if (e.rfind("onDrawLock", 0) != 0) out.push_back(e);
        return out;
    }

    // Takes exactly one client message off the socket, whatever its type. Anything the client sent
    // earlier must be read first, and calls must follow the order of sending. A wrong type leaves
    // this helper but not the calling test.
    void expectRequest(bool incremental, int x, int y, int w, int h) {
        const ClientMessage m = agent().readClientMessage();
        ASSERT_EQ(m.type, testagent::clientUpdateRequest);
        EXPECT_EQ(m.incremental, incremental);
        EXPECT_EQ(std::vector<int>({m.x, m.y, m.w, m.h}), std::vector<int>({x, y, w, h}));
    }

    // The next message is processed and leaves the stream in step.
    void expectInStep() {
        // The check is on the difference, so the helper can be used more than once in a test.
        // Bytes left over from the previous message would be taken as a message type here, and the
        // bell would not be counted.
        const auto bells = bellCount;
        // The callback captures nothing and finds the fixture through the client's attached data,
        // so the attachData call below must come before the bell is processed.
        session->callbacks.bell = [](RfbClient* c) { ++static_cast<RfbMessageLoop*>(findData(c, &bellTag))->bellCount; };
        attachData(session.get(), &bellTag, this);
        agent().sendBell();
        ASSERT_TRUE(process());
        EXPECT_EQ(bellCount, bells + 1);
    }

    // Only the address matters, as a unique key for attachData and findData. The value is not
    // read.
    static const char bellTag;
    int bellCount = 0;
    ConnectedClient session{32, 16};
    ViewerRecorder viewer;
};

const char RfbMessageLoop::bellTag = 0;

// A zero width or height gives an empty byte string, which is what an empty raw rectangle has to
// carry.
Bytes solid32(int w, int h, std::uint32_t value) {
    return pixels32(w, h, [value](int, int) { return value; });
}

}  // namespace

TEST_F(RfbMessageLoop, RawAndCopyRectUpdateDrawsNotifiesAndRequestsTheNext) {
    // Each pixel has its own value and the + 1 keeps the first one apart from the zero background:
    // (0,0) gives 1 and (3,2) gives 0x20004. A shifted or swapped row therefore shows.
    const Bytes gradient = pixels32(4, 3, [](int x, int y) { return static_cast<std::uint32_t>(0x10000 * y + x + 1); });
    // copyRectangle takes the destination first and the source last: the 4x3 block at (2,1), drawn
    // just before, is copied to (20,10). The copy depends on the raw rectangle already being in
    // the buffer.
    agent().sendUpdate({rawRectangle(2, 1, 4, 3, gradient), copyRectangle(20, 10, 4, 3, 2, 1)});
    ASSERT_TRUE(process());

    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const std::uint32_t expected = 0x10000u * y + x + 1;
            EXPECT_EQ(session.pixel32(2 + x, 1 + y), expected);
            EXPECT_EQ(session.pixel32(20 + x, 10 + y), expected);
        }
    EXPECT_EQ(session.pixel32(0, 0), 0u);
    // For each rectangle the specific notification comes before onRegionUpdated, and both lie
    // between one onDrawBegin and one onDrawEnd.
    EXPECT_EQ(drawEvents(), (std::vector<std::string>{"onDrawBegin(1)", "onPixelRegion(2,1,4,3)",
                                                      "onRegionUpdated(2,1,4,3)", "onCopyRegion(2,1,4,3)->(20,10)",
                                                      "onRegionUpdated(20,10,4,3)", "onDrawEnd"}));
    // Every wait for bytes inside the update released and retook the lock.
    EXPECT_EQ(viewer.count("onDrawLock(0)"), viewer.count("onDrawLock(1)"));
    EXPECT_FALSE(session.extension.inUpdate);
    expectRequest(true, 0, 0, 32, 16);
}

TEST_F(RfbMessageLoop, OverlappingCopyRectInBothDirections) {
    const Bytes rows = pixels32(32, 16, [](int x, int y) { return static_cast<std::uint32_t>(y * 100 + x); });
    // Rows 0 to 9 move down to rows 2 to 11. Copying from the top would overwrite row 2 before it
    // is read as the source of row 4, so the copy has to run from the bottom. Row 11 must end as
    // 905 in column 5, the old row 9.
    agent().sendUpdate({rawRectangle(0, 0, 32, 16, rows), copyRectangle(0, 2, 32, 10, 0, 0)});
    ASSERT_TRUE(process());
    for (int y = 2; y < 12; ++y) EXPECT_EQ(session.pixel32(5, y), static_cast<std::uint32_t>((y - 2) * 100 + 5));

    // The first copy changed the picture, so the pattern is sent again. Now columns 0 to 19 move
    // right by 3 within the same rows; a plain left-to-right copy would repeat the first three
    // pixels. Column 22 of row 7 must be 719.
    agent().sendUpdate({rawRectangle(0, 0, 32, 16, rows), copyRectangle(3, 0, 20, 16, 0, 0)});
    ASSERT_TRUE(process());
    for (int x = 3; x < 23; ++x) EXPECT_EQ(session.pixel32(x, 7), static_cast<std::uint32_t>(700 + x - 3));
}

TEST_F(RfbMessageLoop, EmptyUpdateStillEndsAndRequestsTheNext) {
    agent().sendUpdateHeader(0);
    ASSERT_TRUE(process());
    EXPECT_EQ(drawEvents(), (std::vector<std::string>{"onDrawBegin(1)", "onDrawEnd"}));
    // An update without rectangles must still be answered, since the server waits for a request
    // before it sends the next change.
    expectRequest(true, 0, 0, 32, 16);
}

TEST_F(RfbMessageLoop, LastRectEndsTheUpdateBeforeTheCount) {
    // The count promises 65535 rectangles but only two follow. If the marker did not end the loop,
    // the client would take the bell sent by expectInStep for the start of another header.
    agent().sendUpdateHeader(0xFFFF);
    agent().sendRectangle(rawRectangle(0, 0, 1, 1, solid32(1, 1, 7)));
    agent().sendRectangle(pseudoRectangle(encoding::lastRect));
    ASSERT_TRUE(process());
    EXPECT_EQ(session.pixel32(0, 0), 7u);
    expectRequest(true, 0, 0, 32, 16);
    expectInStep();
}

TEST_F(RfbMessageLoop, RectangleBoundsAgainstTheFramebuffer) {
    struct Case {
        int x, y, w, h;
        bool accepted;
    };
    // A rectangle may touch the edge but not cross it: 28 + 4 = 32 fits the width of 32, 29 + 4 =
    // 33 does not; 15 + 1 = 16 fits the height, 16 + 1 = 17 does not.
    const Case cases[] = {
        {28, 0, 4, 1, true},   // right edge on the width
        {29, 0, 4, 1, false},  // one pixel more
        {0, 15, 1, 1, true},   // bottom edge on the height
        {0, 16, 1, 1, false},
        {0, 0, 0, 0, true},    // empty rectangle carries no data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        // A refused rectangle leaves its pixel data unread, so a client cannot be used for the
        // next case.
        ConnectedClient fresh(32, 16);
        fresh.agentSide().sendUpdate({rawRectangle(c.x, c.y, c.w, c.h, solid32(c.w, c.h, 1))});
        EXPECT_EQ(processServerMessage(fresh.get()), c.accepted);
    }
}

TEST_F(RfbMessageLoop, NewFrameBufferSizeGrowsTheBufferBeforeLaterRectangles) {
    // With the cache on, the resize must also clear the viewer's cache and report the reset to the
    // server, both checked below.
    session.extension.cacheEnabled = true;
    // The size grows to 64x40 and the next rectangle of the same update lies
    // beyond the old 32x16 buffer.
    agent().sendUpdate({pseudoRectangle(encoding::newFbSize, 0, 0, 64, 40),
                        rawRectangle(40, 30, 20, 10, solid32(20, 10, 0xABCDEF))});
    ASSERT_TRUE(process());

    EXPECT_EQ(session->width, 64);
    EXPECT_EQ(session->height, 40);
    EXPECT_EQ(session->allocatedWidth, 64);
    EXPECT_EQ(session->allocatedHeight, 40);
    // The rectangle after the size change is kept past the end of the update.
    std::uint32_t pixel = 0;
    // The offset uses the new width as the row length: pixel (50,35) is at (35 * 64 + 50) * 4 =
    // 9160 bytes. It lies inside the rectangle, which covers columns 40 to 59 and rows 30 to 39.
    // With the old row length of 32 another pixel would be read.
    std::memcpy(&pixel, session->pixels + (35 * 64 + 50) * 4, 4);
    EXPECT_EQ(pixel, 0xABCDEFu);
    // Both flags describe work left for the end of the update. Left set, they would make the next
    // ordinary update repeat the resize steps.
    EXPECT_FALSE(session.extension.formatPending);
    EXPECT_FALSE(session.extension.resizedInUpdate);
    const auto events = drawEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "onFrameBufferResize(64,40)"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "clearCache"), 1);
    // The end of the update: the cache reset, the format and encodings again
    // and a full request of the new size.
    const ClientMessage report = agent().readClientMessage();
    EXPECT_EQ(report.type, testagent::clientPrivate);
    // Code 7 with an empty payload stands for the whole cache. The same code with a payload lists
    // single entries, as in EndOfUpdateReportsEvictedCacheEntries.
    EXPECT_EQ(report.code, 7);
    EXPECT_TRUE(report.payload.empty());
    EXPECT_EQ(agent().readClientMessage().type, testagent::clientSetPixelFormat);
    EXPECT_EQ(agent().readClientMessage().type, testagent::clientSetEncodings);
    // The request is not incremental, because the area gained by the resize has never been sent
    // and an incremental answer could leave it out.
    expectRequest(false, 0, 0, 64, 40);
}

TEST_F(RfbMessageLoop, NewFrameBufferSizeChecksLaterRectanglesAgainstTheNewSize) {
    struct Case {
        const char* what;
        int newW, newH;
        Rectangle after;
        bool accepted;
    };
    // In the first case 20 + 4 = 24 fits the old width of 32 but not the new 16. In the second 30
    // + 12 = 42 passes 40 while the height fits exactly. In the last the rectangle would fit the
    // old buffer, so the refusal comes from the size itself.
    const Case cases[] = {
        {"shrunk, rectangle inside the old size only", 16, 8, rawRectangle(20, 0, 4, 4, solid32(4, 4, 1)), false},
        {"grown, rectangle beyond the new size", 40, 20, rawRectangle(30, 18, 12, 2, solid32(12, 2, 1)), false},
        {"zero size, empty rectangle", 0, 0, rawRectangle(0, 0, 0, 0, {}), true},
        {"above the size limit", 16385, 16, rawRectangle(0, 0, 1, 1, solid32(1, 1, 1)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedClient fresh(32, 16);
        fresh.agentSide().sendUpdate({pseudoRectangle(encoding::newFbSize, 0, 0, c.newW, c.newH), c.after});
        EXPECT_EQ(processServerMessage(fresh.get()), c.accepted);
    }
}

TEST_F(RfbMessageLoop, FailureInsideAnUpdateStillEndsTheDrawing) {
    agent().sendUpdateHeader(2);
    agent().sendRectangle(rawRectangle(0, 0, 2, 2, solid32(2, 2, 5)));
    // Nine of the twelve header bytes arrive. The close that follows turns the wait for the other
    // three into a failure in the middle of the update, after one rectangle has been drawn.
    agent().send(WireBuilder().u16(0).u16(0).u16(4).raw(Bytes(3, 0)));  // half a header
    agent().close();
    EXPECT_FALSE(process());
    const auto events = drawEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "onDrawBegin(1)");
    // onDrawBegin and onDrawEnd must pair up on the failure path too, or a viewer would be left in
    // its drawing state. The same holds for the lock counts and for inUpdate.
    EXPECT_EQ(events.back(), "onDrawEnd");
    EXPECT_EQ(viewer.count("onDrawLock(0)"), viewer.count("onDrawLock(1)"));
    EXPECT_FALSE(session.extension.inUpdate);
}

TEST_F(RfbMessageLoop, DirectDrawMakesNoDrawingNotifications) {
    session.extension.directDraw = true;
    // ViewerRecorder does not install this notification, so the test adds it and records through
    // the same list.
    session->viewer.onRegionUpdatedDirect = [](RfbClient* c, int x, int y, int w, int h) {
        ViewerRecorder::add(c, ViewerRecorder::rect("onRegionUpdatedDirect", x, y, w, h));
        return true;
    };
    agent().sendUpdate({rawRectangle(0, 0, 2, 2, solid32(2, 2, 5))});
    ASSERT_TRUE(process());
    // The unfiltered list is compared, so direct drawing must also do without the lock events that
    // drawEvents() would hide.
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onRegionUpdatedDirect(0,0,2,2)"});
}

TEST_F(RfbMessageLoop, UnknownTypeAndEncodingEndTheConnectionAtOnce) {
    // The agent sends nothing after the type byte: the client must not
    // wait for more.
    agent().send(WireBuilder().u8(99));
    EXPECT_FALSE(process());

    for (std::int32_t unknown : {3, 0x7777, encoding::pseudo(0xFFFFFA05)}) {
        SCOPED_TRACE(unknown);
        ConnectedClient fresh(32, 16);
        // The 1x1 rectangle lies inside the framebuffer, so only the encoding can be the reason
        // for the refusal.
        fresh.agentSide().sendUpdate({pseudoRectangle(unknown, 0, 0, 1, 1)});
        EXPECT_FALSE(processServerMessage(fresh.get()));
    }
}

TEST_F(RfbMessageLoop, ZywrleIsNeitherAskedForNorDecoded) {
    // The capture must exist before the message is processed, because logging is directed to its
    // temporary directory when it is constructed.
    LogCapture log;
    agent().sendUpdate({pseudoRectangle(encoding::zywrle, 0, 0, 1, 1)});
    EXPECT_FALSE(process());
    EXPECT_TRUE(log.contains("unsupported rectangle encoding 17 (ZYWRLE): connection closed"));
    // Both orders are tried, so neither zrle nor tight as first choice may bring the encoding into
    // the list.
    for (const char* list : {"zrle tight copyrect zlib", "tight zrle copyrect zlib"}) {
        session->encodingList = list;
        const auto encodings = buildEncodingList(session.get());
        EXPECT_EQ(std::count(encodings.begin(), encodings.end(), encoding::zywrle), 0) << list;
    }
}

TEST_F(RfbMessageLoop, PseudoEncodingsOfTheUpdate) {
    int ledState = -1;
    // The variable's address serves as both key and value. The callback takes the last entry of
    // clientData, so nothing else may be attached before the update is processed.
    attachData(session.get(), &ledState, &ledState);
    session->callbacks.keyboardLedState = [](RfbClient* c, int state, int) {
        *static_cast<int*>(c->clientData.back().second) = state;
    };
    Bytes masks(64, 0);
    // Bit n of the mask stands for message type n. 0x6D is 0110 1101 in binary, so bit 4,
    // KeyEvent, is clear, while bit 3 still allows the update request expected below.
    masks[0] = 0x6D;  // client types 0, 2, 3, 5, 6: no KeyEvent
    // The second 32 bytes are the mask of server messages; 0x0F sets types 0 to 3.
    masks[32] = 0x0F;
    // For the encodings list and the identity the width field is the payload size in bytes, 6 and
    // 3. Each payload must be consumed in full even where it is not used, or the next rectangle
    // header would be read from the wrong place.
    agent().sendUpdate({pseudoRectangle(encoding::pointerPos, 12, 7),
                        pseudoRectangle(encoding::keyboardLedState, 5),
                        pseudoRectangle(encoding::supportedEncodings, 0, 0, 6, 0, Bytes(6, 0xAA)),
                        pseudoRectangle(encoding::serverIdentity, 0, 0, 3, 0, WireBuilder().text("abc").take()),
                        pseudoRectangle(encoding::supportedMessages, 0, 0, 0, 0, masks)});
    ASSERT_TRUE(process());
    EXPECT_EQ(viewer.count("onCursorPos(12,7)"), 1u);
    EXPECT_EQ(ledState, 5);
    EXPECT_EQ(session->keyboardLedState, 5);
    EXPECT_TRUE(session->ledStateSeen);
    EXPECT_EQ(session->clientMessageMask[0], 0x6D);
    expectRequest(true, 0, 0, 32, 16);

    // Key events are now silenced without an error; pointer events still go.
    EXPECT_TRUE(postKey(session.get(), 0x61, true));
    EXPECT_TRUE(postPointer(session.get(), 1, 2, 1));
    // The pointer event is the first message to arrive after the request, which shows that postKey
    // returned true without writing anything.
    EXPECT_EQ(agent().readClientMessage().type, testagent::clientPointerEvent);
}

TEST_F(RfbMessageLoop, CursorPositionRefusedByTheViewerEndsTheConnection) {
    viewer.cursorPosAnswer = false;
    agent().sendUpdate({pseudoRectangle(encoding::pointerPos, 1, 1)});
    EXPECT_FALSE(process());
}

TEST_F(RfbMessageLoop, ColourMapBellAndXvp) {
    std::pair<int, int> xvp{-1, -1};
    attachData(session.get(), &xvp, &xvp);
    session->callbacks.xvp = [](RfbClient* c, std::uint8_t version, std::uint8_t code) {
        *static_cast<std::pair<int, int>*>(findData(c, c->clientData.back().first)) = {version, code};
    };
    // No effect of the colour map is checked, only that its three entries are consumed: leftover
    // bytes would spoil the XVP message that follows.
    agent().sendColourMapEntries(0, 3);
    ASSERT_TRUE(process());
    agent().sendXvp(1, 4);
    ASSERT_TRUE(process());
    EXPECT_EQ(xvp, std::make_pair(1, 4));
    // Receiving the message must make type 250 count as supported in both directions. Its bit is
    // in byte 31 of the masks, while ConnectedClient sets byte 0 only.
    EXPECT_TRUE(supportsClientMessage(session.get(), 250));
    EXPECT_TRUE(supportsServerMessage(session.get(), 250));
    expectInStep();
}

TEST_F(RfbMessageLoop, ServerCutTextReachesTheViewerOnlyWhenNotEmpty) {
    agent().sendServerCutText("hello");
    ASSERT_TRUE(process());
    agent().sendServerCutText("");
    ASSERT_TRUE(process());
    // The empty text is accepted as a valid message but leaves no event. Comparing the full list
    // also rules out lock events outside an update.
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onServerCutText(hello)"});
}

TEST_F(RfbMessageLoop, OversizedCutTextAndChatAreDiscardedInStep) {
    // 67108865, one byte more than 64 MiB.
    const std::uint32_t tooLong = 64 * 1024 * 1024 + 1;
    for (int type : {3, 11}) {
        SCOPED_TRACE(type);
        ConnectedClient fresh(32, 16);
        ViewerRecorder recorder;
        recorder.attachTo(fresh.get());
        fresh->callbacks.textChat = [](RfbClient* c, std::uint32_t, const char*) { ViewerRecorder::add(c, "textChat"); };
        fresh->callbacks.bell = [](RfbClient* c) { ViewerRecorder::add(c, "bell"); };
        // The agent streams the text on its own thread while the client
        // discards it; a bell follows.
        AgentConnection& a = fresh.agentSide();
        // So much text does not fit into the socket buffers. Sent from the test's own thread, it
        // would block before the client had begun to read.
        std::thread sender([&a, type, tooLong] {
            a.send(WireBuilder().u8(static_cast<std::uint8_t>(type)).padding(3).u32(tooLong));
            const Bytes chunk(1 << 20, 'x');
            for (std::uint32_t sent = 0; sent < tooLong;) {
                // After 64 chunks of 1 MiB a single byte remains, so the last n is 1.
                const std::uint32_t n = std::min<std::uint32_t>(tooLong - sent, static_cast<std::uint32_t>(chunk.size()));
                a.send(Bytes(chunk.begin(), chunk.begin() + n));
                sent += n;
            }
            a.sendBell();
        });
        EXPECT_TRUE(processServerMessage(fresh.get()));
        EXPECT_TRUE(processServerMessage(fresh.get()));
        sender.join();
        // The recorder would also note onServerCutText and textChat, so a lone bell shows that the
        // text was dropped and that exactly the announced length was read.
        EXPECT_EQ(recorder.events, std::vector<std::string>{"bell"});
    }
}

TEST_F(RfbMessageLoop, TextChatCommandsAndText) {
    std::vector<std::string> chat;
    attachData(session.get(), &chat, &chat);
    session->callbacks.textChat = [](RfbClient* c, std::uint32_t value, const char* text) {
        auto* log = static_cast<std::vector<std::string>*>(c->clientData.back().second);
        // The value is either a command, which comes with a null text, or the length of the text,
        // such as 5 for "hello".
        log->push_back(std::to_string(value) + ":" + (text ? text : "null"));
    };
    agent().sendTextChat(textChatOpen, "");
    agent().sendTextChat(5, "hello");
    agent().sendTextChat(textChatFinished, "");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(process());
    EXPECT_EQ(chat, (std::vector<std::string>{"4294967295:null", "5:hello", "4294967293:null"}));

    // Without a callback the text is consumed silently.
    session->callbacks.textChat = nullptr;
    agent().sendTextChat(3, "abc");
    ASSERT_TRUE(process());
    expectInStep();
}

TEST_F(RfbMessageLoop, ResizeMessagesReallocateAndAskForTheWholeScreen) {
    agent().sendResizeFrameBuffer(50, 20);
    ASSERT_TRUE(process());
    EXPECT_EQ(session->allocatedWidth, 50);
    // The request is the very next message: unlike a size change inside an update, this one sends
    // no pixel format or encodings first.
    expectRequest(false, 0, 0, 50, 20);

    // The client must take its size from the second pair, 24x12, and not from the leading
    // 1000x1000.
    agent().sendPalmResize(1000, 1000, 24, 12);
    ASSERT_TRUE(process());
    EXPECT_EQ(session->width, 24);
    EXPECT_EQ(session->height, 12);
    expectRequest(false, 0, 0, 24, 12);

    // A size of zero is valid and is still answered with a request, here for an empty area.
    agent().sendResizeFrameBuffer(0, 0);
    ASSERT_TRUE(process());
    expectRequest(false, 0, 0, 0, 0);
    EXPECT_EQ(drawEvents(), (std::vector<std::string>{"onFrameBufferResize(50,20)", "onFrameBufferResize(24,12)",
                                                      "onFrameBufferResize(0,0)"}));

    agent().sendResizeFrameBuffer(20000, 10);
    EXPECT_FALSE(process());
}

TEST_F(RfbMessageLoop, ClientMessagesOnTheWire) {
    ASSERT_TRUE(postKey(session.get(), 0xFFE3, true));
    ASSERT_TRUE(postPointer(session.get(), -5, 70000, 0x81));
    const std::string text = "line\r\nnext\r\n";
    ASSERT_TRUE(postClipboard(session.get(), text.data(), text.size()));
    ASSERT_TRUE(requestUpdate(session.get(), 1, 2, 3, 4, true));

    const ClientMessage key = agent().readClientMessage();
    EXPECT_EQ(key.type, testagent::clientKeyEvent);
    EXPECT_TRUE(key.down);
    EXPECT_EQ(key.keysym, 0xFFE3u);
    const ClientMessage pointer = agent().readClientMessage();
    EXPECT_EQ(pointer.buttons, 0x81);
    // Coordinates are clamped to the 16-bit range, not cut off: -5 becomes 0 instead of 65531, and
    // 70000 becomes 65535 instead of 4464.
    EXPECT_EQ(pointer.x, 0);
    EXPECT_EQ(pointer.y, 0xFFFF);
    // Line ends are reduced to a single line feed, so the text shrinks from 12 to 10 bytes and the
    // length on the wire must be that of the converted text.
    EXPECT_EQ(agent().readClientMessage().text, "line\nnext\n");
    expectRequest(true, 1, 2, 3, 4);
}

TEST_F(RfbMessageLoop, ClearedMaskBitsSilenceClientMessages) {
    session->clientMessageMask.fill(0);
    // A masked message counts as success: each of these calls returns true and writes nothing,
    // which the byte count at the end confirms.
    EXPECT_TRUE(negotiateEncodings(session.get()));
    EXPECT_TRUE(requestUpdate(session.get(), 0, 0, 1, 1, false));
    EXPECT_TRUE(postKey(session.get(), 1, true));
    EXPECT_TRUE(postPointer(session.get(), 1, 1, 0));
    EXPECT_TRUE(postClipboard(session.get(), "x", 1));
    // Only SetPixelFormat allowed: negotiateEncodings stops after it.
    session->clientMessageMask[0] = 0x01;
    EXPECT_TRUE(negotiateEncodings(session.get()));
    session->clientMessageMask[0] = 0x02;  // an unused bit, to mark the end
    closeConnection(session.get());
    const Bytes sent = agent().readUntilClosed();
    // Twenty bytes are exactly one SetPixelFormat: the type, three padding bytes and a 16-byte
    // format. Any output from the silenced calls would make the total larger.
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(sent[0], 0);
}

TEST_F(RfbMessageLoop, MessagesFromSeveralThreadsNeverInterleave) {
    constexpr int perThread = 300;
    // Long texts keep the socket busy, which gives the short messages of the other threads a
    // chance to land inside one if writes were not kept whole.
    const std::string longText(3000, 'c');
    auto sender = [&](int kind) {
        for (int i = 0; i < perThread; ++i) {
            switch (kind) {
            case 0: postKey(session.get(), static_cast<std::uint32_t>(i), true); break;
            case 1: postPointer(session.get(), i, i, 1); break;
            case 2: postClipboard(session.get(), longText.data(), longText.size()); break;
            default: sendExtensionMessage(session.get(), 6, nullptr, 0); break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 4; ++kind) threads.emplace_back(sender, kind);
    int counts[4] = {};
    // The messages are read while the threads still send. Joining first could hang, since about
    // 900 KB of clipboard text alone may fill the socket buffers and block the senders.
    for (int i = 0; i < 4 * perThread; ++i) {
        const ClientMessage m = agent().readClientMessage();
        switch (m.type) {
        case testagent::clientKeyEvent: ++counts[0]; break;
        case testagent::clientPointerEvent: ++counts[1]; break;
        case testagent::clientCutText: ASSERT_EQ(m.text, longText); ++counts[2]; break;
        case testagent::clientPrivate: ASSERT_EQ(m.code, 6); ++counts[3]; break;
        default: FAIL() << "unexpected type " << m.type;
        }
    }
    for (auto& t : threads) t.join();
    // The senders ignore the results of their calls, so a lost message shows up only here.
    for (int c : counts) EXPECT_EQ(c, perThread);
}

TEST_F(RfbMessageLoop, EndOfUpdateReportsEvictedCacheEntries) {
    session.extension.cacheEnabled = true;
    session.extension.sendEvictions = true;
    viewer.evictedUids = {0x01020304, 7};
    agent().sendUpdateHeader(0);
    ASSERT_TRUE(process());
    // The flag asks for one report and is cleared once that is made, so later updates do not
    // repeat it.
    EXPECT_FALSE(session.extension.sendEvictions);
    const ClientMessage report = agent().readClientMessage();
    EXPECT_EQ(report.code, 7);
    // Each id takes four bytes with the lowest first: 0x01020304 becomes 4, 3, 2, 1. The report
    // goes out before the next update request.
    EXPECT_EQ(report.payload, (Bytes{4, 3, 2, 1, 7, 0, 0, 0}));
    expectRequest(true, 0, 0, 32, 16);
}

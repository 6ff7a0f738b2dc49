// The private messages in both directions: every server code with its log
// line and notification, payload lengths that differ from what a code
// expects, and the client frames.

#include "RfbTestSupport.h"

using namespace rfbtest;

namespace {

// Sends private messages from the test agent to a connected client and checks what the client
// makes of them, then the frames it sends itself. A message has up to three visible effects:
// values stored in the extension settings or capabilities, callbacks noted in order by the
// recorder, and log lines. Each process() call handles one message, so a test sends one, processes
// it and compares before the next. Messages that break the connection run on clients of their own,
// which keeps the shared session usable.
class RfbExtensionMessages : public ::testing::Test {
protected:
    RfbExtensionMessages() { viewer.attachTo(session.get()); }

    bool process() { return processServerMessage(session.get()); }
    AgentConnection& agent() { return session.agentSide(); }

    // A bell after a message proves the stream is still in step.
    void expectInStep() {
        // Bytes left over from the previous message would be taken for the start of the next one,
        // and the bell would not be recognised.
        session->callbacks.bell = [](RfbClient* c) { ViewerRecorder::add(c, "bell"); };
        agent().sendBell();
        ASSERT_TRUE(process());
        EXPECT_EQ(viewer.events.back(), "bell");
    }

    // Declared before the session, so it is already capturing when the connection is made and
    // outlives it.
    LogCapture log;
    ConnectedClient session;
    ViewerRecorder viewer;
};

}  // namespace

TEST_F(RfbExtensionMessages, EveryServerCodeLogsAndNotifies) {
    struct Case {
        std::uint16_t code;
        std::uint8_t value;
        Bytes payload;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    };
    // Code 131 only stores its value and notifies nobody. Codes 132 and 133 share one callback
    // with opposite arguments, and a value of 2 in code 136 reaches the callback as 1.
    const Case cases[] = {
        {128, 0, {}, {"Helmix msg <-- (128) (start recording)"}, {"onStartRecording"}},
        {129, 3, {}, {"Helmix msg <-- (129) (n. monitors = 3)"}, {"onMonitorCountChanged"}},
        {130,
         0,
         {0, 10, 0, 1},
         {"Helmix msg <-- (130) (OS version)", "Helmix msg <-- (130) (major = 10) (minor = 0) (product = 1)"},
         {"onServerVersion"}},
        {131, 1, {}, {"Helmix msg <-- (131) (desktop winlogon = 1)"}, {}},
        {132, 0, {}, {"Helmix msg <-- (132) (customer yield control)"}, {"onControlChanged(1)"}},
        {133, 0, {}, {"Helmix msg <-- (133) (customer grab control)"}, {"onControlChanged(0)"}},
        {134, 0, {1, 0, 1, 1}, {"Helmix msg <-- (134) (customer capabilities)"}, {"onCapabilities"}},
        {136, 2, {}, {"Helmix msg <-- (136) server gui-less 2"}, {"onForegroundWindowInvalid(1)"}},
        {137, 0, {}, {"Helmix msg <-- (137) server uac request 0"}, {"onUACRequest(0)"}},
    };
    std::vector<std::string> allLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Events are compared case by case, whereas log lines are gathered and compared once after
        // the loop, which also catches extra lines between messages.
        viewer.events.clear();
        agent().sendPrivate(c.code, c.value, c.payload);
        ASSERT_TRUE(process());
        EXPECT_EQ(viewer.events, c.events);
        allLines.insert(allLines.end(), c.lines.begin(), c.lines.end());
    }
    EXPECT_EQ(log.viewerLines(), allLines);
    EXPECT_EQ(session.extension.monitorCount, 3u);
    EXPECT_EQ(session.extension.desktopWinlogon, 1u);
    // The four bytes are kept as they arrived, while the log line shows them as major 10, minor 0
    // and product 1.
    EXPECT_EQ(session.extension.osVersion, (std::array<std::uint8_t, 4>{0, 10, 0, 1}));
    EXPECT_EQ(session->capabilities.handshaking, 1);
    // The payload was 1, 0, 1, 1. Its single 0 shows that the second byte belongs to this field.
    EXPECT_EQ(session->capabilities.recordFromBeginning, 0);
    EXPECT_EQ(session->capabilities.unicodeKeyboard, 1);
    EXPECT_EQ(session->capabilities.unicodeClipboard, 1);
    expectInStep();
}

TEST_F(RfbExtensionMessages, LegacyStartRecording) {
    // This older message leads to the same callback as code 128 but has a log line of its own.
    agent().sendLegacyStartRecording();
    ASSERT_TRUE(process());
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onStartRecording"});
    EXPECT_EQ(log.viewerLines(), std::vector<std::string>{"Helmix msg (6) (start recording OLD)"});
}

TEST_F(RfbExtensionMessages, UnexpectedPayloadOfASimpleCodeIsDiscardedAndTheConnectionGoesOn) {
    agent().sendPrivate(131, 1, {9, 9});
    ASSERT_TRUE(process());
    // The value from the header is applied although the payload was not expected.
    EXPECT_EQ(session.extension.desktopWinlogon, 1u);
    EXPECT_TRUE(log.contains("ORVEL_readHelmixMsg: cmd not yet supported (code = 131)"));
    // A payload larger than any buffer is read and dropped in pieces.
    agent().sendPrivate(132, 0, Bytes(100000, 7));
    ASSERT_TRUE(process());
    expectInStep();
}

TEST_F(RfbExtensionMessages, LongerRecordsKeepTheirSizeAndDropTheRest) {
    // The version takes four bytes; the two 0xEE bytes after them must be read and dropped.
    agent().sendPrivate(130, 0, {1, 6, 3, 9, 0xEE, 0xEE});
    ASSERT_TRUE(process());
    EXPECT_EQ(session.extension.osVersion, (std::array<std::uint8_t, 4>{1, 6, 3, 9}));
    // Three bytes too many this time. The bell at the end fails if any of them stays in the
    // stream.
    agent().sendPrivate(134, 0, {1, 1, 1, 1, 0xEE, 0xEE, 0xEE});
    ASSERT_TRUE(process());
    EXPECT_EQ(session->capabilities.unicodeClipboard, 1);
    expectInStep();
}

TEST_F(RfbExtensionMessages, ShortCapabilitiesLeaveTheMissingBytesZero) {
    // Even after a longer message said otherwise.
    agent().sendPrivate(134, 0, {1, 1, 1, 1});
    ASSERT_TRUE(process());
    // Removes the callback of the first message, so the final comparison sees only the second.
    viewer.events.clear();
    // Two bytes cover only the first two capabilities. The other two must go back to 0 and not
    // keep the 1 from the message before.
    agent().sendPrivate(134, 0, {1, 1});
    ASSERT_TRUE(process());
    EXPECT_EQ(session->capabilities.handshaking, 1);
    EXPECT_EQ(session->capabilities.recordFromBeginning, 1);
    EXPECT_EQ(session->capabilities.unicodeKeyboard, 0);
    EXPECT_EQ(session->capabilities.unicodeClipboard, 0);
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onCapabilities"});
}

TEST_F(RfbExtensionMessages, MessagesThatEndTheConnection) {
    struct Case {
        const char* what;
        Bytes frame;
    };
    // A frame is the type 145, a value byte, the code in two bytes, the payload length in four,
    // then the payload. A short payload is accepted for code 134 but not for 130, and an unknown
    // code with a payload ends the connection where a known simple code would not.
    const Case cases[] = {
        {"code 135", WireBuilder().u8(145).u8(0).u16le(135).u32(0).take()},
        {"code 134 without payload", WireBuilder().u8(145).u8(0).u16le(134).u32(0).take()},
        {"code 130 without payload", WireBuilder().u8(145).u8(0).u16le(130).u32(0).take()},
        {"code 130 with a short payload", WireBuilder().u8(145).u8(0).u16le(130).u32(2).u16(0x0A00).take()},
        {"unknown code with payload", WireBuilder().u8(145).u8(0).u16le(200).u32(1).u8(0).take()},
        // The code is least significant byte first: 00 80 is 0x8000.
        {"code bytes in the wrong order", WireBuilder().u8(145).u8(0).u16(128).u32(0).take()},
        {"frame cut short", WireBuilder().u8(145).u8(0).u16le(128).take()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends its connection, so it needs a client of its own.
        ConnectedClient fresh;
        ViewerRecorder recorder;
        recorder.attachTo(fresh.get());
        fresh.agentSide().send(c.frame);
        // With the agent's side closed, the frame that lacks its length ends in a failed read and
        // not in a wait.
        fresh.agentSide().close();
        EXPECT_FALSE(processServerMessage(fresh.get()));
        // A refused message must fail before any of these callbacks has been made.
        EXPECT_EQ(recorder.count("onServerVersion") + recorder.count("onCapabilities") +
                      recorder.count("onStartRecording"),
                  0u);
    }
    // The right order is code 128.
    agent().send(WireBuilder().u8(145).u8(0).u8(0x80).u8(0x00).u32(0));
    ASSERT_TRUE(process());
    EXPECT_EQ(viewer.events, std::vector<std::string>{"onStartRecording"});
}

TEST_F(RfbExtensionMessages, ClientFramesAndRecordingRequests) {
    const std::uint8_t uids[] = {1, 0, 0, 0};
    ASSERT_TRUE(sendExtensionMessage(session.get(), 7, uids, sizeof uids));
    // Eight header bytes and the four bytes of payload.
    const Bytes frame = agent().read(12);
    // The two number fields differ in byte order: code 7 is sent low byte first as 7, 0, and
    // length 4 high byte first as 0, 0, 0, 4.
    EXPECT_EQ(frame, (Bytes{145, 0, 7, 0, 0, 0, 0, 4, 1, 0, 0, 0}));
    EXPECT_TRUE(log.contains("Helmix msg --> (7)"));

    struct Case {
        int serverMinor;
        int expectedType;
    };
    // The choice is not a simple threshold: 7 and 11 get the private message, while 8, which lies
    // between them, gets the legacy one.
    const Case cases[] = {{11, testagent::clientPrivate}, {7, testagent::clientPrivate},
                          {8, testagent::clientLegacyRecord}, {6, testagent::clientLegacyRecord},
                          {3, testagent::clientLegacyRecord}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverMinor);
        // Changing the stored version is enough, because it is looked up at each request and no
        // new handshake is needed.
        session.extension.serverMinor = c.serverMinor;
        ASSERT_TRUE(sendRecordingRequest(session.get()));
        const auto m = agent().readClientMessage();
        EXPECT_EQ(m.type, c.expectedType);
        if (m.type == testagent::clientPrivate) {
            EXPECT_EQ(m.code, 2);
        }
    }
}

// The viewer core over real sockets, driven by a controlling side and a
// test agent.
#include "SessionHarness.h"
#include "rfb/Encodings.h"

class ViewerSessionTest : public SessionTest {};

TEST_F(ViewerSessionTest, ControlEndpointNotListeningEndsTheViewer) {
    RunningViewer running(paramsFor(unusedPort()));
    EXPECT_TRUE(running.viewer->waitClosed(patience));
    EXPECT_TRUE(running.controlThreadEnds());
    running.shutDown();
    EXPECT_EQ(running.exitCode, 0);
    // A refused connection is retried: five attempts in all.
    EXPECT_TRUE(logs.contains("(repeat 4/5)"));
    EXPECT_TRUE(logs.contains("ipc started (success = 0) (repeat = 5)"));
    EXPECT_TRUE(logs.contains("IPCSocket::connect connect fail"));
}

TEST_F(ViewerSessionTest, ControllerListeningLateIsReachedByTheRetries) {
    const std::uint16_t port = unusedPort();
    RunningViewer running(paramsFor(port));
    while (!logs.contains("(repeat 1/5)")) std::this_thread::sleep_for(5ms);
    ControlServerOptions options;
    options.port = port;
    ControlServer control(options);
    ASSERT_TRUE(control.acceptViewer(patience));
    control.send(request(IPCCode::fitScreen));
    EXPECT_TRUE(control.waitFor(IPCCode::updateControls, patience));
    EXPECT_TRUE(logs.contains("ipc started (success = 1)"));
}

TEST_F(ViewerSessionTest, RequestsWithoutASession) {
    ControlServer control;
    RunningViewer running(paramsFor(control.port()));
    ASSERT_TRUE(control.acceptViewer(patience));

    const struct {
        std::uint16_t code;
        std::vector<std::uint8_t> payload;
        std::size_t byte;  // the report byte that changes
        std::uint8_t value;
    } cases[] = {
        {IPCCode::changeColor, {16}, 11, 16},  // colour
        {IPCCode::fitScreen, {}, 9, 0},        // notFitted
        {IPCCode::fullScreen, {}, 8, 0},       // windowed
        {IPCCode::exitFullScreen, {}, 8, 1},
        {IPCCode::yield, {0}, 3, 1},  // taking control: hasControl
        {IPCCode::yield, {1}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        control.send(request(c.code, c.payload));
        const auto report = control.waitFor(IPCCode::updateControls, patience);
        ASSERT_TRUE(report);
        EXPECT_EQ(controls(*report)[c.byte], c.value);
    }
    EXPECT_EQ(running.viewer->getParameters()->colorDepth, 16);
    // The same colour again changes nothing and reports nothing; a code
    // outside the table ends the request loop and the viewer.
    control.send(request(IPCCode::changeColor, {16}));
    control.send(request(17));
    EXPECT_TRUE(control.waitForEnd(patience));
    EXPECT_TRUE(running.viewer->waitClosed(patience));
    EXPECT_EQ(control.received().size(), std::size(cases));
    EXPECT_TRUE(logs.contains("Viewer: unknown message (msg = 17)"));
    EXPECT_TRUE(logs.contains("Viewer: change color request"));
}

TEST_F(ViewerSessionTest, TruncatedRequestEndsTheLoop) {
    ControlServer control;
    RunningViewer running(paramsFor(control.port()));
    ASSERT_TRUE(control.acceptViewer(patience));
    control.send(request(IPCCode::changeColor));  // 05 00 and no colour byte
    control.close();
    EXPECT_TRUE(running.viewer->waitClosed(patience));
    EXPECT_TRUE(logs.contains("read fail"));
}

TEST_F(ViewerSessionTest, TheFirstReportComesBeforeReadyForUpdate) {
    LiveSession s;

    // A report, then ready-for-update, which the controller answers.
    const auto report = s.control.waitFor(IPCCode::updateControls, patience);
    ASSERT_TRUE(report);
    EXPECT_EQ(controls(*report), (std::array<std::uint8_t, 12>{0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 100}));
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());
}

// A session whose viewer has asked to be ready for updates and is connected.
class ReadySessionTest : public ViewerSessionTest {
protected:
    void SetUp() override {
        session.emplace(options);
        ASSERT_TRUE(session->readyAsked());
        ASSERT_TRUE(session->connected());
    }

    LiveSession::Options options;
    std::optional<LiveSession> session;
};

TEST_F(ReadySessionTest, ARawRectangleIsDrawnInTheClientsFormat) {
    // A raw rectangle in the client's 32-bit format (red at shift 0).
    testagent::Bytes pixels;
    for (int i = 0; i < 4 * 2; ++i) pixels.insert(pixels.end(), {0x10, 0x20, 0x30, 0});
    session->connection->sendUpdate({testagent::rawRectangle(5, 6, 4, 2, pixels)});
    session->connection->readUntil(testagent::clientUpdateRequest);  // the next request follows the update
    int w = 0, h = 0;
    const auto shot = session->viewer().snapshot(w, h);
    ASSERT_EQ(w, 64);
    EXPECT_EQ(shot[6 * 64 + 5], 0x102030u);
    EXPECT_EQ(shot[7 * 64 + 8], 0x102030u);
    EXPECT_EQ(shot[0], untouched);  // what the canvas shows before the agent draws there
}

// A size change reaches the window at the end of its update: the pixels
// decoded after it in the same update are shown in the new picture, and an
// unchanged size keeps the picture shown.
TEST_F(ReadySessionTest, ASizeChangeInsideAnUpdateKeepsThePixelsDecodedAfterIt) {
    const auto colour = [](int w, int h) {
        testagent::Bytes pixels;
        for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {0x10, 0x20, 0x30, 0});
        return pixels;
    };
    const auto pictureAfter = [&](std::vector<testagent::Rectangle> update, int& w, int& h) {
        session->connection->sendUpdate(std::move(update));
        session->connection->readUntil(testagent::clientUpdateRequest);
        return session->viewer().snapshot(w, h);
    };
    int w = 0, h = 0;
    auto shot = pictureAfter({testagent::pseudoRectangle(encoding::newFbSize, 0, 0, 80, 40),
                              testagent::rawRectangle(70, 30, 4, 2, colour(4, 2))},
                             w, h);
    ASSERT_EQ(w, 80);
    ASSERT_EQ(h, 40);
    EXPECT_EQ(shot[30 * 80 + 70], 0x102030u);
    EXPECT_EQ(shot[31 * 80 + 73], 0x102030u);
    EXPECT_EQ(shot[0], untouched);

    shot = pictureAfter({testagent::pseudoRectangle(encoding::newFbSize, 0, 0, 80, 40)}, w, h);
    ASSERT_EQ(w, 80);
    EXPECT_EQ(shot[30 * 80 + 70], 0x102030u) << "the same size keeps what the picture showed";
}

TEST_F(ReadySessionTest, CtrlAltDelReachesTheAgentAsSixKeyEvents) {
    session->control.send(request(IPCCode::ctrlAltDel));
    const std::pair<std::uint32_t, bool> expected[] = {{0xffe3, true},  {0xffe9, true},  {0xffff, true},
                                                       {0xffff, false}, {0xffe9, false}, {0xffe3, false}};
    for (const auto& [keysym, down] : expected) {
        const auto key = session->connection->readUntil(testagent::clientKeyEvent);
        EXPECT_EQ(key.keysym, keysym);
        EXPECT_EQ(key.down, down);
    }
}

TEST_F(ReadySessionTest, ACloseRequestEndsTheSession) {
    session->control.send(request(IPCCode::close));
    session->connection->readUntilClosed();
    EXPECT_TRUE(session->viewer().waitClosed(patience));
    EXPECT_TRUE(session->running->controlThreadEnds());
    EXPECT_TRUE(logs.contains("Viewer: close request"));
}

TEST_F(ViewerSessionTest, AgentClosingEndsTheSession) {
    LiveSession s;
    ASSERT_TRUE(s.readyAsked());
    s.connection->close();
    EXPECT_TRUE(s.viewer().waitClosed(patience));
    s.running->shutDown();
    EXPECT_EQ(s.running->exitCode, 0);
    EXPECT_TRUE(s.control.waitForEnd(patience));  // stopping the viewer closed the control channel
}

TEST_F(ViewerSessionTest, WindowClosingWhileTheRequestThreadWaits) {
    ControlServer control;
    RunningViewer running(paramsFor(control.port()));
    ASSERT_TRUE(control.acceptViewer(patience));
    running.viewer->closeGUI();
    EXPECT_TRUE(running.controlThreadEnds());
    EXPECT_TRUE(control.waitForEnd(patience));
}

TEST_F(ViewerSessionTest, WindowClosingWhileTheSessionWaitsForReady) {
    LiveSession::Options options;
    options.control.answerReady = false;
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    s.viewer().closeGUI();
    // Stopping answers the pending question: the session thread ends too.
    EXPECT_TRUE(s.viewer().waitSessionEnd(patience));
    EXPECT_FALSE(s.viewer().isConnected());
}

TEST_F(ViewerSessionTest, ReadyAnswerBeforeTheQuestionIsRemembered) {
    ControlServerOptions options;
    options.answerReady = false;
    ControlServer control(options);
    TestAgent agent;
    RunningViewer running(paramsFor(control.port()));
    ASSERT_TRUE(control.acceptViewer(patience));
    control.send(request(IPCCode::readyForUpdateReply));
    AgentConnection connection = connectSession(control, agent);
    ASSERT_TRUE(control.waitFor(IPCCode::readyForUpdate, patience));
    EXPECT_TRUE(running.waitConnected());
}

TEST_F(ViewerSessionTest, AgentVersionDecidesTheReportedFeatures) {
    const struct {
        int minor;
        std::array<std::uint8_t, 4> bytes4to7;
        bool cacheKept;
    } cases[] = {{11, {1, 1, 1, 1}, true}, {8, {0, 0, 0, 1}, false}, {3, {0, 0, 0, 1}, false}, {5, {0, 0, 0, 0}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minor);
        LiveSession::Options options;
        options.handshake.minor = c.minor;
        LiveSession s(options);
        const auto report = s.control.waitFor(IPCCode::updateControls, patience);
        ASSERT_TRUE(report);
        const auto bytes = controls(*report);
        EXPECT_TRUE(std::equal(c.bytes4to7.begin(), c.bytes4to7.end(), bytes.begin() + 4));
        EXPECT_EQ(s.viewer().getParameters()->cacheEnabled, c.cacheKept);
        EXPECT_EQ(s.viewer().getParameters()->doubleEncoder, c.cacheKept);
    }
}

TEST_F(ViewerSessionTest, OsVersionStartsKeepAliveAndReportsTheLogonDesktop) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.keepAliveSeconds = 1; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());

    // Windows 8 (6.2) with product byte 1 hides the logon desktop; product 3 shows it.
    s.connection->sendPrivate(131, 1);
    s.connection->sendPrivate(130, 0, {1, 6, 2, 1});
    auto report = s.control.waitFor(IPCCode::updateControls, patience);
    ASSERT_TRUE(report);
    EXPECT_EQ(controls(*report)[10], 0);
    s.connection->sendPrivate(130, 0, {1, 6, 2, 3});
    report = s.control.waitFor(IPCCode::updateControls, patience);
    ASSERT_TRUE(report);
    EXPECT_EQ(controls(*report)[10], 1);

    // A 3.11 agent gets keep-alive messages (code 6) every second.
    for (int i = 0; i < 2; ++i) {
        const auto message = s.connection->readUntil(testagent::clientPrivate);
        EXPECT_EQ(message.code, 6);
    }
}

TEST_F(ViewerSessionTest, RecordingStartWaitsForTheControllerThenAsksForTheWholeScreen) {
    for (RecordReply reply : {RecordReply::success, RecordReply::failure}) {
        SCOPED_TRACE(static_cast<int>(reply));
        LiveSession::Options options;
        options.control.recordReply = reply;
        LiveSession s(options);
        ASSERT_TRUE(s.readyAsked());

        s.connection->sendPrivate(128, 0);
        ASSERT_TRUE(s.control.waitFor(IPCCode::recordStart, patience));
        testagent::ClientMessage update;
        do update = s.connection->readUntil(testagent::clientUpdateRequest);
        while (update.incremental);
        EXPECT_EQ(update.w, 64);
        EXPECT_EQ(update.h, 48);
        EXPECT_TRUE(logs.contains(reply == RecordReply::success ? "Viewer: file .as2 open"
                                                                : "Viewer: cannot open file .as2"));
    }
}

TEST_F(ViewerSessionTest, CommandsReachTheAgent) {
    LiveSession s;
    ASSERT_TRUE(s.readyAsked());
    ASSERT_TRUE(s.connected());

    // Two monitors: the viewer cycles 1, 2, 1 and asks the agent each time.
    s.connection->sendPrivate(129, 2);
    auto report = s.control.waitFor(IPCCode::updateControls, patience);
    ASSERT_TRUE(report);
    EXPECT_EQ(controls(*report)[1], 1);
    for (std::uint32_t expected : {2u, 1u}) {
        s.control.send(request(IPCCode::changeMonitor));
        EXPECT_EQ(s.connection->readUntil(testagent::clientPrivate).code, 3);
        EXPECT_EQ(s.viewer().getCurrentMonitor(), expected);
    }
    s.control.send(request(IPCCode::openTaskManager));
    EXPECT_EQ(s.connection->readUntil(testagent::clientPrivate).code, 1);
    s.control.send(request(IPCCode::yield, {1}));
    EXPECT_EQ(s.connection->readUntil(testagent::clientPrivate).code, 4);
    // A 3.11 agent records on private code 2.
    s.control.send(request(IPCCode::recordBegin));
    EXPECT_EQ(s.connection->readUntil(testagent::clientPrivate).code, 2);

    // Without Unicode keyboard support the euro sign is sent as 'e'.
    s.viewer().sendKey(0x20AC, true);
    EXPECT_EQ(s.connection->readUntil(testagent::clientKeyEvent).keysym, 0x65u);
    s.viewer().sendClipboardText("a\r\nb");
    EXPECT_EQ(s.connection->readUntil(testagent::clientCutText).text, "a\nb");
}

// A ready session of a viewer set to record from the beginning.
class AgentEventsTest : public ReadySessionTest {
protected:
    AgentEventsTest() {
        options.adjust = [](ViewerParameters& p) { p.recordFromBeginning = true; };
    }
};

TEST_F(AgentEventsTest, ElevationPromptAndGuiLessStateArePassedOnAsTheyCome) {
    session->connection->sendPrivate(136, 1);
    session->connection->sendPrivate(137, 0);
    auto fgWin = session->control.waitFor(IPCCode::fgWinInvalid, patience);
    auto uac = session->control.waitFor(IPCCode::uacRequest, patience);
    ASSERT_TRUE(fgWin && uac);
    EXPECT_EQ(fgWin->payload, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(uac->payload, (std::vector<std::uint8_t>{0}));
}

TEST_F(AgentEventsTest, ACustomerWhoRecordsFromTheBeginningIsAskedAtOnceAndNoLongerOffered) {
    // Private code 2 for a 3.11 agent.
    session->connection->sendPrivate(134, 0, {1, 1, 0, 0});
    EXPECT_EQ(session->connection->readUntil(testagent::clientPrivate).code, 2);
    std::optional<IPCFrame> report;
    do report = session->control.waitFor(IPCCode::updateControls, patience);
    while (report && report->payload[7] != 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->payload[2], 1);  // handshaking
    EXPECT_EQ(report->payload[3], 1);  // hasControl
}

TEST_F(AgentEventsTest, ARichCursorReachesTheWindowWithItsMask) {
    // Two pixels, the second masked out.
    session->connection->sendUpdate(
        {testagent::pseudoRectangle(encoding::richCursor, 1, 0, 2, 1, {255, 0, 0, 0, 0, 255, 0, 0, 0x80})});
    session->connection->readUntil(testagent::clientUpdateRequest);
    EXPECT_EQ(session->viewer().cursorShape(), (std::vector<std::uint32_t>{0xFFFF0000u, 0x0000FF00u}));
}

TEST_F(AgentEventsTest, RefreshAsksForTheWholeScreen) {
    session->control.send(request(IPCCode::refresh));
    testagent::ClientMessage update;
    do update = session->connection->readUntil(testagent::clientUpdateRequest);
    while (update.incremental);
    EXPECT_EQ(update.w, 64);
}

TEST_F(AgentEventsTest, ASecondConnectRequestChangesNothing) {
    session->control.send(IPCConnectMsg(0x7F000001, 1));
    session->control.send(request(IPCCode::fitScreen));
    EXPECT_TRUE(session->control.waitFor(IPCCode::updateControls, patience));
    EXPECT_TRUE(logs.contains("connect request ignored"));
    EXPECT_FALSE(session->viewer().waitClosed(0ms));
}

TEST_F(ViewerSessionTest, CustomerWithoutRecordingFromTheBeginning) {
    LiveSession::Options options;
    options.adjust = [](ViewerParameters& p) { p.recordFromBeginning = true; };
    LiveSession s(options);
    ASSERT_TRUE(s.readyAsked());
    s.connection->sendPrivate(134, 0, {0, 0, 0, 0});
    std::optional<IPCFrame> report;
    do report = s.control.waitFor(IPCCode::updateControls, patience);
    while (report && report->payload[2] != 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->payload[7], 1);  // recording can still be started by hand
    EXPECT_FALSE(s.viewer().getParameters()->recordFromBeginning);
    EXPECT_TRUE(logs.contains("customer not support record from beginning .. update Farsel"));
}

// Without a control channel every report fails to be written: the questions
// it would have asked are answered "no" at once and the session goes on.
TEST_F(ViewerSessionTest, FailedControlWritesAnswerTheirQuestionsNo) {
    TestAgent agent;
    auto params = paramsFor(unusedPort());
    params->serverHost = "127.0.0.1";
    params->serverPort = agent.port();
    auto viewer = std::make_shared<DisplayFreeViewer>(params);
    std::thread gui([&] { viewer->run(); });
    viewer->startSession();
    AgentConnection connection = agent.accept();
    connection.handshake();
    connection.readUntil(testagent::clientUpdateRequest);

    connection.sendPrivate(128, 0);
    testagent::ClientMessage update;
    do update = connection.readUntil(testagent::clientUpdateRequest);
    while (update.incremental);
    EXPECT_EQ(update.w, 64);
    EXPECT_TRUE(logs.contains("Viewer: cannot open file .as2"));
    EXPECT_FALSE(viewer->isConnected());  // ready-for-update was never answered yes

    viewer->closeGUI();
    gui.join();
    EXPECT_TRUE(viewer->waitSessionEnd(patience));
}

// Windows that cannot be made: the controlling side hears of it, the control
// session ends, and run() gives -1 (the program's exit code).
TEST_F(ViewerSessionTest, WindowFailureIsReportedAndEndsTheViewer) {
    ControlServer control;
    auto windows = std::make_shared<RecordingWindowSystem>();
    windows->failCanvasCreation();
    auto viewer = std::make_shared<DisplayFreeViewer>(paramsFor(control.port()), windows);
    std::thread controlThread([&] { viewer->runControlSession(); });
    EXPECT_TRUE(control.acceptViewer(patience));
    // The server's accept can come before the viewer's side of the connect
    // has returned: the report needs the viewer's end of the channel.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!logs.contains("ipc started (success = 1)") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(viewer->run(), -1);
    const auto report = control.waitFor(IPCCode::internalError, patience);
    EXPECT_TRUE(report);
    if (report) {
        EXPECT_EQ(report->payload, std::vector<std::uint8_t>{0});
    }
    EXPECT_TRUE(control.waitForEnd(patience));
    controlThread.join();
}

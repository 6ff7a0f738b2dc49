/*
 * Runs one remote session between the agent, the window and the controlling application. A
 * detached session thread connects, waits for the controlling application's go-ahead and then
 * handles the agent's messages, whose events come back here as drawing, cache calls or control
 * messages. Keys, pointer moves, clipboard text and commands from other threads only enter the
 * input queue, which a sender thread empties to the socket; a third thread queues keep-alives.
 * Shutdown depends on order: stop() raises the flag, closes the sockets and settles the pending
 * answers, so that no thread is left blocked when it is joined.
 */
#include "core/Viewer.h"

#include "control/IPCMsg.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "logging/ViewerChannel.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const std::string& channel = viewerChannel;

// Keysyms of the modifier and Ctrl+Alt+Del commands.
constexpr std::uint32_t keysymControlL = 0xffe3;
constexpr std::uint32_t keysymAltL = 0xffe9;
constexpr std::uint32_t keysymShiftL = 0xffe1;
constexpr std::uint32_t keysymDelete = 0xffff;
constexpr std::uint32_t keysymEuro = 0x20AC;
constexpr std::uint32_t keysymSmallE = 0x65;

// keepAliveLoop counts these steps as two to the second; another length here needs its factor of 2
// changed too.
constexpr auto keepAliveStep = std::chrono::milliseconds(500);

// Private message codes towards the agent.
constexpr std::uint16_t helmixTaskManager = 1;
constexpr std::uint16_t helmixNextMonitor = 3;
constexpr std::uint16_t helmixYield = 4;
constexpr std::uint16_t helmixTakeControl = 5;
constexpr std::uint16_t helmixKeepAlive = 6;

}  // namespace

// Each promise gives out its future only once, so both are taken here and shared, which lets
// awaitGuiReady() and waitSessionEnd() be called repeatedly. Members are initialised in the order
// of their declaration, so each promise must be declared before its future. sessionEnded is held
// by pointer because the session thread sets it after letting go of the viewer.
Viewer::Viewer(std::shared_ptr<ViewerParameters> params)
    : settings(std::make_shared<ViewerSettings>()),
      cacheManager(std::make_shared<CacheManager>()),
      parameters(std::move(params)),
      guiReadyFuture(guiReady.get_future().share()),
      impl(std::make_shared<ViewerImpl>()),
      sessionEnded(std::make_shared<std::promise<void>>()),
      sessionEndedFuture(sessionEnded->get_future().share()) {}

// The session thread holds a reference, so this may run on that very thread when its reference is
// the last. That works because stop() joins only the keep-alive thread.
Viewer::~Viewer() {
    stop();
    // A keep-alive thread that was started after stop() cannot exist: stop()
    // sets the flag first and startKeepAlive() checks it under the same lock.
}

// Readers get their own shared pointer, so a replaced set lives until the last of them drops it. A
// running keepAliveLoop() stays with the set it fetched at its start.
void Viewer::setParameters(std::shared_ptr<ViewerParameters> newParameters) {
    std::lock_guard lock(parametersLock);
    parameters = std::move(newParameters);
}

std::shared_ptr<ViewerParameters> Viewer::getParameters() const {
    std::lock_guard lock(parametersLock);
    return parameters;
}

void Viewer::reportGuiReady(bool ready) {
    // Only the first report counts: a second set_value on the promise would throw. The lock makes
    // the test and the setting one step for two threads reporting together.
    std::lock_guard lock(guiReadyLock);
    if (guiReported) return;
    guiReported = true;
    guiReady.set_value(ready);
}

// Blocks without a time-out until reportGuiReady() has been called; later calls return the same
// answer at once.
Viewer::GuiState Viewer::awaitGuiReady() {
    const GuiState state = guiReadyFuture.get() ? GuiState::ready : GuiState::failed;
    guiState = state;
    return state;
}

bool Viewer::toggleFitMode() {
    bool old = fitMode.load();
    // A failed exchange loads the current value into old, so the next try flips what is really
    // there and two toggles at the same time both take effect. From true it stores false and
    // returns false, the new mode.
    while (!fitMode.compare_exchange_weak(old, !old)) {
    }
    return !old;
}

// ---- Control channel -------------------------------------------------------

bool Viewer::sendControl(const IPCMsg& message) {
    // Messages come from the session thread as well as from operator commands; the lock lets one
    // send finish before the next begins.
    std::lock_guard lock(controlSendLock);
    return controlSocket.send(message);
}

// Sends the whole control state each time, so a caller changes its field in controlState first and
// then calls this. The winlogonDesktop value is not kept there: onServerVersion() works it out,
// the other callers here pass 0.
void Viewer::sendUpdateControls(std::uint8_t winlogonDesktop) {
    IPCControlFlags flags;
    flags.remoteFits = controlState.remoteFits;
    flags.multiMonitor = controlState.multiMonitor;
    flags.handshaking = controlState.handshaking;
    flags.hasControl = controlState.hasControl;
    flags.taskManagerAllowed = controlState.taskManagerAllowed;
    flags.featureFlag5 = controlState.featureFlag5;
    flags.featureFlag6 = controlState.featureFlag6;
    flags.startRecordingAllowed = controlState.startRecordingAllowed;
    flags.windowed = controlState.windowed;
    flags.notFitted = controlState.notFitted;
    sendControl(IPCUpdateControlsMsg(flags, winlogonDesktop, static_cast<std::uint8_t>(getParameters()->colorDepth)));
}

// ---- Protocol session ------------------------------------------------------

void Viewer::startSession() {
    cacheManager->setLimit(cacheLimitFor(getParameters()->cacheSize));
    // A weak reference, because the viewer owns the cache manager: a strong one back would keep
    // both alive for ever. shared_from_this() needs the viewer to be owned by a shared_ptr
    // already.
    cacheManager->setListener(std::weak_ptr<CacheManagerListener>(shared_from_this()));
    // Set before the thread exists, so waitSessionEnd() waits from here on. A viewer runs one
    // session only, since its sessionEnded promise can be set just once.
    sessionStarted = true;
    // The thread holds the viewer alive until it ends; waitSessionEnd()
    // lets the owner wait for it at exit.
    std::thread([self = shared_from_this(), ended = sessionEnded]() mutable {
        self->sessionMain();
        // Let go of the viewer before saying so: whoever waits may then
        // destroy it knowing this thread no longer touches it.
        self.reset();
        ended->set_value();
    }).detach();
}

// True at once when no session was started, otherwise whether the session thread ended within the
// time-out; false leaves it running, and the caller may ask again.
bool Viewer::waitSessionEnd(std::chrono::milliseconds timeout) {
    if (!sessionStarted) return true;
    return sessionEndedFuture.wait_for(timeout) == std::future_status::ready;
}

// The session from start to end on its own thread: set up the client, connect, start the sender,
// then handle messages until a stop or a failure. Once the client is published, every way out goes
// through endSession. It returns false when the session never got going and true after it ran.
bool Viewer::sessionMain() {
    const PixelLayout layout = pixelLayoutFor(getParameters()->colorDepth);
    RfbClient* raw = createClient(layout.bitsPerSample, layout.bytesPerPixel);
    if (!raw) {
        closeGUI();
        return false;
    }
    std::shared_ptr<RfbClient> client = ViewerImpl::adopt(raw, std::make_unique<ExtensionSettings>());
    ExtensionSettings* extension = client->extension;
    currentExtension = extension;
    // Published before the connect so that stop() can find the client and shut its socket. A
    // stop() that came earlier found no client, and is caught by the first test of stopping ahead
    // of openConnection.
    impl->setClient(client);

    extension->monitorCount = 1;
    extension->drawBeginArgument = true;
    installClientHooks(client.get(), extension);
    extension->sampleBits = layout.bitsPerSample;
    extension->sampleCount = 3;
    extension->pixelBytes = layout.bytesPerPixel;
    client->host = getParameters()->serverHost;
    client->port = getParameters()->serverPort;
    client->encodingList = encodingListFor(getParameters()->encoder);
    client->jpegEnabled = jpegEnabledFor(getParameters()->colorDepth);
    if (client->jpegEnabled) client->jpegQuality = getParameters()->jpegQuality;
    extension->cacheEnabled = getParameters()->cacheEnabled;
    extension->doubleEncoder = getParameters()->doubleEncoder;
    extension->obf = getParameters()->obfuscation;
    if (!extension->obf) standardProtocolTag = true;
    const std::int64_t stallSeconds = getParameters()->sendTimeoutSeconds;
    // Clamped before it is narrowed: a day is 86,400,000 ms, which fits a 32-bit int, and a
    // negative setting becomes 0. A setting of 30 gives 30000.
    client->sendStallLimitMs = static_cast<int>(std::clamp<std::int64_t>(stallSeconds, 0, 24 * 3600) * 1000);
    client->frameBufferBudget = screenBudgetBytes();
    client->mirrorBytesPerPixel = pictureBytesPerPixel();

    // Owned by this thread: writes the queued input, so that no other
    // thread waits for an agent that does not read.
    std::thread sender;

    // Drops the session's references; a thread that still holds the client
    // destroys it when its send returns.
    auto endSession = [&] {
        // Logged while the client is still held, since the cause of the end is read from it.
        logSessionEnd(*client);
        // The sender may wait on an agent that reads nothing: the shutdown
        // ends its write, closing the queue ends its wait for input.
        closeConnection(client.get());
        input.close();
        // Not joinable when the connect failed, as the sender starts only after it. The join comes
        // after both the shutdown and the close of the queue, because the sender may be blocked in
        // either a write or pop().
        if (sender.joinable()) sender.join();
        // Cleared before the client is released, so that a cache callback arriving later finds
        // null and does nothing.
        currentExtension = nullptr;
        client.reset();
        impl->takeClient();
        closeGUI();
    };

    // A stop during the connect or the handshake shuts the socket down, so
    // openConnection returns; nothing more is done for a stopped viewer.
    if (stopping || !openConnection(client.get()) || stopping) {
        endSession();
        return false;
    }
    // From here closeSession() leaves closing the window to this thread.
    impl->running = true;
    // Must come before the sender starts: the queue begins closed, and pop() on a closed queue
    // returns false, which would end the sender at once.
    input.reopen();
    // The thread captures its own shared pointer, so the client outlives any write still under
    // way.
    sender = std::thread([this, client] { sendQueuedInput(client); });
    onConnected();

    while (!stopping) {
        // onStartRecording() only raises this flag. The exchange with the controlling application
        // is done here, between two messages, because it blocks until an answer comes.
        if (recordStartPending) {
            performRecordingStart(client.get());
            recordStartPending = false;
        }
        // Messages read together are handled at once. In playback the next
        // record comes only when the receive asks for it, so a wait for the
        // socket first would only add its time-out to every record.
        if (client->buffered == 0 && !getParameters()->playback && waitForData(client.get(), 50) < 0) break;
        if (!processServerMessage(client.get())) break;
    }
    endSession();
    return true;
}

// Body of the sender thread. It ends when the queue is closed or a write fails; in the second case
// it shuts the connection, and the session thread then joins it in endSession.
void Viewer::sendQueuedInput(const std::shared_ptr<RfbClient>& client) {
    InputQueue::Event event;
    while (input.pop(event)) {
        bool sent = true;
        switch (event.kind) {
        case InputQueue::Event::Kind::key: sent = postKey(client.get(), event.keysym, event.down); break;
        case InputQueue::Event::Kind::pointer: sent = postPointer(client.get(), event.x, event.y, event.buttons); break;
        case InputQueue::Event::Kind::clipboard:
            sent = postClipboard(client.get(), event.text.data(), event.text.size());
            break;
        // A command runs later and on this thread, so it must not refer to its caller's locals:
        // those queued in this file capture values or nothing and are handed the client.
        case InputQueue::Event::Kind::command: sent = event.command(*client); break;
        }
        if (!sent) {
            // The session thread sees the end on its next read.
            closeConnection(client.get());
            return;
        }
    }
}

void Viewer::logSessionEnd(RfbClient& client) {
    const SessionEnd end = sessionEndOf(&client);
    const std::string line = end.text() + ": session ended";
    // A close asked for by the operator or the controlling application is
    // the normal end; everything else is a fault worth an error.
    const bool normal = end.cause == SessionEndCause::endedByViewer && end.detail.empty();
    // An end through abortSession() also has the cause endedByViewer but carries a reason in
    // detail, so it is logged as an error.
    if (normal)
        logInfo(channel, line);
    else
        logError(channel, line);
    // Also on the standard error, where the controlling application that
    // started the viewer reads it; a player's hidden viewers (an export, an
    // index) have no such reader.
    const auto params = getParameters();
    if (!(params->playback && params->hidden)) std::fprintf(stderr, "opview: %s\n", line.c_str());
}

// The reason is recorded before the connection is closed, so that logSessionEnd() finds it when
// the session thread winds down. With no client there is no such thread to report it, and it is
// logged here.
void Viewer::abortSession(const std::string& reason) {
    if (auto client = impl->client()) {
        recordSessionEnd(client.get(), SessionEndCause::endedByViewer, reason);
        closeConnection(client.get());
    } else {
        logError(channel, reason + ": session ended");
    }
}

std::uint64_t Viewer::screenBudgetBytes() const {
    // Settings of 0 or below give 0; otherwise the shift turns mebibytes into bytes, 64 becoming
    // 67,108,864. The value is widened to 64 bits before the shift, so 4096 and above do not
    // overflow.
    const std::int64_t mebibytes = getParameters()->screenBudgetMiB;
    return mebibytes > 0 ? static_cast<std::uint64_t>(mebibytes) << 20 : 0;
}

// All input goes through this check. The exchange lets only the first refusal end the session:
// keys refused while it winds down would otherwise each abort it again.
void Viewer::checkQueued(InputQueue::Result result) {
    // A closed queue means no session: the input has nowhere to go.
    if (result == InputQueue::Result::full && !queueOverflowed.exchange(true))
        abortSession(logText(boost::format("the agent took no input while %1% events waited") %
                         InputQueue::defaultMaxEvents));
}

void Viewer::queueKey(std::uint32_t keysym, bool down) { checkQueued(input.pushKey(keysym, down)); }

void Viewer::queuePointer(int x, int y, std::uint8_t buttons) { checkQueued(input.pushPointer(x, y, buttons)); }

void Viewer::queueCommand(InputQueue::Command command) { checkQueued(input.pushCommand(std::move(command))); }

void Viewer::stop() {
    // Only the first caller does the work. A later one returns at once, perhaps before the first
    // has finished its join.
    if (stopping.exchange(true)) return;
    // Shut the sockets down first: that wakes every thread blocked on them
    // (a keep-alive send to an agent that stopped reading, a connect to one
    // that does not answer, the request thread's read), so the join below
    // cannot wait for the network.
    controlSocket.close();
    // Wake the session thread wherever it waits: a pending answer from the
    // controlling application, or a read on the agent's socket.
    readyForUpdate.settle(false);
    // Both answers are settled, since the session thread may be waiting for either: readyForUpdate
    // in onConnected(), recordStartResult in performRecordingStart().
    recordStartResult.settle(false);
    if (auto client = impl->client()) closeConnection(client.get());
    {
        // The keep-alive thread's wait ends now rather than at its next step.
        std::lock_guard wake(keepAliveWaitLock);
    }
    // Having held the wait lock after raising stopping, this thread knows the keep-alive thread
    // has either yet to test the flag or is already waiting. Without that, the notification could
    // fall between its test and its wait and be lost for a whole step.
    keepAliveWake.notify_all();
    std::lock_guard lock(keepAliveMutex);
    if (keepAliveThread.joinable()) keepAliveThread.join();
}

void Viewer::closeSession() {
    // Cleared first, so that sendKey() and the modifier commands queue nothing more while stop()
    // waits for the keep-alive thread.
    connected = false;
    stop();
    auto client = impl->client();
    if (client && impl->running)
        closeConnection(client.get());  // the session thread ends and closes the window
    else
        closeGUI();
}

void Viewer::startKeepAlive() {
    std::lock_guard lock(keepAliveMutex);
    // Called for every server version event that qualifies; the joinable test keeps it to one
    // thread. Testing stopping under the mutex that stop() takes for its join means a thread is
    // either joined there or never started.
    if (stopping || keepAliveThread.joinable()) return;
    keepAliveThread = std::thread([this] { keepAliveLoop(); });
}

void Viewer::keepAliveLoop() {
    const auto params = getParameters();
    while (!stopping) {
        // The interval is read at every step; in 64 bits so that no value
        // overflows the step count. An interval of 0 or below sends nothing.
        for (std::int64_t step = 0; !stopping; ++step) {
            const std::int64_t seconds = params->keepAliveSeconds;
            // Two steps make a second: an interval of 30 ends the wait at step 60. Lowering it to
            // 10 while step 25 is reached ends the wait at once, since 25 is past 20.
            if (seconds > 0 && step >= seconds * 2) break;
            std::unique_lock wait(keepAliveWaitLock);
            keepAliveWake.wait_for(wait, keepAliveStep, [this] { return stopping.load(); });
        }
        if (stopping) return;
        sendHelmix(helmixKeepAlive);
    }
}

void Viewer::sendHelmix(std::uint16_t code) {
    // sendExtensionMessage writes the "Helmix msg --> (%d)" line itself.
    queueCommand([code](RfbClient& client) { return sendExtensionMessage(&client, code, nullptr, 0); });
}

void Viewer::requestFullUpdate() {
    // The size is copied at the time of the call; a resize before the sender reaches the command
    // does not change the request.
    const int width = settings->frameBufferWidth, height = settings->frameBufferHeight;
    queueCommand([width, height](RfbClient& client) { return requestUpdate(&client, 0, 0, width, height, false); });
}

// Keys are dropped until the controlling application has given its go-ahead. Press and release go
// through the same substitution, so a replaced euro sign sends 0x65 down and 0x65 up and leaves no
// key held.
void Viewer::sendKey(std::uint32_t keysym, bool down) {
    if (!connected) return;
    auto client = impl->client();
    // Without Unicode keyboard support the agent cannot type the euro sign.
    if (client && client->capabilities.unicodeKeyboard == 0 && keysym == keysymEuro) keysym = keysymSmallE;
    queueKey(keysym, down);
}

void Viewer::sendClipboardText(std::string text) {
    // Line ends become a bare line feed, as the protocol's clipboard text expects: "a\r\nb" is
    // sent as "a\nb".
    std::erase(text, '\r');
    checkQueued(input.pushClipboard(std::move(text)));
}

// ---- Commands --------------------------------------------------------------

void Viewer::changeColor(int colors) {
    std::uint16_t value = static_cast<std::uint16_t>(colors);
    if (value < 4) value = 4;
    // The window and the control channel may both change colours: exchange
    // makes exactly one of two equal requests apply.
    if (getParameters()->colorDepth.exchange(value) == value) return;
    // Without a client the new depth still counts, because sessionMain() builds its pixel layout
    // from the same parameter. With one, the layout in use is replaced and the flags tell the
    // client code about the change.
    if (auto client = impl->client(); client && client->extension) {
        const PixelLayout layout = pixelLayoutFor(value);
        client->extension->sampleBits = layout.bitsPerSample;
        client->extension->sampleCount = 3;
        client->extension->pixelBytes = layout.bytesPerPixel;
        client->extension->formatPending = true;
        client->extension->resizedInUpdate = true;
    }
    sendUpdateControls(0);
}

void Viewer::record(bool start) {
    // Stopping concerns only the controlling application, which is told directly; starting is a
    // request to the agent and goes through the input queue.
    if (!start) {
        if (impl->client()) sendControl(IPCRecordStopMsg());
        return;
    }
    // The agent's version decides between the private request and the
    // legacy one-byte message.
    queueCommand([](RfbClient& client) { return sendRecordingRequest(&client); });
}

void Viewer::yieldControl(bool yield) { sendHelmix(yield ? helmixYield : helmixTakeControl); }

void Viewer::openTaskManager() { sendHelmix(helmixTaskManager); }

void Viewer::changeMonitor() {
    auto client = impl->client();
    if (!client || !client->extension) return;
    const std::uint32_t count = client->extension->monitorCount;
    // The agent is told only to go to the next monitor, so the number is tracked here, counting
    // from 1. With three monitors 1 goes to 2 and 3 goes back to 1; with one it stays 1.
    currentMonitor = currentMonitor == count ? 1 : currentMonitor + 1;
    sendHelmix(helmixNextMonitor);
}

void Viewer::fitScreen() {
    controlState.notFitted = !toggleFitMode();
    sendUpdateControls(0);
}

void Viewer::fullScreen() {
    bool old = fullScreenMode.load();
    while (!fullScreenMode.compare_exchange_weak(old, !old)) {
    }
    // The mode before the switch is also the new windowed state: going from window to full screen,
    // old is false and windowed becomes false.
    controlState.windowed = old;
    sendUpdateControls(0);
}

void Viewer::exitFullScreen() {
    // Sets the mode instead of toggling it, so a call while already windowed changes nothing but
    // still sends the state.
    fullScreenMode = false;
    controlState.windowed = 1;
    sendUpdateControls(0);
}

void Viewer::zoomIn() {
    // Zoom and fit mode exclude each other, so fit mode is left first, even when no bound is known
    // yet and the zoom itself stays as it is.
    if (fitMode) fitScreen();
    // Until the window has established a bound, there is nothing to zoom to.
    const std::int32_t bound = settings->zoomMax;
    if (bound <= 0) return;
    // The last step is cut to the bound: at 190 with a step of 20 and a bound of 200 the zoom
    // becomes 200.
    settings->zoom = std::min<std::int32_t>(settings->zoom + settings->zoomStep, bound);
}

void Viewer::zoomOut() {
    if (fitMode) fitScreen();
    // Never below 100: from 110 a step of 20 gives 100, not 90.
    settings->zoom = std::max<std::int32_t>(settings->zoom - settings->zoomStep, 100);
}

// Presses in order and releases in reverse, so Ctrl and Alt are both down for the whole of the
// Delete stroke. The queue keeps key events in order and drops none it has accepted.
void Viewer::sendCtrlAltDel() {
    const std::pair<std::uint32_t, bool> sequence[] = {{keysymControlL, true}, {keysymAltL, true},
                                                       {keysymDelete, true},   {keysymDelete, false},
                                                       {keysymAltL, false},    {keysymControlL, false}};
    for (const auto& [keysym, down] : sequence) {
        if (!connected) return;
        queueKey(keysym, down);
    }
}

void Viewer::sendCtrl(bool down) { if (connected) queueKey(keysymControlL, down); }
void Viewer::sendAlt(bool down) { if (connected) queueKey(keysymAltL, down); }
void Viewer::sendShift(bool down) { if (connected) queueKey(keysymShiftL, down); }

// ---- Protocol events -------------------------------------------------------

void Viewer::onConnected() {
    // Runs on the session thread before its first pass through the message loop, and holds it
    // until the controlling application answers.
    auto client = impl->client();
    if (!getParameters()->playback && client && client->extension) {
        auto* ext = client->extension;
        if (ext->serverMajor >= 3) {
            if (ext->serverMinor > 6) {
                controlState.taskManagerAllowed = 1;
                controlState.featureFlag5 = 1;
                controlState.featureFlag6 = 1;
                controlState.startRecordingAllowed = 1;
            }
            // Has to follow the test above, because minor 8 passes both: 3.8 first gets every
            // feature and then loses all but recording. 3.7 keeps them all, 3.3 gets recording
            // alone, and 3.6 changes nothing.
            if (ext->serverMinor == 3 || ext->serverMinor == 8) {
                // Linux and macOS agents: no task manager, no cache.
                controlState.taskManagerAllowed = 0;
                controlState.featureFlag5 = 0;
                controlState.featureFlag6 = 0;
                controlState.startRecordingAllowed = 1;
                // sessionMain() has already copied both settings into the extension, so they are
                // turned off in the parameters and in the copy.
                getParameters()->cacheEnabled = false;
                getParameters()->doubleEncoder = false;
                ext->cacheEnabled = false;
                ext->doubleEncoder = false;
            }
        }
        sendUpdateControls(0);
    }
    // The future is taken before the request goes out, so that even an immediate answer finds it
    // held. A failed send settles it to false, since get() would otherwise wait for an answer to a
    // question never asked.
    auto answer = readyForUpdate.current();
    if (!sendControl(IPCReadyForUpdateMsg())) readyForUpdate.settle(false);
    logDebug(channel, "waiting for ipc ready ...");
    // On a refusal connected stays false: the session goes on, but sendKey() and the modifier
    // commands send nothing.
    if (answer.get()) {
        connected = true;
        logDebug(channel, "ipc ready!");
    }
}

void Viewer::onCapabilities() {
    auto client = impl->client();
    if (!client) return;
    const Capabilities caps = client->capabilities;
    logDebug(channel, logText(boost::format("Capabilities: (handshaking = %1%)") % int(caps.handshaking)));
    logDebug(channel, logText(boost::format("Capabilities: (recordFromBeginning = %1%)") % int(caps.recordFromBeginning)));
    logDebug(channel, logText(boost::format("Capabilities: (unicodeKeyboard = %1%)") % int(caps.unicodeKeyboard)));
    logDebug(channel, logText(boost::format("Capabilities: (unicodeClipboard = %1%)") % int(caps.unicodeClipboard)));
    controlState.handshaking = caps.handshaking == 1;
    controlState.hasControl = caps.handshaking == 1;
    // A recording from the beginning leaves out the refresh below, because performRecordingStart()
    // requests the whole screen itself. If the agent cannot do it, the wish is withdrawn from the
    // parameters and startRecordingAllowed stays set, so the operator can still start one by hand.
    if (controlState.startRecordingAllowed && getParameters()->recordFromBeginning) {
        controlState.startRecordingAllowed = caps.recordFromBeginning != 1;
        if (caps.recordFromBeginning == 1) {
            record(true);
            sendUpdateControls(0);
            return;
        }
        logDebug(channel, "customer not support record from beginning .. update Farsel");
        getParameters()->recordFromBeginning = false;
    }
    refresh();
    sendUpdateControls(0);
}

void Viewer::onMonitorCountChanged() {
    auto client = impl->client();
    if (!client || !client->extension) return;
    controlState.multiMonitor = client->extension->monitorCount > 1;
    sendUpdateControls(0);
}

void Viewer::onLogMessage(const std::string& text) { logDebug(channel, text); }

void Viewer::onFrameBufferResize(int width, int height) {
    // Stored before the wait below, so the window can already read the size while it gets ready.
    // Full-screen update requests use the same two values.
    settings->frameBufferWidth = width;
    settings->frameBufferHeight = height;
    waitGUIReady();
}

// Scales each colour field to 0..255. With a red shift of 11 and a maximum of 31, the 16-bit value
// 0xF800 gives 31 * 255 / 31 = 255. A maximum of 0 gives 0 instead of a division by zero. Any
// depth other than 8 or 16 bits reads four bytes, which must be there; memcpy is used because the
// pixel may not be aligned.
void Viewer::pixelToRgb(const RfbClient& client, const std::uint8_t* pixel, std::uint8_t& r, std::uint8_t& g,
                        std::uint8_t& b) {
    const PixelFormat& f = client.pixelFormat;
    std::uint32_t value = 0;
    switch (f.bitsPerPixel) {
    case 8: value = pixel[0]; break;
    case 16: {
        std::uint16_t v16;
        std::memcpy(&v16, pixel, 2);
        value = v16;
        break;
    }
    default: std::memcpy(&value, pixel, 4); break;
    }
    auto channel8 = [value](int shift, int max) -> std::uint8_t {
        return max ? static_cast<std::uint8_t>(((value >> shift) & max) * 255 / max) : 0;
    };
    r = channel8(f.redShift, f.redMax);
    g = channel8(f.greenShift, f.greenMax);
    b = channel8(f.blueShift, f.blueMax);
}

bool Viewer::onRegionUpdatedDirect(int x, int y, int w, int h) { return onPixelRegion(x, y, w, h); }

bool Viewer::onRegionUpdated(int, int, int w, int h) { return w > 0 && h > 0; }

// The colour is not passed in but read from the region's top left pixel, so the client must have
// written that pixel before the call. Only that corner is checked against the buffer; width and
// height go to drawSolidRect as they are.
bool Viewer::onSolidRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    auto client = impl->client();
    if (!client || !client->pixels || x < 0 || y < 0 || x >= client->allocatedWidth || y >= client->allocatedHeight)
        return false;
    const int bpp = client->pixelFormat.bitsPerPixel / 8;
    std::uint8_t r, g, b;
    // The row offset is widened before the multiplication so that a large screen does not overflow
    // an int. For x 5, y 2, a width of 800 and 4 bytes per pixel, the offset is (1600 + 5) * 4 =
    // 6420.
    pixelToRgb(*client, client->pixels + (static_cast<std::size_t>(y) * client->allocatedWidth + x) * bpp, r, g, b);
    drawSolidRect(x, y, w, h, r, g, b);
    return true;
}

void Viewer::onSolidRegions(const SolidRegion* regions, int count) {
    for (int i = 0; i < count; ++i) onSolidRegion(regions[i].x, regions[i].y, regions[i].w, regions[i].h);
}

bool Viewer::onPixelRegion(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    auto client = impl->client();
    if (!client || !client->pixels) return false;
    // Clips the region to the buffer: x 790 and w 20 on a width of 800 draw columns 790 to 799,
    // and a negative start begins at 0. A region wholly outside runs no loop and still returns
    // true.
    const int x1 = std::min(x + w, client->allocatedWidth), y1 = std::min(y + h, client->allocatedHeight);
    const int bpp = client->pixelFormat.bitsPerPixel / 8;
    for (int row = std::max(y, 0); row < y1; ++row)
        for (int col = std::max(x, 0); col < x1; ++col) {
            std::uint8_t r, g, b;
            pixelToRgb(*client, client->pixels + (static_cast<std::size_t>(row) * client->allocatedWidth + col) * bpp,
                       r, g, b);
            setPixel(col, row, r, g, b);
        }
    return true;
}

bool Viewer::onCopyRegion(int, int, int, int, int, int) { return true; }

void Viewer::onControlChanged(bool customerYielded) {
    controlState.hasControl = customerYielded;
    sendUpdateControls(0);
}

void Viewer::onStartRecording() {
    if (getParameters()->cacheEnabled && cacheManager) {
        logInfo(channel, "reset cache before start recording");
        cacheManager->clearEntries();
    }
    recordStartPending = true;
}

void Viewer::performRecordingStart(RfbClient* client) {
    try {
        // A recording can start more than once, so each start gets a fresh answer, renewed before
        // the request is sent so that the reply settles this one and not the last.
        auto answer = recordStartResult.renew();
        if (!sendControl(IPCRecordStartMsg())) recordStartResult.settle(false);
        logDebug(channel, "waiting for open file .as2");
        logDebug(channel, answer.get() ? "file .as2 open" : "cannot open file .as2");
        recordStartPending = false;
        // Requested whatever the answer was. This already runs on the session thread with the
        // client at hand, so it does not go through the queue.
        requestUpdate(client, 0, 0, settings->frameBufferWidth, settings->frameBufferHeight, false);
    } catch (const std::exception&) {
        // The session goes on whatever happened to the exchange.
    }
}

void Viewer::onServerVersion() {
    if (getParameters()->playback) return;
    auto client = impl->client();
    if (!client || !client->extension) return;
    const auto* ext = client->extension;
    const bool recentAgent = ext->serverMajor >= 3 && ext->serverMinor >= 10;
    const std::uint8_t platform = ext->osVersion[0];
    if (platform == 1) {
        const std::uint8_t major = ext->osVersion[1], minor = ext->osVersion[2], product = ext->osVersion[3];
        bool winlogon = ext->desktopWinlogon == 1;
        // For versions 6.2 and 6.3 a product byte of 1 overrules the agent's flag: with
        // desktopWinlogon at 1, product 1 sends 0 and product 3 sends 1. Other versions go by the
        // flag alone.
        if (major == 6 && (minor == 2 || minor == 3)) winlogon = product != 1 && ext->desktopWinlogon == 1;
        if (recentAgent) startKeepAlive();
        sendUpdateControls(winlogon ? 1 : 0);
    } else if (platform == 4) {
        if (recentAgent) startKeepAlive();
    }
}

void Viewer::onForegroundWindowInvalid(bool invalid) { sendControl(IPCFgWinInvalidMsg(invalid)); }
void Viewer::onUACRequest(bool request) { sendControl(IPCUACRequestMsg(request)); }

// A replay uid of 0 means that none is pending. This and the calls below pass straight to the
// cache manager and do nothing, or return false, without one.
bool Viewer::cacheReplayPending() { return cacheManager && cacheManager->replayUid() != 0; }
bool Viewer::cacheEntryOpen() { return cacheManager && cacheManager->entryOpen(); }
void Viewer::openCacheEntry(std::uint32_t number) { if (cacheManager) cacheManager->openEntry(number); }
void Viewer::setCacheReplayUid(std::uint32_t uid) { if (cacheManager) cacheManager->setReplayUid(uid); }
void Viewer::commitCacheEntry() { if (cacheManager) cacheManager->commitEntry(); }
void Viewer::clearCache() { if (cacheManager) cacheManager->clearEntries(); }

std::string Viewer::takeEvictedEntries() {
    std::string bytes;
    if (!cacheManager) return bytes;
    // Shifting fixes the byte order whatever the machine: uid 258 becomes 2, 1, 0, 0. The string
    // may therefore contain zero bytes and has to be used by its length.
    for (std::uint32_t uid : cacheManager->evictEntries())
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(uid >> (8 * i)));
    return bytes;
}

bool Viewer::onCursorPos(int x, int y) {
    cursorPosX = x;
    cursorPosY = y;
    return true;
}

void Viewer::onCursorShape(int hotX, int hotY, int width, int height, int bytesPerPixel) {
    auto client = impl->client();
    if (!client || !client->cursorImage || width <= 0 || height <= 0) return;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<std::uint32_t> argb(count, 0xFFFFFFFFu);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t r, g, b;
        pixelToRgb(*client, client->cursorImage.get() + i * bytesPerPixel, r, g, b);
        // The mask holds one entry per pixel, 0 meaning transparent; without a mask the whole
        // cursor is opaque. An opaque pure red pixel becomes 0xFFFF0000.
        const std::uint32_t alpha = (!client->cursorMask || client->cursorMask[i]) ? 0xFF : 0;
        argb[i] = alpha << 24 | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
    }
    setCursorShape(hotX, hotY, width, height, argb.data(), static_cast<int>(count * 4));
    // Kept for playback snapshots. The pixels are moved out here, so this has to come after the
    // window has been given them.
    cursorShown = CursorShapeShown{hotX, hotY, width, height, std::move(argb)};
}

void Viewer::onRecordPlay() {
    if (!getParameters()->playback) return;
    // The hook runs before the next record is asked for, while this thread stands still: the
    // moment at which a player can take or restore a snapshot. A message start with bytes still
    // buffered does not count as between messages.
    if (recordRequestHook) {
        if (auto client = impl->client())
            recordRequestHook(*this, RecordRequestPoint{client->bytesReceived,
                                                        client->atMessageStart && client->buffered == 0});
    }
    sendControl(IPCRecordPlayMsg());
}

// All or nothing: null when there is no client or when the cache or the client cannot be captured,
// so a snapshot with a null cache means the viewer had no cache manager.
std::unique_ptr<PlaybackSnapshot> Viewer::takePlaybackSnapshot() {
    auto client = impl->client();
    if (!client) return nullptr;
    std::shared_ptr<const CacheManager::Snapshot> cache;
    if (cacheManager && !(cache = cacheManager->snapshot())) return nullptr;
    auto snapshot = std::make_unique<PlaybackSnapshot>();
    snapshot->client = takeClientSnapshot(client.get());
    if (!snapshot->client) return nullptr;
    snapshot->cache = std::move(cache);
    snapshot->cursor = cursorShown;
    snapshot->cursorX = cursorPosX;
    snapshot->cursorY = cursorPosY;
    return snapshot;
}

bool Viewer::restorePlaybackSnapshot(const PlaybackSnapshot& snapshot) {
    auto client = impl->client();
    if (!client || !snapshot.client) return false;
    if (cacheManager) {
        if (snapshot.cache)
            cacheManager->restore(*snapshot.cache);
        else
            cacheManager->clearEntries();
    }
    // The cache has been replaced by this point, so after a false from here the viewer is no
    // longer in the state it had before the call.
    if (!restoreClientSnapshot(client.get(), *snapshot.client)) return false;
    cursorPosX = snapshot.cursorX;
    cursorPosY = snapshot.cursorY;
    // The window gets the shape again only when its pixels differ from those shown, so seeking
    // under an unchanged cursor costs just a comparison.
    if (snapshot.cursor && (!cursorShown || cursorShown->argb != snapshot.cursor->argb)) {
        const CursorShapeShown& c = *snapshot.cursor;
        cursorShown = c;
        setCursorShape(c.hotX, c.hotY, c.width, c.height, c.argb.data(), static_cast<int>(c.argb.size() * 4));
    }
    return true;
}

void Viewer::onCacheReplayEnd() {
    // The cache manager calls this through its weak listener, possibly with no session running;
    // currentExtension is null then and the call has no effect.
    if (auto* ext = currentExtension.load()) ext->replaying = false;
}

void Viewer::onCacheOverLimit() {
    // Only raises a flag for the client code; the evicted entries themselves are collected in
    // takeEvictedEntries().
    if (auto* ext = currentExtension.load()) ext->sendEvictions = true;
}

#pragma once

#include "cache/CacheManager.h"
#include "cache/CacheManagerListener.h"
#include "control/IPCSocket.h"
#include "core/AnswerSlot.h"
#include "core/ControlState.h"
#include "core/InputQueue.h"
#include "core/PlaybackSnapshot.h"
#include "core/RDCoreListener.h"
#include "core/ViewerImpl.h"
#include "core/ViewerInterface.h"
#include "core/ViewerParameters.h"
#include "core/ViewerSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class IPCMsg;

// The heart of the viewer: owns the parameters, the control channel, the
// protocol client and the update cache, and the threads that drive them.
// Commands (control channel, window menu) become protocol messages; protocol
// events become control-channel reports and window operations.
//
// Threads: the control thread runs runControlSession(), which starts and
// joins the request thread; a connect request starts the session thread;
// an OS-version message from a recent agent starts the keep-alive thread.
// stop() ends them all: it wakes the request thread (socket shutdown), the
// session thread (client socket shutdown and any pending answer settled
// false) and joins the keep-alive thread.
class Viewer : public ViewerInterface,
               public RDCoreListener,
               public CacheManagerListener,
               public std::enable_shared_from_this<Viewer> {
public:
    explicit Viewer(std::shared_ptr<ViewerParameters> parameters);
    ~Viewer() override;
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // ViewerInterface: the base behaviours.
    void changeColor(int colors) override;
    void refresh() override {}
    void record(bool start) override;
    void yieldControl(bool yield) override;
    void openTaskManager() override;
    void changeMonitor() override;
    void fitScreen() override;
    void fullScreen() override;
    void exitFullScreen() override;
    void zoomIn() override;
    void zoomOut() override;
    void sendCtrlAltDel() override;
    void sendCtrl(bool down) override;
    void sendAlt(bool down) override;
    void sendShift(bool down) override;
    void showCanvas(bool) override {}
    void requestResize() override {}
    void setParameters(std::shared_ptr<ViewerParameters> newParameters) override;

    // Control session and protocol session.
    int runControlSession();
    bool handleControlMessage();
    bool onConnectRequest(const std::vector<std::uint8_t>& payload);
    void startSession();
    bool sessionMain();
    void stop();
    void closeSession();
    void sendUpdateControls(std::uint8_t winlogonDesktop);
    void keepAliveLoop();
    void requestFullUpdate();
    void sendKey(std::uint32_t keysym, bool down);
    void sendClipboardText(std::string text);
    // Ends the session on purpose from any thread: the reason (a sentence
    // such as "remote screen ... refused") becomes why the session ended, and
    // the connection is shut down, so the session thread ends it and writes
    // the reason to the log.
    void abortSession(const std::string& reason);
    // Waits until the session thread (if one was started) has ended.
    bool waitSessionEnd(std::chrono::milliseconds timeout);

    // RDCoreListener: the base behaviours.
    void onCapabilities() override;
    void onConnected() override;
    void onMonitorCountChanged() override;
    void onLogMessage(const std::string& text) override;
    void onFrameBufferResize(int width, int height) override;
    bool onRegionUpdatedDirect(int x, int y, int w, int h) override;
    bool onRegionUpdated(int x, int y, int w, int h) override;
    void onDrawBegin(bool) override {}
    bool onSolidRegion(int x, int y, int w, int h) override;
    void onSolidRegions(const SolidRegion* regions, int count) override;
    bool onPixelRegion(int x, int y, int w, int h) override;
    bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) override;
    void onDrawEnd() override {}
    void onControlChanged(bool customerYielded) override;
    void onStartRecording() override;
    void onServerVersion() override;
    void onForegroundWindowInvalid(bool invalid) override;
    void onUACRequest(bool request) override;
    bool cacheReplayPending() override;
    bool cacheEntryOpen() override;
    void openCacheEntry(std::uint32_t number) override;
    void setCacheReplayUid(std::uint32_t uid) override;
    void commitCacheEntry() override;
    void clearCache() override;
    std::string takeEvictedEntries() override;
    void onServerCutText(const char*, int) override {}
    bool onCursorPos(int x, int y) override;
    void onCursorShape(int hotX, int hotY, int width, int height, int bytesPerPixel) override;
    void onRecordPlay() override;
    void onDrawLock(bool) override {}

    // CacheManagerListener.
    void onCacheReplayEnd() override;
    void onCacheOverLimit() override;

    // Playback: the player's hook, called on the session thread each time
    // the client is about to ask for the next record (set before the session
    // starts). Inside it, and only there, the player may take a snapshot of
    // what was decoded or put one back.
    using RecordRequestHook = std::function<void(Viewer& viewer, const RecordRequestPoint& point)>;
    void setRecordRequestHook(RecordRequestHook hook) { recordRequestHook = std::move(hook); }
    // Null when the client is not between two messages or memory runs out.
    std::unique_ptr<PlaybackSnapshot> takePlaybackSnapshot();
    // False when the snapshot could not be put back: the session cannot go on.
    bool restorePlaybackSnapshot(const PlaybackSnapshot& snapshot);

    // State read by the window, the control channel and the tests.
    std::shared_ptr<ViewerParameters> getParameters() const;
    const std::shared_ptr<ViewerSettings>& getSettings() const { return settings; }
    const ControlState& getControlState() const { return controlState; }
    const std::shared_ptr<ViewerImpl>& getImpl() const { return impl; }
    bool isFitMode() const { return fitMode; }
    const std::shared_ptr<CacheManager>& getCacheManager() const { return cacheManager; }
    bool isConnected() const { return connected; }
    bool isStopping() const { return stopping; }
    int cursorX() const { return cursorPosX; }
    int cursorY() const { return cursorPosY; }
    std::uint32_t getCurrentMonitor() const { return currentMonitor; }

protected:
    // A viewer that only keeps the area decoded (its solid regions all land
    // in one repaint area) answers true and hears of the runs of a ZRLE tile
    // as one solid region.
    virtual bool keepsOnlyDecodedArea() const { return false; }

    // Whether the window exists: unknown until someone waited for it.
    enum class GuiState : std::uint8_t { unknown = 0, ready = 1, failed = 2 };

    // The window thread reports once whether its windows exist; later
    // reports are ignored.
    void reportGuiReady(bool ready);
    GuiState guiStateNow() const { return guiState; }
    // Blocks until the window thread has reported, records and returns it.
    GuiState awaitGuiReady();
    // Flips fit mode atomically; returns the new value.
    bool toggleFitMode();

    // Sends one message on the control channel under controlSendLock.
    bool sendControl(const IPCMsg& message);
    // Sends a private message to the agent, logged through the client.
    void sendHelmix(std::uint16_t code);
    // Hand input and commands to the session's sender; they never wait for
    // the agent. A queue that is full ends the session.
    void queueKey(std::uint32_t keysym, bool down);
    void queuePointer(int x, int y, std::uint8_t buttons);
    void queueCommand(InputQueue::Command command);
    // Bytes per pixel the viewer keeps besides the protocol client's
    // framebuffer (its picture of the screen), counted in the screen budget.
    virtual int pictureBytesPerPixel() const { return 0; }
    // The screen budget in bytes; 0 when there is none.
    std::uint64_t screenBudgetBytes() const;
    // Converts the client framebuffer pixel at (x, y) to 8-bit channels.
    static void pixelToRgb(const RfbClient& client, const std::uint8_t* pixel, std::uint8_t& r, std::uint8_t& g,
                           std::uint8_t& b);

    ControlState controlState;
    std::atomic<std::uint32_t> currentMonitor{1};
    std::atomic<bool> fitMode{false};
    std::atomic<bool> fullScreenMode{false};
    std::shared_ptr<ViewerSettings> settings;
    std::atomic<int> cursorPosX{0};
    std::atomic<int> cursorPosY{0};
    std::atomic<bool> connected{false};
    std::shared_ptr<CacheManager> cacheManager;

private:
    RecordRequestHook recordRequestHook;
    // The cursor shape handed to the window last (session thread), kept for
    // playback snapshots.
    std::optional<CursorShapeShown> cursorShown;

    // Replaced only by setParameters, read by every thread: each reader takes
    // its own reference under parametersLock.
    std::shared_ptr<ViewerParameters> parameters;
    mutable std::mutex parametersLock;
    std::atomic<GuiState> guiState{GuiState::unknown};
    std::mutex guiReadyLock;  // one report of the window thread
    bool guiReported = false;
    std::promise<bool> guiReady;
    std::shared_future<bool> guiReadyFuture;
    std::shared_ptr<ViewerImpl> impl;
    IPCSocket controlSocket;

    void startKeepAlive();
    void checkQueued(InputQueue::Result result);
    // The sender's body: writes queued input until the queue closes or a
    // write fails (which ends the connection).
    void sendQueuedInput(const std::shared_ptr<RfbClient>& client);
    // The one line that says why the session ended: in the log, and on the
    // standard error for a controlling application that started the viewer.
    void logSessionEnd(RfbClient& client);
    void performRecordingStart(RfbClient* client);
    void installClientHooks(RfbClient* client, ExtensionSettings* extension);

    std::thread keepAliveThread;
    std::mutex keepAliveMutex;  // starting vs. joining the keep-alive thread
    std::mutex keepAliveWaitLock;  // the keep-alive thread's wait vs. stop()'s wake-up
    std::condition_variable keepAliveWake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> recordStartPending{false};
    AnswerSlot recordStartResult;
    AnswerSlot readyForUpdate;
    std::mutex controlSendLock;  // one control message at a time on the wire
    std::atomic<bool> sessionStarted{false};
    std::shared_ptr<std::promise<void>> sessionEnded;  // shared with the session thread
    std::shared_future<void> sessionEndedFuture;
    // The extension settings of the current client; owned by the session
    // thread, reachable by the cache listener while the client lives.
    std::atomic<ExtensionSettings*> currentExtension{nullptr};
    // Input from the window and commands on their way to the agent; open
    // while a session is connected, drained by that session's sender thread.
    InputQueue input;
    std::atomic<bool> queueOverflowed{false};  // the session was ended for it
};

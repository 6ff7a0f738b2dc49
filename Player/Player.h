#pragma once

#include "Player/CheckpointStore.h"
#include "Player/PacingClock.h"
#include "Player/PlaybackControl.h"
#include "Player/RecordingReader.h"
#include "Player/net/TcpServerConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Player/PlaybackViewer.h"

struct PlayerOptions {
    // The loopback ports the in-process viewer connects to.
    std::uint16_t controlPort = 36000;
    std::uint16_t framebufferPort = 37000;
    std::shared_ptr<PacingClock> clock;  // empty: the steady clock
    // How long the viewer has to connect both channels.
    std::chrono::milliseconds handshakeTimeout{10000};
    // The pause after the last record before the playback thread ends.
    std::chrono::milliseconds endOfRecordingWait{3000};
    // How long the viewer has, at the end of the recording, to read what it
    // was sent before both connections are closed.
    std::chrono::milliseconds finishReadingTimeout{5000};
    // Seeking: snapshots of the viewer are taken at least this much
    // recording time apart, and take at most this much memory together;
    // when they would take more, every second one goes and the spacing
    // doubles.
    std::chrono::milliseconds snapshotSpacing{10000};
    std::size_t snapshotBudgetBytes = std::size_t{256} << 20;
    // Index the recording beside the playback: a second, hidden player
    // plays it through at full speed and takes the snapshots, so that a seek
    // to a moment not yet played finds one near it too.
    bool indexAhead = false;
    // Whether the viewer's snapshots are kept at all: a player that never
    // seeks back (an export) spares their copies.
    bool keepsSnapshots = true;
    // The snapshots to fill or use: shared with such an index player (made
    // from the settings above when empty).
    std::shared_ptr<CheckpointStore> checkpointStore;
};

// Replays a recording into a viewer that runs in this process. The player is
// both of the viewer's peers on the loopback interface: the controlling
// application (control channel) and the framebuffer server, which sends the
// recorded server-to-client bytes, one record per play request of the viewer,
// at the recorded pace. Everything else the viewer sends is read and dropped.
//
// Threads, each owned and joined by stop(): the two listening threads of the
// loopback servers (their handlers run there), the viewer's control thread,
// the control reader, the framebuffer drain and the playback thread. The
// caller's thread runs start() and then the viewer's window loop.
//
// Review controls (PlaybackControl, any thread) are carried out by the
// playback thread. Seeking rests on snapshots of the viewer, taken on its
// session thread whenever it has handled every record sent and waits for
// the next one (settled): a seek puts back the latest snapshot before the
// moment asked for (unless playing on reaches it sooner) and plays the
// records from there to that moment without waiting.
class Player : public PlaybackControl {
public:
    struct PlaybackTime {
        std::int64_t elapsedMs = 0;
        std::int64_t totalMs = 0;
    };

    Player(std::string fileName, ViewerFactory viewerFactory, PlayerOptions options = {});
    // Calls stop(). A subclass whose hooks the threads may call must call
    // stop() in its own destructor.
    virtual ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays the recording: true once the viewer's window loop ended, or at
    // once when the viewer could not be connected; false when no usable
    // recording could be opened or something threw.
    virtual bool start();

    // Hooks for a front end.
    virtual bool isExternal() { return false; }
    virtual bool isHidden() { return false; }
    // Asks the user for another file (setFileName); false when there is no
    // chooser or nothing was chosen.
    virtual bool chooseFile() { return false; }
    virtual bool prepareExternal() { return true; }
    virtual void onViewerReady() {}
    virtual void onIdle() {}
    virtual void onProgress(std::int64_t /*elapsedMs*/, bool /*end*/) {}

    // Closes both connections and the file; safe from any thread, any time.
    void closeAll();
    // Ends playback and joins every thread; idempotent.
    void stop();

    // How far the playback has come and how long the recording is, for the
    // window title.
    PlaybackTime playbackTime() const;

    // PlaybackControl. A plain playback that nobody touches paces as it
    // always did and ends with the recording; once a control was used the
    // player stays at the end, paused, for more reviewing.
    void setPaused(bool paused) override;
    void togglePaused() override;
    void slower() override;
    void faster() override;
    void setSpeedIndex(int index) override;
    void step() override;
    void seek(std::int64_t ms) override;
    void seekBy(std::int64_t deltaMs) override;
    State state() const override;

    // The snapshots held for seeking: how many and their memory.
    CheckpointStore::Stats snapshotStats() const { return store->stats(); }
    // Why the recording was not played, in words for the user; empty when it
    // was.
    std::string failure() const;
    std::shared_ptr<PlaybackViewer> getViewer() const;
    const RecordingReader& recording() const { return reader; }

protected:
    void setFileName(std::string fileName) { reader.setFileName(std::move(fileName)); }
    // On the playback thread, whenever the viewer has handled every record
    // sent so far and the next one lies later: its picture is that of
    // shownMs and stays so until the record of nextMs goes out (nothing: the
    // recording ends there). An export takes its frames here.
    virtual void onSettled(std::int64_t /*shownMs*/, std::optional<std::int64_t> /*nextMs*/) {}
    // Once, when the recording turns out to end early (a record cut short),
    // with where it ended.
    virtual void onCutShort(const std::string& /*what*/) {}
    // While records go out without waiting: the records up to this moment
    // may go in one write, the viewer settling only after the last (the
    // window, which shows every update, joins none: the default).
    virtual std::int64_t joinRecordsUpTo(std::int64_t /*shownMs*/) { return std::numeric_limits<std::int64_t>::min(); }

private:
    void onControlListening(const orvel::NetworkAddress& address);
    void onControlAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error);
    void onLocalListening(const orvel::NetworkAddress& address);
    void onLocalAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error);
    void runViewer(std::uint16_t controlPort);
    void controlReaderLoop();
    void localDrainLoop();
    void playbackLoop();
    // A record read and not yet sent.
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::int64_t ms = 0;
        std::int64_t offsetAfter = 0;
    };
    // Appends the records that follow, up to the moment and a size.
    void joinFollowingRecords(Pending& first, std::int64_t upToMs);
    // The viewer's hook on its session thread (snapshots, restores).
    void onRecordRequest(Viewer& shown, const RecordRequestPoint& point);
    void requestSeek(std::int64_t ms);
    // Under mutex: the snapshot a seek to target puts back; null when it
    // plays on to the moment instead.
    std::shared_ptr<const Checkpoint> snapshotToPutBack(std::int64_t target) const;
    // Under mutex: whether a seek to target waits for the index player's
    // snapshot near it rather than plays towards it.
    bool waitsForIndex(std::int64_t target) const;
    // The index player's thread.
    void indexLoop();
    // Under mutex: a control was used; wakes the playback thread.
    void controlsChanged();
    // Starts a worker unless the player is stopping.
    void startWorker(std::thread& slot, void (Player::*loop)());
    void settleReady(bool ready, const std::string& why = {});
    bool sendControl(const std::vector<std::uint8_t>& bytes, std::uint16_t code);
    TcpServerConnection* local() const;

    const ViewerFactory viewerFactory;
    const PlayerOptions options;
    std::shared_ptr<PacingClock> clock;
    RecordingReader reader;

    // The control connection exists from start() on; the framebuffer
    // connection is made by the control listener's handler.
    std::unique_ptr<TcpServerConnection> signalingConnection;
    mutable std::mutex connectionsMutex;  // localConnection's creation vs. its users
    std::unique_ptr<TcpServerConnection> localConnection;

    mutable std::mutex viewerMutex;  // viewer, written by the viewer's thread
    std::shared_ptr<PlaybackViewer> viewer;

    mutable std::mutex readyMutex;  // one answer of the handshake, failureText
    bool readySettled = false;
    std::promise<bool> readyPromise;
    std::string failureText;

    // closeAll() was called: a seek no longer waits for the index player.
    std::atomic<bool> closed{false};

    mutable std::mutex mutex;  // everything below up to the threads; starting and joining the workers
    std::condition_variable wake;
    bool nextRecordRequested = false;
    bool hookReports = false;  // the viewer asks for records through the hook
    bool framebufferEnded = false;  // the viewer closed its side of the stream
    bool stopping = false;
    bool stopped = false;

    // What the review controls ask for.
    bool reviewing = false;  // a control was used
    bool paused = false;
    int speedIndex = normalSpeedIndex;
    bool stepping = false;
    bool stepSent = false;  // a record went out for the step under way
    std::optional<std::int64_t> seekTarget;
    bool ended = false;  // the playback stays at the end
    bool atEnd = false;  // the reader found the end; a seek back must put a snapshot back

    // What went to the viewer: every byte, and the file offset after and the
    // time of the last record. settled: the viewer has handled all of it.
    struct Sent {
        std::uint64_t bytes = 0;
        std::int64_t offset = 0;
        std::int64_t ms = 0;
    } sent;
    bool settled = false;
    // Under mutex: the viewer shows whole pictures only (a viewer without
    // the hook is taken to do so after every record).
    bool wholePicture() const { return settled || !hookReports; }
    // A snapshot is being put back (restoring), or was (restoredTo): the
    // reader goes on from there.
    bool restoring = false;
    std::optional<Sent> restoredTo;
    const std::shared_ptr<CheckpointStore> store;
    const bool fillsStore;  // this player's viewer takes the snapshots
    std::unique_ptr<Player> indexer;

    std::thread viewerThread;
    std::thread controlReaderThread;
    std::thread localDrainThread;
    std::thread playbackThread;
    std::thread indexerThread;
};

#include "Player/Player.h"

#include "Player/MemoryViewer.h"

#include "control/IPCMsg.h"
#include "logging/LogText.h"
#include "logging/Logger.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <limits>

namespace {

const std::string channel = "Player";
constexpr std::size_t drainReadSize = 65535;
// A seek at least this far ahead rather puts back a snapshot than plays on.
constexpr std::int64_t worthSkippingMs = 2000;


std::uint16_t littleEndian16(const std::vector<std::uint8_t>& b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }

}  // namespace

Player::Player(std::string fileName, ViewerFactory factory, PlayerOptions opts)
    : viewerFactory(std::move(factory)),
      options(std::move(opts)),
      clock(options.clock ? options.clock : std::make_shared<SteadyPacingClock>()),
      reader(std::move(fileName), clock),
      store(options.checkpointStore
                ? options.checkpointStore
                : std::make_shared<CheckpointStore>(options.snapshotSpacing, options.snapshotBudgetBytes)),
      fillsStore(options.keepsSnapshots && !options.indexAhead) {}

Player::~Player() { stop(); }

bool Player::start() {
    try {
        if (!reader.openFile()) {
            if (!chooseFile() || !reader.openFile()) {
                settleReady(false, reader.fileName().empty() ? "no recording was chosen"
                                                             : "cannot open the recording " + reader.fileName());
                return false;
            }
        }
        if (isExternal() && !prepareExternal()) return false;
        // A file without a usable header cannot be played: its settings are
        // what the viewer is made with.
        if (!reader.readHeader()) {
            reader.close();
            settleReady(false, "not a usable recording: " + reader.fileName());
            return false;
        }

        // The viewer learns both ports from the listeners, so another
        // program on the usual ports (a second player) moves these to free ones.
        signalingConnection = std::make_unique<TcpServerConnection>();
        signalingConnection->anyPortWhenTaken();
        signalingConnection->listen(
            options.controlPort, [this](orvel::NetworkAddress a) { onControlListening(a); },
            [this](bool accepted, std::shared_ptr<orvel::Error> e) { onControlAccepted(accepted, e); });

        auto ready = readyPromise.get_future();
        if (ready.wait_for(options.handshakeTimeout) != std::future_status::ready)
            settleReady(false, "the viewer did not connect within " + std::to_string(options.handshakeTimeout.count()) +
                                   " ms");
        if (ready.get()) {
            startWorker(playbackThread, &Player::playbackLoop);
            if (options.indexAhead) startWorker(indexerThread, &Player::indexLoop);
            getViewer()->run(isExternal() && isHidden());
        }
        return true;
    } catch (const std::exception& e) {
        logError(channel, logText(boost::format("%1% (ex = %2%)") % "Player::start" % e.what()));
        return false;
    }
}

std::string Player::failure() const {
    std::lock_guard lock(readyMutex);
    return failureText;
}

std::shared_ptr<PlaybackViewer> Player::getViewer() const {
    std::lock_guard lock(viewerMutex);
    return viewer;
}

TcpServerConnection* Player::local() const {
    std::lock_guard lock(connectionsMutex);
    return localConnection.get();
}

void Player::settleReady(bool ready, const std::string& why) {
    std::lock_guard lock(readyMutex);
    if (readySettled) return;
    readySettled = true;
    if (!ready) failureText = why;
    readyPromise.set_value(ready);
}

void Player::startWorker(std::thread& slot, void (Player::*loop)()) {
    std::lock_guard lock(mutex);
    if (stopping || slot.joinable()) return;
    slot = std::thread(loop, this);
}

bool Player::sendControl(const std::vector<std::uint8_t>& bytes, std::uint16_t code) {
    std::shared_ptr<orvel::Error> error;
    if (signalingConnection->write(bytes, error) > 0) return true;
    logError(channel, logText(boost::format("writing IPC (msg = %1%) (error = %2%) %3%") % code % error->code % error->message));
    return false;
}

// ---- Handshake (listening threads) -----------------------------------------

void Player::onControlListening(const orvel::NetworkAddress& address) {
    logInfo(channel, logText(boost::format("Signaling listen on %1%:%2%") % address.host % address.port));
    std::lock_guard lock(mutex);
    if (stopping) return;
    viewerThread = std::thread(&Player::runViewer, this, address.port);
}

void Player::runViewer(std::uint16_t controlPort) {
    const RecordingHeader& header = *reader.header();
    auto params = std::make_shared<ViewerParameters>();
    params->controlHost = "127.0.0.1";
    params->controlPort = controlPort;
    params->colorDepth = static_cast<std::uint16_t>(header.color);
    params->viewOnly = true;
    params->cacheEnabled = header.cache > 0;
    params->cacheSize = header.cache;
    params->title = header.contact;
    params->playback = true;
    params->hidden = false;
    auto created = viewerFactory(params);
    created->setRecordRequestHook([this](Viewer& v, const RecordRequestPoint& point) { onRecordRequest(v, point); });
    {
        std::lock_guard lock(viewerMutex);
        viewer = created;
    }
    created->runControlSession();
    // The viewer's control session is over: if the handshake had not come
    // through by now, it never will.
    settleReady(false, "the viewer ended its control session before playback started");
}

void Player::onControlAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error) {
    if (!accepted) {
        const std::string why = logText(boost::format("cannot serve the control channel on 127.0.0.1:%1% (error = %2%) %3%") %
                                    options.controlPort % error->code % error->message);
        logError(channel, why);
        settleReady(false, why);
        return;
    }
    startWorker(controlReaderThread, &Player::controlReaderLoop);
    TcpServerConnection* created = nullptr;
    {
        std::lock_guard lock(connectionsMutex);
        if (!localConnection) {
            localConnection = std::make_unique<TcpServerConnection>();
            localConnection->anyPortWhenTaken();
        }
        created = localConnection.get();
    }
    created->listen(
        options.framebufferPort, [this](orvel::NetworkAddress a) { onLocalListening(a); },
        [this](bool ok, std::shared_ptr<orvel::Error> e) { onLocalAccepted(ok, e); });
}

void Player::onLocalListening(const orvel::NetworkAddress& address) {
    logInfo(channel, logText(boost::format("Local listen on %1%:%2%") % address.host % address.port));
    boost::system::error_code ec;
    const auto ipv4 = boost::asio::ip::make_address_v4(address.host, ec);
    if (ec) {
        logError(channel, logText(boost::format(" (error = %1%) %2%") % ec.value() % ec.message()));
        settleReady(false, "the framebuffer address is not usable: " + address.host);
        return;
    }
    if (!sendControl(IPCConnectMsg(ipv4.to_uint(), address.port).serialize(), IPCCode::connect))
        settleReady(false, "cannot send the connect request to the viewer");
}

void Player::onLocalAccepted(bool accepted, const std::shared_ptr<orvel::Error>& error) {
    if (!accepted) {
        const std::string why = logText(boost::format("Local accept fail (error = %1%) %2%") % error->code % error->message);
        logError(channel, why);
        settleReady(false, logText(boost::format("cannot serve the recording on 127.0.0.1:%1% (error = %2%) %3%") %
                               options.framebufferPort % error->code % error->message));
        return;
    }
    logInfo(channel, "Local accepted ");
    settleReady(true);
    startWorker(localDrainThread, &Player::localDrainLoop);
}

// ---- Workers ---------------------------------------------------------------

void Player::controlReaderLoop() {
    std::vector<std::uint8_t> bytes;
    const auto readOrEnd = [&](std::size_t n) {
        std::shared_ptr<orvel::Error> error;
        if (signalingConnection->read(bytes, n, error) == static_cast<int>(n)) return true;
        logError(channel, logText(boost::format("unable to read IPC data (error = %1%) %2%") % error->code % error->message));
        closeAll();
        return false;
    };
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        if (!readOrEnd(2)) return;
        const std::uint16_t code = littleEndian16(bytes);
        switch (code) {
        case IPCCode::readyForUpdate:
            if (isExternal()) onViewerReady();
            sendControl(IPCReadyForUpdateReplyMsg().serialize(), IPCCode::readyForUpdateReply);
            break;
        case IPCCode::recordStart:
        case IPCCode::recordStop: break;
        case IPCCode::fgWinInvalid:
        case IPCCode::uacRequest:
        case IPCCode::internalError:
            if (!readOrEnd(1)) return;
            break;
        case IPCCode::updateControls:
            if (!readOrEnd(IPCUpdateControlsMsg::payloadSize)) return;
            break;
        case IPCCode::recordPlay: {
            // A viewer that reports through the hook asks there, knowing what
            // it has read; its messages come before every receive, also one
            // that finds the record already sent, and would draw records
            // ahead of what it has handled.
            std::lock_guard lock(mutex);
            if (hookReports) break;
            nextRecordRequested = true;
            wake.notify_all();
            break;
        }
        default: logWarning(channel, logText(boost::format("unknown message (msg = %1%)") % code)); break;
        }
    }
}

void Player::localDrainLoop() {
    TcpServerConnection* connection = local();
    std::vector<std::uint8_t> buffer(drainReadSize);
    for (;;) {
        std::shared_ptr<orvel::Error> error;
        if (connection->readSome(buffer, error) <= 0) {
            {
                std::lock_guard lock(mutex);
                framebufferEnded = true;
            }
            wake.notify_all();
            closeAll();
            return;
        }
        std::lock_guard lock(mutex);
        if (stopping) return;
    }
}

void Player::playbackLoop() {
    TcpServerConnection* connection = local();
    // Hidden behind an external front end the records go out unpaced, with
    // progress reports.
    const bool externalUnpaced = isExternal() && isHidden();
    // The pause and speed the reader's schedule was last set for.
    bool pausedApplied = false;
    int speedApplied = normalSpeedIndex;
    bool failed = false;
    bool endOfRecording = false;
    bool cutShortSaid = false;
    std::int64_t joinUpTo = std::numeric_limits<std::int64_t>::min();
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex);
        sent.offset = reader.offset();
    }
    for (;;) {
        bool hurry = false;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] {
                // Paused, the update under way is still finished.
                return stopping || (nextRecordRequested && !restoring &&
                                    (restoredTo || ((seekTarget || stepping) && !atEnd) ||
                                     (!ended && (!paused || !wholePicture()))));
            });
            if (stopping) break;
            if (restoredTo) {
                reader.reposition(restoredTo->offset, restoredTo->ms);
                pending.reset();
                restoredTo.reset();
                atEnd = ended = false;
            }
            if (stepping && stepSent && wholePicture()) {
                // The step's update is on the screen.
                stepping = stepSent = false;
                continue;
            }
            // The pace as the controls set it, applied here where the
            // reader's schedule lives.
            if (speedIndex != speedApplied) {
                speedApplied = speedIndex;
                reader.setSpeed(speedApplied >= noWaitingSpeedIndex
                                    ? 0.0
                                    : playbackSpeeds[static_cast<std::size_t>(speedApplied)]);
            }
            if (paused != pausedApplied) {
                pausedApplied = paused;
                reader.holdAt(reader.elapsedMs());
            }
            hurry = externalUnpaced || seekTarget.has_value() || stepping || paused ||
                    speedApplied >= noWaitingSpeedIndex;
            // Without waiting, the records up to this moment may go in one
            // write: the viewer need not settle between them.
            joinUpTo = std::numeric_limits<std::int64_t>::min();
            // A seek that will put a snapshot back sends record by record:
            // the snapshot goes back at the viewer's next settled moment,
            // which a long write would put off.
            if (hurry && !stepping && (seekTarget || !paused) && !(seekTarget && snapshotToPutBack(*seekTarget)))
                joinUpTo = seekTarget ? *seekTarget : joinRecordsUpTo(sent.ms);
            // The viewer that takes the snapshots settles where one is due.
            if (fillsStore) joinUpTo = std::min(joinUpTo, store->nextWantedMs());
        }

        if (!pending) {
            Pending next;
            const int result = reader.readNext(next.bytes, next.ms);
            if (result != 1) {
                std::unique_lock lock(mutex);
                if (settled) {
                    lock.unlock();
                    onSettled(sent.ms, std::nullopt);
                    lock.lock();
                }
                if (result == -1 && reader.cutShortAt() >= 0 && !cutShortSaid) {
                    cutShortSaid = true;
                    const std::string what = logText(
                        boost::format("the recording ends early: its record at offset %1% is cut short, so it plays up to "
                                      "%2% ms") % reader.cutShortAt() % sent.ms);
                    logWarning(channel, what);
                    lock.unlock();
                    onCutShort(what);
                    lock.lock();
                }
                if (result == -1) logInfo(channel, logText(boost::format("EOF reached (offset = %1%)") % reader.offset()));
                if (result == -1 && reviewing && !stopping) {
                    // A reviewer stays at the end to look again; a seek past
                    // the end ends there, one back waits for its snapshot.
                    atEnd = ended = paused = true;
                    stepping = stepSent = false;
                    if (seekTarget && sent.ms <= *seekTarget) seekTarget.reset();
                    reader.holdAt(sent.ms);
                    continue;
                }
                endOfRecording = result == -1;
                failed = result != -1;
                break;
            }
            next.offsetAfter = reader.offset();
            pending = std::move(next);
        }

        {
            std::unique_lock lock(mutex);
            // A picture followed by a record of the same moment lasts no
            // time: playing on, or a seek, goes on to that record at once.
            if (settled && pending->ms > sent.ms) {
                lock.unlock();
                onSettled(sent.ms, pending->ms);
                lock.lock();
            }
            // A seek forward ends where the next record lies past its moment
            // and the viewer has a whole picture (a message cut between two
            // records is finished first); one that puts a snapshot back waits
            // for it.
            if (seekTarget && sent.ms <= *seekTarget && pending->ms > *seekTarget && wholePicture()) {
                logInfo(channel, logText(boost::format("at %1% ms (last record %2% ms)") % *seekTarget % sent.ms));
                reader.holdAt(std::max(*seekTarget, sent.ms));
                seekTarget.reset();
                if (paused) continue;
                hurry = stepping || externalUnpaced || speedApplied >= noWaitingSpeedIndex;
            }
            if (paused && wholePicture() && !seekTarget && !stepping) continue;
        }
        if (!hurry && !reader.waitUntilDue(pending->ms)) continue;  // a control interrupted the wait
        if (hurry) {
            joinFollowingRecords(*pending, joinUpTo);
            reader.handOver(pending->ms);
        }
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            if (restoredTo || restoring) continue;  // this record belongs to the stream before the snapshot
            // Claimed before the write, so that the hook never takes the
            // viewer for settled while this record is on its way.
            nextRecordRequested = false;
            sent = Sent{sent.bytes + pending->bytes.size(), pending->offsetAfter, pending->ms};
            settled = false;
            if (stepping) stepSent = true;
        }
        if (externalUnpaced) onProgress(pending->ms, false);
        std::shared_ptr<orvel::Error> error;
        if (connection->write(pending->bytes, error) <= 0) {
            failed = true;
            break;
        }
        pending.reset();
    }
    if (endOfRecording && isExternal()) onProgress(reader.elapsedMs(), true);
    if (endOfRecording) {
        // The viewer may still be reading the last records; the end of the
        // control channel would end its session before it has drawn them.
        // So the stream ends first, after its last byte, and the viewer
        // closes it once it has read everything.
        connection->finishSending();
        std::unique_lock lock(mutex);
        wake.wait_for(lock, options.finishReadingTimeout, [this] { return framebufferEnded || stopping; });
    }
    if (endOfRecording || failed) closeAll();
    if (endOfRecording) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, options.endOfRecordingWait, [this] { return stopping; });
    }
}

std::shared_ptr<const Checkpoint> Player::snapshotToPutBack(std::int64_t target) const {
    // A snapshot is put back for a moment behind what was sent, or when it
    // lies well ahead (the index player got there first).
    auto from = store->before(target);
    if (from && (target < sent.ms || (from->ms <= target && from->ms >= sent.ms + worthSkippingMs))) return from;
    return nullptr;
}

void Player::joinFollowingRecords(Pending& first, std::int64_t upToMs) {
    // As much as the viewer's receive buffer holds at once.
    constexpr std::size_t joinedBytes = 256 * 1024;
    if (first.ms > upToMs) return;
    std::vector<std::uint8_t> bytes;
    std::int64_t ms = 0;
    while (first.bytes.size() < joinedBytes) {
        const std::int64_t offset = reader.offset();
        bytes.clear();
        if (reader.readNext(bytes, ms) != 1 || ms > upToMs) {
            // Read again when its turn comes (the end, too, is met again).
            reader.rewindTo(offset);
            return;
        }
        first.bytes.insert(first.bytes.end(), bytes.begin(), bytes.end());
        first.ms = ms;
        first.offsetAfter = reader.offset();
    }
}

// ---- Seeking (the viewer's session thread) ----------------------------------

bool Player::waitsForIndex(std::int64_t target) const {
    return options.indexAhead && target >= sent.ms + worthSkippingMs && store->mayComeNearer(target);
}

void Player::onRecordRequest(Viewer& shown, const RecordRequestPoint& point) {
    std::shared_ptr<const Checkpoint> from;
    Sent at;
    for (;;) {
        std::int64_t awaited = 0;
        {
            std::lock_guard lock(mutex);
            hookReports = true;
            // Bytes sent and not yet read: the viewer does not need the next record.
            if (stopping || point.bytesReceived != sent.bytes || restoredTo || restoring) return;
            if (point.betweenMessages && seekTarget && !closed && waitsForIndex(*seekTarget)) {
                // The index player, many times faster, will soon have a
                // snapshot near the moment: this viewer waits for it without
                // asking for records, and leaves the index player the CPU.
                settled = true;
                nextRecordRequested = false;
                awaited = *seekTarget;
            } else {
                nextRecordRequested = true;
                wake.notify_all();
                if (!point.betweenMessages) return;
                settled = true;
                at = sent;
                if (seekTarget) from = snapshotToPutBack(*seekTarget);
                // No record is claimed while a snapshot goes back.
                restoring = from != nullptr;
                break;
            }
        }
        // In slices, to see a stop or another seek.
        store->awaitNearest(awaited, std::chrono::milliseconds(20));
    }
    // The viewer's state does not change while its session thread is here,
    // so the lock is not needed (and not held: the window's thread may ask
    // for the player's state while the viewer waits for it).
    if (!from) {
        if (fillsStore && store->wants(at.ms, at.offset))
            if (auto snapshot = shown.takePlaybackSnapshot()) store->add(at.ms, at.offset, std::move(snapshot));
        return;
    }
    const bool restored = shown.restorePlaybackSnapshot(*from->snapshot);
    {
        std::lock_guard lock(mutex);
        restoring = false;
        if (restored) {
            restoredTo = Sent{point.bytesReceived, from->offset, from->ms};
            sent = *restoredTo;
            logInfo(channel, logText(boost::format("the snapshot of %1% ms is back") % from->ms));
            // A moment before the first snapshot shows the first picture.
            if (seekTarget && *seekTarget < from->ms) seekTarget = from->ms;
        }
        wake.notify_all();
    }
    if (!restored) {
        logError(channel, "cannot put the viewer back to an earlier moment: the playback ends");
        shown.abortSession("the player could not seek");
    }
}

namespace {

// Plays the recording through at full speed into a display-free viewer,
// beside the player that shows it, to fill the snapshots it seeks with.
class IndexPlayer : public Player {
public:
    IndexPlayer(const std::string& file, std::shared_ptr<CheckpointStore> filled)
        : Player(file, inProcessViewerFactory<MemoryViewer>(), indexOptions(std::move(filled))) {}
    ~IndexPlayer() override { stop(); }
    bool isExternal() override { return true; }
    bool isHidden() override { return true; }

protected:
    // As many records in one write as the snapshots allow.
    std::int64_t joinRecordsUpTo(std::int64_t) override { return std::numeric_limits<std::int64_t>::max(); }

private:
    static PlayerOptions indexOptions(std::shared_ptr<CheckpointStore> filled) {
        PlayerOptions o;
        o.checkpointStore = std::move(filled);
        o.endOfRecordingWait = std::chrono::milliseconds(0);
        return o;
    }
};

}  // namespace

void Player::indexLoop() {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        indexer = std::make_unique<IndexPlayer>(reader.fileName(), store);
    }
    // stop() ends it from the other side.
    indexer->start();
    store->finish();
    logInfo(channel, logText(boost::format("the recording is indexed: %1% snapshots, %2% bytes") %
                             store->stats().count % store->stats().bytes));
}

// ---- Review controls (any thread) ------------------------------------------

void Player::controlsChanged() {
    reviewing = true;
    wake.notify_all();
    clock->interrupt();
}

void Player::setPaused(bool pause) {
    std::lock_guard lock(mutex);
    // Playing again from the end starts from the beginning.
    if (!pause && ended) requestSeek(0);
    paused = pause;
    if (!pause) stepping = stepSent = false;
    controlsChanged();
}

void Player::togglePaused() {
    bool now = false;
    {
        std::lock_guard lock(mutex);
        now = paused;
    }
    setPaused(!now);
}

void Player::setSpeedIndex(int index) {
    std::lock_guard lock(mutex);
    speedIndex = std::clamp(index, 0, noWaitingSpeedIndex);
    controlsChanged();
}

void Player::slower() {
    int index = 0;
    {
        std::lock_guard lock(mutex);
        index = speedIndex - 1;
    }
    setSpeedIndex(index);
}

void Player::faster() {
    int index = 0;
    {
        std::lock_guard lock(mutex);
        index = speedIndex + 1;
    }
    setSpeedIndex(index);
}

void Player::step() {
    std::lock_guard lock(mutex);
    if (!paused || ended || stepping) return;
    stepping = true;
    stepSent = false;
    controlsChanged();
}

void Player::seek(std::int64_t ms) {
    std::lock_guard lock(mutex);
    requestSeek(ms);
}

void Player::seekBy(std::int64_t deltaMs) {
    std::lock_guard lock(mutex);
    const std::int64_t from = seekTarget ? *seekTarget : reader.elapsedMs();
    requestSeek(from + deltaMs);
}

void Player::requestSeek(std::int64_t ms) {
    // Until the header is read the total is not known: a moment past the
    // end then ends at the end.
    const std::int64_t total = reader.totalMs();
    const std::int64_t target = std::max<std::int64_t>(0, total > 0 ? std::min(ms, total) : ms);
    if (target < sent.ms && !store->before(target) && (!indexer || store->finished())) {
        // Nothing to go back to (no snapshot yet): the picture stays.
        controlsChanged();
        return;
    }
    logInfo(channel, logText(boost::format("seek to %1% ms from %2% ms") % target % sent.ms));
    seekTarget = target;
    ended = false;
    stepping = stepSent = false;
    controlsChanged();
}

Player::State Player::state() const {
    std::lock_guard lock(mutex);
    State s;
    s.elapsedMs = seekTarget ? *seekTarget : reader.elapsedMs();
    s.totalMs = reader.totalMs();
    s.paused = paused;
    s.speedIndex = speedIndex;
    s.seeking = seekTarget.has_value();
    s.settled = settled && !restoredTo && !restoring;
    s.ended = ended;
    return s;
}

Player::PlaybackTime Player::playbackTime() const {
    const State s = state();
    return {s.elapsedMs, s.totalMs};
}

// ---- Shutdown --------------------------------------------------------------

void Player::closeAll() {
    closed = true;
    if (signalingConnection) signalingConnection->close();
    if (TcpServerConnection* connection = local()) connection->close();
    reader.close();
}

void Player::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = stopping = true;
    }
    wake.notify_all();
    clock->cancel();
    closeAll();
    // Once the control listener's handler has run, the framebuffer
    // connection exists or never will; one made while closeAll() ran is
    // closed here. No handler runs after this, so no worker can start any
    // more.
    if (signalingConnection) signalingConnection->joinListener();
    if (TcpServerConnection* connection = local()) {
        connection->close();
        connection->joinListener();
    }
    for (std::thread* worker : {&controlReaderThread, &localDrainThread, &playbackThread})
        if (worker->joinable()) worker->join();
    // No one makes the index player any more (stopping is set).
    if (indexer) indexer->stop();
    if (indexerThread.joinable()) indexerThread.join();
    if (auto shown = getViewer()) shown->shutDown();
    if (viewerThread.joinable()) viewerThread.join();
    settleReady(false, "stopped");
}

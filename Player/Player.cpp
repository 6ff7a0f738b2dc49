#include "Player/Player.h"

#include "control/IPCMsg.h"
#include "logging/LogText.h"
#include "logging/Logger.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/format.hpp>

namespace {

const std::string channel = "Player";
constexpr std::size_t drainReadSize = 65535;


std::uint16_t littleEndian16(const std::vector<std::uint8_t>& b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }

}  // namespace

Player::Player(std::string fileName, ViewerFactory factory, PlayerOptions opts)
    : viewerFactory(std::move(factory)),
      options(std::move(opts)),
      clock(options.clock ? options.clock : std::make_shared<SteadyPacingClock>()),
      reader(std::move(fileName), clock) {
    reader.setUnpaced([this] { return isExternal() && isHidden(); },
                      [this](std::int64_t elapsed) { onProgress(elapsed, false); });
}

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
            std::lock_guard lock(mutex);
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
    bool ended = false;
    bool endOfRecording = false;
    std::vector<std::uint8_t> record;
    while (!ended) {
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return nextRecordRequested || stopping; });
            if (stopping) break;
            // Requests that came while the previous record was waited for
            // collapse into this one.
            nextRecordRequested = false;
        }
        record.clear();
        const int result = reader.readRecord(record);
        if (result == 1) {
            std::shared_ptr<orvel::Error> error;
            if (connection->write(record, error) <= 0) ended = true;
        } else if (result == -1) {
            logInfo(channel, logText(boost::format("EOF reached (offset = %1%)") % reader.offset()));
            ended = endOfRecording = true;
        } else {
            ended = true;
        }
    }
    if (endOfRecording && isExternal())
        onProgress(reader.lastTimestampSecs() * 1000 + reader.lastTimestampMs() - reader.header()->start * 1000, true);
    if (endOfRecording) {
        // The viewer may still be reading the last records; the end of the
        // control channel would end its session before it has drawn them.
        // So the stream ends first, after its last byte, and the viewer
        // closes it once it has read everything.
        connection->finishSending();
        std::unique_lock lock(mutex);
        wake.wait_for(lock, options.finishReadingTimeout, [this] { return framebufferEnded || stopping; });
    }
    if (ended) closeAll();
    if (endOfRecording) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, options.endOfRecordingWait, [this] { return stopping; });
    }
}

// ---- Shutdown --------------------------------------------------------------

void Player::closeAll() {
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
    if (auto shown = getViewer()) shown->shutDown();
    if (viewerThread.joinable()) viewerThread.join();
    settleReady(false, "stopped");
}

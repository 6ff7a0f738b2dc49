/*
 * Listens on loopback for one viewer and then serves it from two sides. A reader thread takes each
 * message, reports it, answers it through autoReply and only then files it in history; owner
 * threads send requests and search that history with waitFor. stateMutex guards the history, the
 * flags and the end reason, and changed wakes waiters when a message arrives or the connection
 * ends. The observer and the recording handlers have to be set before acceptViewer starts the
 * reader, and close ends and joins it.
 */
#include "tools/controller/ControlServer.h"

#include "control/IPCMsg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

ControlServer::ControlServer(ControlServerOptions opts) : options(opts), acceptor(io) {
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(1);
    // With port 0 the system picks a free port at bind, so the real number has to be read back
    // from the bound socket.
    listenPort = acceptor.local_endpoint().port();
}

ControlServer::~ControlServer() { close(); }

void ControlServer::setObserver(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(observerMutex);
    observer = std::move(fn);
}

void ControlServer::setRecordingHandlers(std::function<bool()> start, std::function<void()> stop) {
    recordStart = std::move(start);
    recordStop = std::move(stop);
}

void ControlServer::report(const std::string& line) {
    std::lock_guard lock(observerMutex);
    // The observer runs with observerMutex held, which keeps calls from the reader and the sending
    // threads apart. It must not call send or setObserver on this server: both lock the same mutex
    // and would block.
    if (observer) observer(line);
}

bool ControlServer::acceptViewer(std::chrono::milliseconds timeout, const std::function<bool()>& giveUp) {
    if (reader.joinable()) return true;
    const auto deadline = Clock::now() + timeout;
    // Poll first, so that waiting can end on the timeout or on giveUp.
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    for (;;) {
        {
            std::lock_guard lock(stateMutex);
            if (closing) return false;
        }
        if (giveUp && giveUp()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Waits in slices of at most 50 ms so that closing and giveUp are looked at again: 120 ms
        // left gives 50, 50 and about 20.
        const int ready = ::poll(&listener, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) break;
    }
    if (socket.accept(acceptor) != 0) return false;
    boost::system::error_code ignored;
    acceptor.close(ignored);  // one viewer per controller: nobody else gets in
    {
        std::lock_guard lock(stateMutex);
        isConnected = true;
    }
    reader = std::thread(&ControlServer::readLoop, this);
    return true;
}

bool ControlServer::send(const IPCMsg& msg) {
    const std::vector<std::uint8_t> bytes = msg.serialize();
    const IPCFrame frame{msg.code(), std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end())};
    // Reported before it goes out, so that the viewer's answer cannot be
    // printed ahead of it.
    report("-> " + describeFrame(frame));
    if (socket.send(msg)) return true;
    report("-> not sent: " + describeFrame(frame));
    return false;
}

void ControlServer::autoReply(std::uint16_t code) {
    if (code == IPCCode::readyForUpdate && options.answerReady) {
        send(IPCReadyForUpdateReplyMsg());
    } else if (code == IPCCode::recordStart && recordStart) {
        if (recordStart())
            send(IPCRawMsg(IPCCode::recordStartReply));
        else
            send(IPCRawMsg(IPCCode::recordStartFailure, {1}));
    } else if (code == IPCCode::recordStop && recordStop) {
        recordStop();
    } else if (code == IPCCode::recordStart) {
        if (options.recordReply == RecordReply::success) send(IPCRawMsg(IPCCode::recordStartReply));
        if (options.recordReply == RecordReply::failure) send(IPCRawMsg(IPCCode::recordStartFailure, {1}));
    }
}

void ControlServer::readLoop() {
    for (;;) {
        IPCReadResult result = readViewerMessage(socket);
        if (result.status == IPCReadStatus::unknownCode) {
            // Its size is unknown, so nothing after it can be read.
            finish("unknown message code " + std::to_string(result.frame.code));
            socket.shutdown();
            return;
        }
        if (result.status != IPCReadStatus::ok) {
            bool byUs = false;
            {
                std::lock_guard lock(stateMutex);
                byUs = closing;
            }
            finish(byUs ? "closed by the controller" : "connection closed");
            return;
        }
        report("<- " + describeFrame(result.frame));
        // Answer before waiters see the message, so that whatever a waiter
        // sends next follows the answer on the wire.
        autoReply(result.frame.code);
        {
            // stateMutex is not held during autoReply, because a recording handler may call
            // received(), which locks it. That handler therefore sees the history without the
            // message it is answering.
            std::lock_guard lock(stateMutex);
            history.push_back(std::move(result.frame));
        }
        changed.notify_all();
    }
}

void ControlServer::finish(std::string why) {
    {
        std::lock_guard lock(stateMutex);
        hasEnded = true;
        reason = why;
    }
    changed.notify_all();
    report("end: " + why);
}

std::optional<IPCFrame> ControlServer::waitFor(std::uint16_t code, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(stateMutex);
    // Searches before testing for the end, so a message that came before the connection ended is
    // still found. waitCursor moves only on a match: with codes 50, 51, 50 received, waiting for
    // 51 leaves it at 2, and a later wait for 50 returns the third message, not the first.
    std::size_t scan = waitCursor;
    for (;;) {
        for (; scan < history.size(); ++scan) {
            if (history[scan].code == code) {
                waitCursor = scan + 1;
                return history[scan];
            }
        }
        if (hasEnded || Clock::now() >= deadline) return std::nullopt;
        changed.wait_until(lock, deadline);
    }
}

bool ControlServer::waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex);
    return changed.wait_for(lock, timeout, [this] { return hasEnded; });
}

bool ControlServer::connected() const {
    std::lock_guard lock(stateMutex);
    return isConnected;
}

bool ControlServer::ended() const {
    std::lock_guard lock(stateMutex);
    return hasEnded;
}

std::string ControlServer::endReason() const {
    std::lock_guard lock(stateMutex);
    return reason;
}

std::vector<IPCFrame> ControlServer::received() const {
    std::lock_guard lock(stateMutex);
    return history;
}

void ControlServer::close() {
    {
        std::lock_guard lock(stateMutex);
        // Set before the socket closes, so that readLoop can tell our own close from one by the
        // viewer.
        closing = true;
    }
    socket.close();  // ends the reader's blocking read
    std::lock_guard lock(joinMutex);
    // The reader cannot join itself, so a close from one of its callbacks leaves the join to a
    // later call. stateMutex is free here, as the reader needs it to finish.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
}

// The control session: the connection to the controlling application and
// the dispatch of its requests, on the viewer's request thread.

#include "control/IPCMsg.h"
#include "control/IPCReader.h"
#include "core/Viewer.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "logging/ViewerChannel.h"

#include <boost/format.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string& channel = viewerChannel;

constexpr int controlAttemptLimit = 5;
constexpr auto controlRetryPause = std::chrono::milliseconds(100);

}  // namespace

int Viewer::runControlSession() {
    const std::string host = getParameters()->controlHost;
    const std::string port = std::to_string(getParameters()->controlPort);
    std::uint16_t attempt = 0;
    bool retry = false;
    int error = 0;
    do {
        logInfo(channel, logText(boost::format("connecting to: %1%:%2% (retry = %3%) (repeat %4%/%5%) (err = %6%) ...") %
                             host % port % retry % attempt % controlAttemptLimit % error));
        if (retry) std::this_thread::sleep_for(controlRetryPause);
        error = controlSocket.connect(host, port);
        // A refused connection means the controlling application is not
        // listening yet: try again shortly. So is a connect cut by a signal.
        if (error == ECONNREFUSED || error == EINTR) retry = true;
        ++attempt;
    } while (error != 0 && attempt < controlAttemptLimit && retry && !stopping);
    logDebug(channel, logText(boost::format("ipc started (success = %1%) (repeat = %2%)") % (error == 0) % attempt));

    std::thread requestThread([this] {
        while (!stopping)
            if (!handleControlMessage()) break;
    });
    requestThread.join();
    if (!stopping) closeSession();
    return 0;
}

bool Viewer::handleControlMessage() {
    // The reader takes a whole request, payload included, or only the code of
    // one whose size it does not know: that code falls to the default below
    // and ends the channel, since its bytes cannot be skipped.
    const IPCReadResult request = readRequest(controlSocket);
    if (request.status == IPCReadStatus::readFailed) return false;
    const std::uint16_t code = request.frame.code;
    const std::uint8_t value = request.frame.payload.empty() ? 0 : request.frame.payload[0];
    switch (code) {
    case IPCCode::connect: return onConnectRequest(request.frame.payload);
    case IPCCode::readyForUpdateReply: readyForUpdate.settle(true); break;
    case IPCCode::recordStartReply: recordStartResult.settle(true); break;
    case IPCCode::resize: requestResize(); break;
    case IPCCode::changeColor:
        logDebug(channel, "change color request");
        changeColor(value);
        break;
    case IPCCode::changeMonitor:
        logDebug(channel, "change monitor request");
        changeMonitor();
        break;
    case IPCCode::close:
        logDebug(channel, "close request");
        closeSession();
        break;
    case IPCCode::refresh:
        logDebug(channel, "refresh request");
        requestFullUpdate();
        break;
    case IPCCode::fitScreen:
        logDebug(channel, "fit screen request");
        fitScreen();
        break;
    case IPCCode::fullScreen:
        logDebug(channel, "full screen request");
        fullScreen();
        break;
    case IPCCode::openTaskManager:
        logDebug(channel, "open task manager request");
        openTaskManager();
        break;
    case IPCCode::ctrlAltDel:
        logDebug(channel, "cad request");
        sendCtrlAltDel();
        break;
    case IPCCode::yield:
        logDebug(channel, "yield request");
        yieldControl(value != 0);
        controlState.hasControl = value == 0;
        sendUpdateControls(0);
        break;
    case IPCCode::showCanvas:
        showCanvas(value != 0);
        break;
    case IPCCode::recordBegin:
        logDebug(channel, "record begin request");
        record(true);
        break;
    case IPCCode::recordStartFailure:
        if (value == 1) recordStartResult.settle(false);
        break;
    case IPCCode::exitFullScreen: exitFullScreen(); break;
    default: logDebug(channel, logText(boost::format("unknown message (msg = %1%)") % code)); return false;
    }
    return true;
}

bool Viewer::onConnectRequest(const std::vector<std::uint8_t>& payload) {
    logDebug(channel, "connect request");
    const auto request = IPCConnectMsg::decode(payload);
    if (!request) return false;
    logDebug(channel, logText(boost::format("connecting to: %1%:%2% ...") % request->addressText() % request->port()));
    // One session per viewer: a second connect request is consumed and
    // ignored, so the running session is not disturbed.
    if (sessionStarted) {
        logDebug(channel, "connect request ignored: a session was already started");
        return true;
    }
    getParameters()->serverHost = request->addressText();
    getParameters()->serverPort = request->port();
    startSession();
    return true;
}

// A stand-in for the viewer program that speaks the viewer's side of the
// control channel: it connects to --signaling, prints every request it
// receives as "fake: <description>", answers the connect request like a
// viewer whose server connection came up (56 then 50), reports a colour
// change with 56 and a record-begin request with 51, and exits with
// --exit-code on the close request.
//
// --no-connect: exit at once with --exit-code, without connecting.
// --linger: ignore the close request and never exit on its own.
// --stderr TEXT: write TEXT as a line to standard error when closing.

#include "control/IPCMsg.h"
#include "control/IPCSocket.h"
#include "logging/Logger.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) { std::cout << "fake: " << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint;
    int exitCode = 0;
    bool connectAtAll = true;
    bool linger = false;
    std::string lastWords;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--signaling" && i + 1 < argc) endpoint = argv[++i];
        else if (a == "--exit-code" && i + 1 < argc) exitCode = std::stoi(argv[++i]);
        else if (a == "--no-connect") connectAtAll = false;
        else if (a == "--linger") linger = true;
        else if (a == "--stderr" && i + 1 < argc) lastWords = argv[++i];
        else say("argument " + a);
    }
    if (!connectAtAll) return exitCode;

    initLogging("fakeviewer");
    const auto colon = endpoint.rfind(':');
    IPCSocket socket;
    if (colon == std::string::npos || socket.connect(endpoint.substr(0, colon), endpoint.substr(colon + 1)) != 0) {
        say("cannot connect to " + endpoint);
        return 1;
    }
    for (;;) {
        const IPCReadResult result = readRequest(socket);
        if (result.status == IPCReadStatus::unknownCode) {
            say("unknown message " + std::to_string(result.frame.code));
            return 1;
        }
        if (result.status != IPCReadStatus::ok) {
            say("control connection ended");
            while (linger) std::this_thread::sleep_for(std::chrono::seconds(1));
            return exitCode;
        }
        say(describeFrame(result.frame));
        switch (result.frame.code) {
        case IPCCode::connect:
            socket.send(IPCUpdateControlsMsg(IPCControlFlags{}, 0, 8));
            socket.send(IPCReadyForUpdateMsg());
            break;
        case IPCCode::changeColor:
            socket.send(IPCUpdateControlsMsg(IPCControlFlags{}, 0, result.frame.payload[0]));
            break;
        case IPCCode::recordBegin: socket.send(IPCRecordStartMsg()); break;
        case IPCCode::close:
            if (!lastWords.empty()) std::cerr << lastWords << std::endl;
            if (!linger) return exitCode;
            break;
        default: break;
        }
    }
}

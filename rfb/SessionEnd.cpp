#include "rfb/SessionEnd.h"

namespace {

const char* sentence(SessionEndCause cause) {
    switch (cause) {
    case SessionEndCause::none: return "the connection to the agent ended";
    case SessionEndCause::connectFailed: return "the agent could not be reached";
    case SessionEndCause::agentClosed: return "the agent closed the connection";
    case SessionEndCause::receiveFailed: return "a receive from the agent failed";
    case SessionEndCause::sendFailed: return "a send to the agent failed";
    case SessionEndCause::sendStalled: return "the agent took no input";
    case SessionEndCause::notAnAgent: return "the peer does not speak the protocol";
    case SessionEndCause::authenticationFailed: return "the agent refused the logon";
    case SessionEndCause::malformedMessage: return "the agent sent a malformed message";
    case SessionEndCause::corruptData: return "the agent sent data that does not decode";
    case SessionEndCause::outOfMemory: return "out of memory for the agent's data";
    case SessionEndCause::screenRefused: return "the remote screen was refused";
    case SessionEndCause::endedByViewer: return "the viewer closed the connection";
    }
    return "the connection to the agent ended";
}

// Causes whose detail is already a whole sentence of the viewer's own.
bool detailIsSentence(SessionEndCause cause) {
    return cause == SessionEndCause::sendStalled || cause == SessionEndCause::screenRefused ||
           cause == SessionEndCause::endedByViewer;
}

}  // namespace

std::string SessionEnd::text() const {
    // The socket's own words add nothing to an agent that hung up.
    if (detail.empty() || cause == SessionEndCause::agentClosed) return sentence(cause);
    if (detailIsSentence(cause)) return detail;
    return std::string(sentence(cause)) + " (" + detail + ")";
}

const char* causeName(SessionEndCause cause) {
    switch (cause) {
    case SessionEndCause::none: return "none";
    case SessionEndCause::connectFailed: return "connectFailed";
    case SessionEndCause::agentClosed: return "agentClosed";
    case SessionEndCause::receiveFailed: return "receiveFailed";
    case SessionEndCause::sendFailed: return "sendFailed";
    case SessionEndCause::sendStalled: return "sendStalled";
    case SessionEndCause::notAnAgent: return "notAnAgent";
    case SessionEndCause::authenticationFailed: return "authenticationFailed";
    case SessionEndCause::malformedMessage: return "malformedMessage";
    case SessionEndCause::corruptData: return "corruptData";
    case SessionEndCause::outOfMemory: return "outOfMemory";
    case SessionEndCause::screenRefused: return "screenRefused";
    case SessionEndCause::endedByViewer: return "endedByViewer";
    }
    return "?";
}

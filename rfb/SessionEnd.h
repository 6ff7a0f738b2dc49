#pragma once

// Why a connection to the agent ended. The protocol client keeps the first
// failure it meets, so that the viewer can say in one line why a session
// ended instead of leaving only a closed window.

#include <cstdint>
#include <string>

enum class SessionEndCause : std::uint8_t {
    none,                  // nothing went wrong (yet)
    connectFailed,         // the agent's address could not be resolved or reached
    agentClosed,           // the agent closed the connection
    receiveFailed,         // reading from the socket failed
    sendFailed,            // writing to the socket failed
    sendStalled,           // the agent took no input for the stall limit
    notAnAgent,            // the peer's greeting is not one the viewer speaks
    authenticationFailed,  // the agent refused the logon, or offered none the viewer has
    malformedMessage,      // a message or rectangle that no correct agent sends
    corruptData,           // compressed or JPEG data that does not decode
    outOfMemory,           // an allocation for the agent's data failed
    screenRefused,         // the remote screen is beyond the viewer's limits
    endedByViewer,         // the viewer closed the connection itself
};

struct SessionEnd {
    SessionEndCause cause = SessionEndCause::none;
    // The protocol layer's diagnostic, or the viewer's own sentence for the
    // causes it words itself (a refused screen, a stalled agent, a local limit).
    std::string detail;

    // One line for the log and the operator, without a line end.
    std::string text() const;
};

// A short name of the cause for tests and tables ("malformedMessage").
const char* causeName(SessionEndCause cause);

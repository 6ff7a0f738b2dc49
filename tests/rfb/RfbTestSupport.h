/*
 * Connects a client to a scripted agent over loopback and turns what the client does into text and
 * bytes that tests can compare. ConnectedClient skips the handshake and fills in by hand the state
 * it would have left, after which a test queues agent bytes, lets the client process them and
 * reads its answers. ViewerRecorder is attached to such a client and is found again from inside
 * the notifications through the client's attached data. LogCapture works separately, through a log
 * file in a temporary working directory.
 */
#pragma once

// Shared fixtures of the protocol-client tests: a client connected to the
// test agent over loopback, a recorder of viewer notifications and a
// capture of the "Viewer" log lines.

#include "logging/Logger.h"
#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "support/TempDir.h"
#include "tools/testagent/TestAgent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rfbtest {

using testagent::AgentConnection;
using testagent::Bytes;
using testagent::TestAgent;
using testagent::WireBuilder;

// Records every viewer notification as a line of text, in order.
struct ViewerRecorder {
    std::vector<std::string> events;
    // The answer given to onCursorPos; false makes the client end the connection.
    bool cursorPosAnswer = true;
    // Handed out on each takeEvictedEntries call and not emptied, so a second call would return
    // the same ids.
    std::vector<std::uint32_t> evictedUids;

    // The result of findData is used without a check, so attachTo must have run for this client
    // before any notification or add().
    static ViewerRecorder& of(RfbClient* client) { return *static_cast<ViewerRecorder*>(findData(client, viewerTag)); }
    static void add(RfbClient* client, std::string event) { of(client).events.push_back(std::move(event)); }
    static std::string rect(const char* name, int x, int y, int w, int h) {
        return std::string(name) + "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
               std::to_string(h) + ")";
    }

    // Attaches the recorder under viewerTag and installs every notification.
    void attachTo(RfbClient* client) {
        // The client keeps a plain pointer to this recorder, so the recorder must stay alive and
        // in place for as long as notifications can arrive.
        attachData(client, viewerTag, this);
        ViewerNotifications& v = client->viewer;
        v.onCapabilities = [](RfbClient* c) { add(c, "onCapabilities"); };
        v.onMonitorCountChanged = [](RfbClient* c) { add(c, "onMonitorCountChanged"); };
        v.onFrameBufferResize = [](RfbClient* c, int w, int h) {
            add(c, "onFrameBufferResize(" + std::to_string(w) + "," + std::to_string(h) + ")");
        };
        v.onRegionUpdated = [](RfbClient* c, int x, int y, int w, int h) {
            add(c, rect("onRegionUpdated", x, y, w, h));
            // Notifications with a result report success here; onCursorPos is the one whose answer
            // a test can change.
            return true;
        };
        v.onDrawBegin = [](RfbClient* c, bool a) { add(c, std::string("onDrawBegin(") + (a ? "1" : "0") + ")"); };
        v.onSolidRegion = [](RfbClient* c, int x, int y, int w, int h) {
            add(c, rect("onSolidRegion", x, y, w, h));
            return true;
        };
        v.onPixelRegion = [](RfbClient* c, int x, int y, int w, int h) {
            add(c, rect("onPixelRegion", x, y, w, h));
            return true;
        };
        // The source comes first and the destination last, the reverse of copyRectangle, and the
        // text keeps this order: "onCopyRegion(2,1,4,3)->(20,10)".
        v.onCopyRegion = [](RfbClient* c, int sx, int sy, int w, int h, int dx, int dy) {
            add(c, rect("onCopyRegion", sx, sy, w, h) + "->(" + std::to_string(dx) + "," + std::to_string(dy) + ")");
            return true;
        };
        v.onDrawEnd = [](RfbClient* c) { add(c, "onDrawEnd"); };
        v.onControlChanged = [](RfbClient* c, bool y) { add(c, std::string("onControlChanged(") + (y ? "1" : "0") + ")"); };
        v.onStartRecording = [](RfbClient* c) { add(c, "onStartRecording"); };
        v.onServerVersion = [](RfbClient* c) { add(c, "onServerVersion"); };
        v.onForegroundWindowInvalid = [](RfbClient* c, bool f) {
            add(c, std::string("onForegroundWindowInvalid(") + (f ? "1" : "0") + ")");
        };
        v.onUACRequest = [](RfbClient* c, bool f) { add(c, std::string("onUACRequest(") + (f ? "1" : "0") + ")"); };
        v.onServerCutText = [](RfbClient* c, const char* text, std::size_t n) {
            // The string is built from the given length, so the text need not end in a null
            // character.
            add(c, "onServerCutText(" + std::string(text, n) + ")");
        };
        v.onCursorPos = [](RfbClient* c, int x, int y) {
            add(c, "onCursorPos(" + std::to_string(x) + "," + std::to_string(y) + ")");
            return of(c).cursorPosAnswer;
        };
        v.onDrawLock = [](RfbClient* c, bool lock) { add(c, std::string("onDrawLock(") + (lock ? "1" : "0") + ")"); };
        v.clearCache = [](RfbClient* c) { add(c, "clearCache"); };
        v.takeEvictedEntries = [](RfbClient* c) {
            add(c, "takeEvictedEntries");
            return of(c).evictedUids;
        };
    }

    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        // The whole line must match, arguments included; the comparison adds 1 or 0.
        for (const auto& e : events) n += e == event;
        return n;
    }
};

// Initialises logging in a temporary working directory and reads back the
// messages written on the channel "Viewer".
class LogCapture {
public:
    // The working directory has already changed when the body runs, because members are
    // initialised first. That is why the log lands below temp.
    LogCapture() : cwd(temp.path()) { initLogging("RfbTest"); }

    std::vector<std::string> viewerLines() const {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[32];
        // The file name carries the day of the month in two digits, for example RfbTest.05.log on
        // the fifth.
        std::snprintf(name, sizeof name, "RfbTest.%02d.log", local.tm_mday);
        // If the file cannot be opened, the loop reads nothing and the result is empty.
        std::ifstream in(temp.path() / "Log" / name);
        std::vector<std::string> lines;
        const std::string marker = " - Viewer: ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            // Drops everything up to and including the marker, so the time and other leading
            // fields do not matter to a comparison.
            if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
        }
        return lines;
    }

    bool contains(const std::string& message) const {
        // The file is read anew on each call, and a line has to equal the message completely; part
        // of a line is not enough.
        for (const auto& line : viewerLines())
            if (line == message) return true;
        return false;
    }

private:
    // The order of these two members matters: the directory must exist before it is entered, and
    // on destruction cwd goes first, before temp.
    TempDir temp;
    ScopedWorkingDirectory cwd;
};

inline int connectToAgent(const TestAgent& agent) {
    std::uint32_t loopback = 0;
    if (!resolveHost("127.0.0.1", loopback)) return -1;
    return connectTcp(loopback, agent.port());
}

// A client past its handshake, talking to an agent connection that the test
// scripts on its own thread: the agent's bytes wait in the socket until the
// client reads them, and the client's answers wait until the agent reads.
struct ConnectedClient {
    TestAgent agent;
    RfbClientPtr client;
    ExtensionSettings extension;
    // Optional because the agent's side exists only after the client has connected, which happens
    // in the constructor body.
    std::optional<AgentConnection> server;

    explicit ConnectedClient(int width = 32, int height = 16, int sampleBits = 8, int pixelBytes = 4)
        : client(createClient(sampleBits, pixelBytes)) {
        extension.sampleBits = sampleBits;
        extension.pixelBytes = pixelBytes;
        // The client refers to this member, so a test can change settings through the extension
        // field at any time. The object must not be copied or moved.
        client->extension = &extension;
        // Connecting comes before accepting because both run on this thread: the system completes
        // the connection while it waits in the listen queue, whereas accepting first would block
        // for good.
        client->socket = connectToAgent(agent);
        server.emplace(agent.accept());
        // 0x7D sets bits 0 and 2 to 6, so the client may send those message types; 0x0F below does
        // the same for server types 0 to 3.
        client->clientMessageMask[0] = 0x7D;
        client->serverMessageMask[0] = 0x0F;
        client->width = width;
        client->height = height;
        // The area named in the automatic request after an update, here the whole screen. The size
        // must be set before the buffer is allocated from it.
        client->requestRect = {0, 0, width, height};
        allocateFrameBuffer(client.get());
    }

    AgentConnection& agentSide() { return *server; }
    RfbClient* operator->() { return client.get(); }
    RfbClient* get() { return client.get(); }

    std::uint32_t pixel32(int x, int y) const {
        std::uint32_t v;
        // Rows are allocatedWidth pixels long: in a 32 pixel wide buffer, (20,10) is at (10 * 32 +
        // 20) * 4 = 1360 bytes. This holds for 4-byte pixels, and the coordinates must lie inside
        // the buffer, as nothing is checked.
        std::memcpy(&v, client->pixels + (static_cast<std::size_t>(y) * client->allocatedWidth + x) * 4, 4);
        return v;
    }
};

// width * height 32-bit pixels, each value produced by f(x, y), host order.
template <typename F>
Bytes pixels32(int width, int height, F f) {
    Bytes out;
    // The cast comes first so that the product is computed in size_t and not in int.
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = f(x, y);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            // Appends the value as it lies in memory, matching pixel32, which copies four bytes
            // back the same way.
            out.insert(out.end(), p, p + 4);
        }
    return out;
}

}  // namespace rfbtest

// wholepath_bench: the whole path from the agent to the screen (decoding,
// back buffer, painting, the X server) under an X display, for opview and
// for TigerVNC's vncviewer on the same scene in the same run.
//
// The demo agent runs in this process in standard RFB mode with its
// full-screen scene: every update is the whole 1920x1080 screen with a new
// picture, served as soon as the viewer asks, so each viewer goes as fast as
// it can. For each viewer the benchmark counts
//   - updates decoded: the agent's updates sent in the measured window (the
//     agent answers a request at once; requests that arrive together get
//     one update);
//   - updates painted: the area the X server repainted inside the viewer's
//     picture (DAMAGE reports of every drawing request, clipped to it),
//     divided by the picture's area, whatever way a viewer splits its
//     drawing;
//   - CPU time of the viewer process, and of the X server, per painted update.
// With --lock runs it also runs wholepath_viewer (opview with a recorder of
// its drawing lock and of its paints) and reports how the session thread and
// the GUI thread share the lock.
//
// Run it through run-wholepath.sh, which provides the display.
#include "DrawingRecords.h"
#include "PanningPhoto.h"
#include "RepaintCounter.h"
#include "X11Desktop.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"
#include "tools/gateway/Gateway.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int remoteWidth = 1920;
constexpr int remoteHeight = 1080;
// The picture size of the 50 % runs, 960x540: runOnce resizes the window to it and then waits for
// the canvas to have exactly this size.
constexpr int halfWidth = remoteWidth / 2;
constexpr int halfHeight = remoteHeight / 2;

// Filled by parseOptions and constant afterwards. The defaults give three rounds over three
// encodings, 8 seconds measured in each run.
struct Options {
    double seconds = 8.0;
    int repeat = 3;
    std::vector<std::string> encodings{"raw", "zrle", "tight"};
    std::string peer = "vncviewer";  // empty: no peer runs
    std::string opview = OPVIEW_PATH;  // another build's, to compare before and after a change
    bool lockRuns = false;
    bool vnc = false;  // opview through the gateway and vncviewer against Xvnc, instead of the agent
};

// The order of the values matters for output: both result maps sort by client last, so opview's
// row comes before vncviewer's for the same encoding and zoom.
enum class Client { opview, peer, instrumented };

const char* clientName(Client c) {
    switch (c) {
    case Client::opview: return "opview";
    case Client::peer: return "vncviewer";
    case Client::instrumented: return "opview (recording)";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "?";
}

// One recorded run boiled down by lockFigures. Times are in milliseconds, while the records hold
// nanoseconds. The fields are plain doubles so that lockSpread can pick any of them through a
// member pointer.
struct LockFigures {
    double updates = 0;                // in the window
    double heldMsMedian = 0, heldMsMax = 0, longestHoldMs = 0;
    double releasesPerUpdate = 0;
    double handOversPerUpdate = 0;     // paints done inside an update, while the session thread waited
    double retakeWaitMsPerUpdate = 0;
    double takeWaitMsMedian = 0, takeWaitMsMax = 0;  // the GUI thread had the lock when the update began
    double invalidateCallsMin = 0, invalidateCallsMax = 0, areasPerCall = 0;
    double paintsPerSecond = 0, paintMsMedian = 0, paintMsMax = 0;
    double flushMsMedian = 0, flushMsMax = 0;
};

// The result of one run. A field that a kind of run does not measure stays 0: runVncOnce leaves
// the decoded rate and the X server's time alone, runOnce the gateway figures.
struct Measured {
    double gatewayMsPerPainted = 0;   // with --vnc: the gateway thread's CPU
    double gatewayForwardMsMean = 0;  // with --vnc: a chunk's time in the gateway
    double gatewayForwardMsMax = 0;
    double gatewayChunksAtOnce = 0;   // with --vnc: the share of chunks the viewer's socket took at once
    double decodedPerSecond = 0;
    double paintedPerSecond = 0;
    double viewerMsPerPainted = 0;
    double serverMsPerPainted = 0;
    // Set for recorded runs only; lockSpread skips the runs without it.
    std::optional<LockFigures> lock;
};

// ---- Processes -------------------------------------------------------------

// CPU seconds a process has used, all its threads together.
double cpuSeconds(pid_t pid) {
    // The counters are totals since the process started, so callers read them twice and subtract.
    // A process that is gone gives an empty text and so 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. Splitting is reliable only after the last closing one; the +2 steps over it and
    // the space, to field 3.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n)
        if (n == 14 || n == 15) ticks += std::stod(field);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make
    // 3.0 seconds, and nothing finer than 10 ms shows. Short measuring windows therefore give
    // coarse figures.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The X server of $DISPLAY, when it runs on this machine.
std::optional<pid_t> xServerPid() {
    // Finds the server by its command line in /proc. Only Xvfb is recognised; with another server
    // the result is empty and the X server's CPU time is reported as 0.
    const char* display = std::getenv("DISPLAY");
    if (!display) return std::nullopt;
    // The colon stays in: a DISPLAY of ":99" is looked for as the separate word ":99", so it does
    // not match a server on ":990".
    const std::string number = std::string(display).substr(std::string(display).find(':'));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc whose names are all digits are processes; the others are skipped, which
        // also keeps std::stoi below from meeting a name it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        // The arguments in cmdline each end with a NUL byte. Turned into spaces, they leave one
        // after the last argument too, so the display number is found even when it stands at the
        // end.
        std::replace(line.begin(), line.end(), '\0', ' ');
        // The program may have been started by its bare name or by a path, hence the two forms.
        if (line.rfind("Xvfb ", 0) == 0 || line.find("/Xvfb ") != std::string::npos)
            if (line.find(" " + number + " ") != std::string::npos) return pid_t(std::stoi(name));
    }
    return std::nullopt;
}

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once and gets a
// last chance after the final sleep; a slow condition can make the wait longer than the timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- Figures ---------------------------------------------------------------

double median(std::vector<double> v) {
    // Sorts its own copy, so the caller's order is kept. An even count takes the mean of the
    // middle two: 1, 2, 4, 9 gives 3. No values give 0.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Reduces the viewer's records to the figures of the measured window. The bounds come from this
// process and the records from the viewer; they compare directly because both use CLOCK_MONOTONIC.
LockFigures lockFigures(const std::vector<UpdateRecord>& allUpdates, const std::vector<PaintRecord>& allPaints,
                        std::int64_t from, std::int64_t to) {
    LockFigures f;
    std::vector<UpdateRecord> updates;
    // Keeps updates that lie wholly inside the window, which drops the warm-up and those cut by an
    // edge. An update that never reached onDrawEnd still has an end of 0 and is dropped as well.
    for (const UpdateRecord& u : allUpdates)
        if (u.begin >= from && u.end <= to && u.end > 0) updates.push_back(u);
    std::vector<double> held, paintMs, flushMs;
    std::size_t paints = 0, handOvers = 0;
    for (const PaintRecord& p : allPaints) {
        if (p.begin < from || p.end > to) continue;
        (p.flush ? flushMs : paintMs).push_back(double(p.end - p.begin) / 1e6);
        // Flush events give durations only. They must not count as canvas paints or as hand-overs.
        if (p.flush) continue;
        ++paints;
        // A paint that began and ended while an update held the lock took it
        // while the session thread had put it down to wait for the socket.
        const auto inside = std::find_if(updates.begin(), updates.end(),
                                         [&](const UpdateRecord& u) { return p.begin > u.begin && p.end < u.end; });
        // Adds 1 when an update encloses the paint and 0 otherwise, so a paint counts at most
        // once. Only updates kept above are searched.
        handOvers += inside != updates.end();
    }
    // Without updates all figures stay 0, those of the paints included. The return also protects
    // the divisions by n and the dereferenced maxima below, which need at least one element.
    if (updates.empty()) return f;
    double releases = 0, retake = 0, areas = 0, calls = 0;
    std::vector<double> takeWaits;
    // A start above any real count, replaced by the first update in the loop. It is set after the
    // check for no updates, so it cannot reach the table.
    f.invalidateCallsMin = 1e9;
    for (const UpdateRecord& u : updates) {
        // The sum of all holds of this update. The longest single hold is tracked apart, since an
        // update that puts the lock down between two holds of 3 and 5 ms has 8 ms held but blocks
        // painting for 5 at a stretch.
        held.push_back(double(u.held) / 1e6);
        f.longestHoldMs = std::max(f.longestHoldMs, double(u.longestHold) / 1e6);
        releases += u.releases;
        retake += double(u.retakeWait) / 1e6;
        takeWaits.push_back(double(u.takeWait) / 1e6);
        calls += u.invalidateCalls;
        areas += u.invalidatedAreas;
        f.invalidateCallsMin = std::min(f.invalidateCallsMin, double(u.invalidateCalls));
        f.invalidateCallsMax = std::max(f.invalidateCallsMax, double(u.invalidateCalls));
    }
    const double n = double(updates.size());
    f.updates = n;
    f.heldMsMedian = median(held);
    f.heldMsMax = *std::max_element(held.begin(), held.end());
    f.releasesPerUpdate = releases / n;
    // A mean, not a share: 3 such paints over 60 updates give 0.05, and several paints inside one
    // update can push it above 1.
    f.handOversPerUpdate = double(handOvers) / n;
    f.retakeWaitMsPerUpdate = retake / n;
    f.takeWaitMsMedian = median(takeWaits);
    f.takeWaitMsMax = *std::max_element(takeWaits.begin(), takeWaits.end());
    // Weighted by calls over the whole window: 10 areas in 4 invalidations give 2.5, however they
    // are spread over the updates.
    f.areasPerCall = calls > 0 ? areas / calls : 0;
    // Divides by the length of the window in seconds, not by the time between the first and the
    // last paint.
    f.paintsPerSecond = double(paints) / (double(to - from) / 1e9);
    f.paintMsMedian = median(paintMs);
    // There may be updates but no paint in the window, so these maxima need their own check for an
    // empty list.
    f.paintMsMax = paintMs.empty() ? 0 : *std::max_element(paintMs.begin(), paintMs.end());
    f.flushMsMedian = median(flushMs);
    f.flushMsMax = flushMs.empty() ? 0 : *std::max_element(flushMs.begin(), flushMs.end());
    return f;
}

// ---- One run ---------------------------------------------------------------

class RunFailed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The benchmark's lower-case names in the spelling passed to vncviewer. Raw is also the result for
// a name not listed here.
std::string peerEncodingName(const std::string& encoding) {
    if (encoding == "zrle") return "ZRLE";
    if (encoding == "tight") return "Tight";
    if (encoding == "hextile") return "Hextile";
    return "Raw";
}

// Connects the opview that listens on the controller to the agent at port
// and returns its window and canvas once the session is ready.
std::pair<std::uint64_t, std::uint64_t> connectOpview(X11Desktop& screen, ControlServer& controller, std::uint16_t port) {
    // The order is the protocol's: the viewer first calls in on the control channel, is then told
    // where to connect, and reports ready before its window is looked for. Each step has its own
    // timeout, so the failure message names the step that stalled.
    if (!controller.acceptViewer(10s)) throw RunFailed("opview did not connect to the control channel");
    controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), port));
    if (!controller.waitFor(IPCCode::readyForUpdate, 15s)) throw RunFailed("opview did not get ready");
    std::optional<std::uint64_t> window, canvas;
    // The condition stores what it finds, so once the wait succeeds the window holds a value and
    // can be dereferenced below.
    if (!waitUntil([&] { return (window = screen.findWindowContaining("HelmixViewer")).has_value(); }, 15s))
        throw RunFailed("no opview window");
    // The result of this wait is not needed: canvas itself tells whether a child window turned up,
    // and it is checked next.
    waitUntil(
        [&] {
            const auto children = screen.viewableChildren(*window);
            // The first viewable child is taken as the canvas.
            if (!children.empty()) canvas = children.front();
            return canvas.has_value();
        },
        10s);
    if (!canvas) throw RunFailed("no opview canvas");
    return {*window, *canvas};
}

// Waits until the canvas shows the picture at width x height.
X11Geometry waitForPicture(X11Desktop& screen, std::uint64_t canvas, int width, int height) {
    // Lives outside the condition so that the last size seen can go into the error message; 0x0
    // there means the geometry could not be read.
    std::optional<X11Geometry> picture;
    // Waits for the exact size. The painted rate divides by this picture's area, so measuring
    // while the window is still changing size would give a wrong rate.
    if (!waitUntil(
            [&] {
                picture = screen.geometry(canvas);
                return picture && picture->width == width && picture->height == height;
            },
            10s))
        throw RunFailed("the picture is " + std::to_string(picture ? picture->width : 0) + "x" +
                        std::to_string(picture ? picture->height : 0) + ", not " + std::to_string(width) + "x" +
                        std::to_string(height) + " (the X screen must hold the window: see run-wholepath.sh)");
    return *picture;
}

// Both viewers ask for the same: 32-bit full colour, compression level 6 and
// no JPEG (opview's rule for an agent of RFB 3.8; vncviewer is told so), so
// the agent sends both the same bytes, whichever encoding it is told to use.
Measured runOnce(X11Desktop& screen, RepaintCounter& repaints, const Options& options, Client client, const std::string& encoding, int zoom,
                 std::vector<std::string>& agentLines) {
    // One run goes through fixed stages: start the agent, start the viewer, wait for the right
    // picture, warm up, measure between two sets of counter readings, close the viewer, and only
    // then work out the figures. A stage that fails throws RunFailed, which main reports before
    // going on with the next run.
    demoagent::AgentOptions agentOptions;
    agentOptions.width = remoteWidth;
    agentOptions.height = remoteHeight;
    agentOptions.rfb = true;
    agentOptions.fullScreenScene = true;
    agentOptions.framesPerSecond = 10;  // spaces the pictures of the cycle in time; not a pace
    agentOptions.preferredEncoding = demoagent::rectEncodingNamed(encoding);
    // Not a RunFailed: a misspelt encoding would fail in each round, so this leaves main's loop
    // and ends the benchmark.
    if (!agentOptions.preferredEncoding) throw std::invalid_argument("unknown encoding " + encoding);
    // The log callback refers to this mutex, so it is declared before the agent and outlives it.
    std::mutex linesLock;
    agentOptions.log = [&](const std::string& line) {
        std::lock_guard lock(linesLock);
        agentLines.push_back(line);
    };
    demoagent::DemoAgent agent(agentOptions);
    agent.start();

    const std::filesystem::path records = std::filesystem::temp_directory_path() /
                                          ("wholepath-" + std::to_string(getpid()) + ".records");
    // The name holds only this process's id, so all runs share it. Removing the file first means a
    // viewer that writes nothing is noticed further down instead of the previous records being
    // read.
    std::filesystem::remove(records);
    // Declared after the agent, with the viewer after the controller: when an exception unwinds,
    // the viewer goes first, then its control channel, then the agent it talks to.
    std::unique_ptr<ControlServer> controller;
    std::unique_ptr<ViewerProcess> viewer;
    std::optional<std::uint64_t> window, canvas;
    if (client == Client::peer) {
        viewer = std::make_unique<ViewerProcess>(
            options.peer,
            std::vector<std::string>{"-AutoSelect=0", "-FullColor=1", "-PreferredEncoding=" + peerEncodingName(encoding),
                                     "-NoJPEG=1", "-CustomCompressLevel=1", "-CompressLevel=6", "-RemoteResize=0",
                                     "-Shared=1", "-AlertOnFatalError=0", "-ReconnectOnError=0", "-Log=*:stderr:0",
                                     "127.0.0.1::" + std::to_string(agent.port())});
        if (!waitUntil([&] { return (window = screen.findWindowContaining("TigerVNC")).has_value(); }, 15s))
            throw RunFailed("no vncviewer window");
        // The top-level window serves as the canvas here, so waitForPicture expects the window
        // itself to have the picture's size.
        canvas = window;
    } else {
        controller = std::make_unique<ControlServer>();
        // The variable is set just around the start of the recording viewer and removed right
        // after, so it does not stay in the environment for later runs.
        if (client == Client::instrumented) setenv("WHOLEPATH_RECORDS", records.c_str(), 1);
        viewer = std::make_unique<ViewerProcess>(
            client == Client::opview ? options.opview : WHOLEPATH_VIEWER_PATH,
            std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller->port()), "--color", "100",
                                     "--obf", "false", "--cache", "false", "--doubleenc", "false"});
        unsetenv("WHOLEPATH_RECORDS");
        std::tie(window, canvas) = connectOpview(screen, *controller, std::uint16_t(agent.port()));
        // Opview is zoomed by shrinking its window; the wait below confirms that the canvas
        // followed. The plan in main has no 50 % run for the peer.
        if (zoom == 50) screen.resize(*window, halfWidth, halfHeight);
    }
    const X11Geometry picture = zoom == 50 ? waitForPicture(screen, *canvas, halfWidth, halfHeight)
                                           : waitForPicture(screen, *canvas, remoteWidth, remoteHeight);
    screen.movePointer(0, 0);  // no cursor over the picture

    // Warm-up: the agent encodes its cycle at the first request, then the
    // viewer settles.
    const auto& stats = agent.stats();
    // More than two full cycles must have been served, so that the agent's first encoding of its
    // pictures lies before the window. The timeout is long because that encoding happens inside
    // it.
    if (!waitUntil([&] { return stats.updates > 2 * demoagent::fullScreenCycleLength; }, 60s))
        throw RunFailed("the viewer decodes no updates");
    std::this_thread::sleep_for(1500ms);

    const std::optional<pid_t> server = xServerPid();
    const std::uint64_t updates0 = stats.updates;
    // CPU times are read just before the window opens and just after it closes, so they cover
    // slightly more than the window, never less.
    const double viewerCpu0 = cpuSeconds(viewer->pid());
    const double serverCpu0 = server ? cpuSeconds(*server) : 0;
    // Taken from the recorder's clock rather than steady_clock's type, because lockFigures
    // compares these bounds with the times the viewer wrote.
    const std::int64_t from = monotonicNanoseconds();
    repaints.startCounting(picture);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    while (std::chrono::steady_clock::now() < end) {
        repaints.repaintedPixels();  // keeps the server's reports flowing
        std::this_thread::sleep_for(20ms);
    }
    // Collects the reports that came in since the last turn of the loop. The count runs on from
    // startCounting, so this is the total and not a remainder.
    const std::int64_t repainted = repaints.repaintedPixels();
    const std::int64_t to = monotonicNanoseconds();
    const double viewerCpu = cpuSeconds(viewer->pid()) - viewerCpu0;
    const double serverCpu = server ? cpuSeconds(*server) - serverCpu0 : 0;
    // The time that really passed. The loop ends only after a sleep, so it overruns the requested
    // seconds a little, and the rates must not be flattered by that.
    const double seconds = double(to - from) / 1e9;
    const double decoded = double(stats.updates - updates0);

    // Must come before the viewer is told to close, when its end would be expected. A viewer that
    // died early would give figures for a window it only partly filled.
    if (viewer->poll()) throw RunFailed("the viewer ended during the run");
    if (controller) {
        // Asks opview to leave by itself and gives it time to do so. The recording viewer writes
        // its file on the way out, so ending it at once would lose the records read below.
        controller->send(IPCRawMsg(IPCCode::close));
        viewer->wait(10s);
    }
    viewer.reset();  // ends vncviewer, or an opview that did not leave

    Measured m;
    // Area turned into whole pictures: at 960x540 one picture is 518,400 pixels, so 10,368,000
    // repainted pixels count as 20, whether they came as 20 large requests or as thousands of
    // strips. A pixel drawn twice counts twice.
    const double painted = double(repainted) / double(picture.area());
    m.decodedPerSecond = decoded / seconds;
    m.paintedPerSecond = painted / seconds;
    // CPU seconds become milliseconds per picture: 4 s over 800 painted updates is 5 ms. With
    // nothing painted the figure is 0 rather than a division by zero.
    m.viewerMsPerPainted = painted > 0 ? viewerCpu * 1000 / painted : 0;
    m.serverMsPerPainted = painted > 0 && server ? serverCpu * 1000 / painted : 0;
    if (client == Client::instrumented) {
        // Safe to read only now that the viewer has ended, since the records are written at its
        // exit.
        std::ifstream in(records);
        if (!in) throw RunFailed("wholepath_viewer wrote no records");
        std::vector<UpdateRecord> updateRecords;
        std::vector<PaintRecord> paintRecords;
        readRecords(in, updateRecords, paintRecords);
        m.lock = lockFigures(updateRecords, paintRecords, from, to);
        std::filesystem::remove(records);
    }
    return m;
}

// ---- Against Xvnc, through the gateway ---------------------------------------

// TigerVNC's Xvnc at the remote size on a free display, with a photograph
// panned over the whole screen every 10 ms during each run.
class XvncServer {
public:
    XvncServer() {
        // Tries display numbers from 60 upwards until one has no lock file; an X server keeps such
        // a file for its display while it runs.
        for (displayNumber = 60; std::filesystem::exists("/tmp/.X" + std::to_string(displayNumber) + "-lock");)
            ++displayNumber;
        // The usual VNC numbering, 5900 plus the display: display 60 listens on port 5960.
        port = static_cast<std::uint16_t>(5900 + displayNumber);
        process = std::make_unique<ViewerProcess>(
            "Xvnc", std::vector<std::string>{":" + std::to_string(displayNumber), "-geometry",
                                             std::to_string(remoteWidth) + "x" + std::to_string(remoteHeight), "-depth",
                                             "24", "-rfbport", std::to_string(port), "-localhost", "-SecurityTypes",
                                             "None", "-AlwaysShared", "-nolisten", "tcp", "-Log", "*:stderr:0"});
        // The server's local socket appearing is the sign that it has come up; the half second
        // after it is a margin before the first connection.
        if (!waitUntil([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(displayNumber)); }, 15s))
            throw std::runtime_error("Xvnc did not start");
        std::this_thread::sleep_for(500ms);
    }
    // The caller owns the scene, and destroying it stops the panning. The Xvnc thus shows a moving
    // picture only while a run holds one.
    std::unique_ptr<PanningPhoto> startScene() const {
        return std::make_unique<PanningPhoto>(":" + std::to_string(displayNumber), remoteWidth, remoteHeight, sceneStep);
    }
    static constexpr std::chrono::milliseconds sceneStep{10};
    int displayNumber = 0;
    std::uint16_t port = 0;
    std::unique_ptr<ViewerProcess> process;
};

// One viewer on the Xvnc while the scene pans: opview through an in-process
// gateway (whose thread's CPU is counted apart), or vncviewer straight.
Measured runVncOnce(X11Desktop& screen, RepaintCounter& repaints, const Options& options, const XvncServer& xvnc,
                    Client client, const std::string& encoding) {
    // Declared first and so destroyed last: the picture keeps moving until the viewer and the
    // gateway of this run are gone.
    const auto scene = xvnc.startScene();
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<ControlServer> controller;
    std::unique_ptr<ViewerProcess> viewer;
    std::optional<std::uint64_t> window, canvas;
    if (client == Client::peer) {
        viewer = std::make_unique<ViewerProcess>(
            options.peer,
            std::vector<std::string>{"-AutoSelect=0", "-FullColor=1", "-PreferredEncoding=" + peerEncodingName(encoding),
                                     "-NoJPEG=1", "-CustomCompressLevel=1", "-CompressLevel=6", "-RemoteResize=0",
                                     "-Shared=1", "-AlertOnFatalError=0", "-ReconnectOnError=0", "-Log=*:stderr:0",
                                     "127.0.0.1::" + std::to_string(xvnc.port)});
        if (!waitUntil([&] { return (window = screen.findWindowContaining("TigerVNC")).has_value(); }, 15s))
            throw RunFailed("no vncviewer window");
        canvas = window;
    } else {
        auto transport = std::make_unique<ServerTransport>("127.0.0.1", xvnc.port, 5000ms);
        // The opening exchange with the server runs on the transport while it is still owned here.
        // The gateway then takes over both the connection and the outcome of the exchange, so the
        // transport must not be used after the move.
        VncOpeningResult opened = runVncServerOpening(*transport, {});
        GatewayOptions gatewayOptions;
        bool jpeg = false;
        std::string error;
        // CopyRect goes along with the encoding under test: "zrle" becomes the list
        // "zrle,copyrect".
        gatewayOptions.encodings = *parseEncodingNames(encoding + ",copyrect", jpeg, error);
        gatewayOptions.keepJpeg = false;  // as vncviewer is told
        gateway = std::make_unique<Gateway>(std::move(transport), opened, gatewayOptions);
        controller = std::make_unique<ControlServer>();
        viewer = std::make_unique<ViewerProcess>(
            options.opview, std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller->port()),
                                                     "--color", "100"});
        // Opview is sent to the gateway's port; only the peer is given the Xvnc's own port.
        std::tie(window, canvas) = connectOpview(screen, *controller, gateway->port());
    }
    const X11Geometry picture = waitForPicture(screen, *canvas, remoteWidth, remoteHeight);
    screen.movePointer(0, 0);
    std::this_thread::sleep_for(1500ms);  // warm-up

    // A snapshot before the window, so that the gateway's work for the opening and the warm-up can
    // be subtracted. Without a gateway both snapshots are empty and are not used.
    const GatewayStatistics gateway0 = gateway ? gateway->statistics() : GatewayStatistics{};
    const double viewerCpu0 = cpuSeconds(viewer->pid());
    repaints.startCounting(picture);
    const auto from = std::chrono::steady_clock::now();
    const auto end = from + std::chrono::duration<double>(options.seconds);
    while (std::chrono::steady_clock::now() < end) {
        repaints.repaintedPixels();
        std::this_thread::sleep_for(20ms);
    }
    const std::int64_t repainted = repaints.repaintedPixels();
    // Read right after the last count of pixels, so that painting and time cover the same span.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double viewerCpu = cpuSeconds(viewer->pid()) - viewerCpu0;
    const GatewayStatistics gateway1 = gateway ? gateway->statistics() : GatewayStatistics{};
    if (viewer->poll()) throw RunFailed("the viewer ended during the run");
    if (controller) {
        controller->send(IPCRawMsg(IPCCode::close));
        viewer->wait(10s);
    }
    // The viewer goes before the gateway is closed, so it is not left running on a connection that
    // has been cut.
    viewer.reset();
    if (gateway) gateway->close();

    Measured m;
    const double painted = double(repainted) / double(picture.area());
    m.paintedPerSecond = painted / seconds;
    m.viewerMsPerPainted = painted > 0 ? viewerCpu * 1000 / painted : 0;
    if (gateway) {
        // Differences between the two snapshots, so only chunks of the measured window count. With
        // 950 of 1000 taken at once the share is 0.95, shown as 95 % in the progress line and as
        // 0.95 in the table.
        const double chunks = double(gateway1.chunksTakenAtOnce - gateway0.chunksTakenAtOnce);
        const double allChunks = double(gateway1.serverChunks - gateway0.serverChunks);
        m.gatewayChunksAtOnce = allChunks > 0 ? chunks / allChunks : 0;
        m.gatewayMsPerPainted = painted > 0 ? (gateway1.cpuSeconds - gateway0.cpuSeconds) * 1000 / painted : 0;
        // Divided by the chunks taken at once, not by all of them, as the table's heading says.
        m.gatewayForwardMsMean =
            chunks > 0 ? (gateway1.forwardSecondsTotal - gateway0.forwardSecondsTotal) * 1000 / chunks : 0;
        // Taken from the later snapshot alone: subtracting two maxima would not give the maximum
        // of the time between them.
        m.gatewayForwardMsMax = gateway1.forwardSecondsMax * 1000;
    }
    return m;
}

// ---- Output ----------------------------------------------------------------

std::string fixed(double v, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << v;
    return out.str();
}

// median [min–max] of one figure over the repeats
std::string spread(const std::vector<Measured>& runs, double Measured::*field, int decimals) {
    std::vector<double> v;
    for (const Measured& m : runs) v.push_back(m.*field);
    // Comes before the bounds are used, since an empty list has no smallest or largest element to
    // dereference.
    if (v.empty()) return "–";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // A single run has no spread, so the brackets are left out. Three runs of 10.0, 12.5 and 11.0
    // print as 11.0 [10.0–12.5].
    if (v.size() == 1) return fixed(v.front(), decimals);
    return fixed(median(v), decimals) + " [" + fixed(*lo, decimals) + "–" + fixed(*hi, decimals) + "]";
}

// Like spread, but for figures inside the optional lock part; runs without one are passed over
// instead of counting as 0.
std::string lockSpread(const std::vector<Measured>& runs, double LockFigures::*field, int decimals) {
    std::vector<double> v;
    for (const Measured& m : runs)
        if (m.lock) v.push_back((*m.lock).*field);
    if (v.empty()) return "–";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    if (v.size() == 1) return fixed(v.front(), decimals);
    return fixed(median(v), decimals) + " [" + fixed(*lo, decimals) + "–" + fixed(*hi, decimals) + "]";
}

std::string spreadWithGateway(const std::vector<Measured>& runs) {
    // Adds the two times within each run before taking the median, because medians do not add up.
    // Viewer times 4, 6, 5 with gateway times 3, 1, 1 give sums 7, 7, 6 and a median of 7, not 5 +
    // 1. The work is done on a copy, so the viewer's own column is unaffected.
    std::vector<Measured> sums = runs;
    for (Measured& m : sums) m.viewerMsPerPainted += m.gatewayMsPerPainted;
    return spread(sums, &Measured::viewerMsPerPainted, 2);
}

// opview through the gateway beside vncviewer straight to the same Xvnc.
int runVncComparison(X11Desktop& screen, RepaintCounter& repaints, const Options& options,
                     const std::filesystem::path& dir) {
    // One server is shared by all runs of the comparison; each run brings its own scene, gateway
    // and viewer.
    XvncServer xvnc;
    std::cout << "Xvnc on :" << xvnc.displayNumber << " at " << remoteWidth << "x" << remoteHeight
              << ", a photograph panned over the whole screen every " << XvncServer::sceneStep.count() << " ms" << std::endl;
    std::map<std::pair<std::string, Client>, std::vector<Measured>> results;
    // Rounds are the outer loop, so opview and vncviewer take turns on each encoding and a slow
    // spell of the machine does not fall on one of them alone.
    for (int round = 0; round < options.repeat; ++round)
        for (const std::string& e : options.encodings)
            for (Client c : {Client::opview, Client::peer}) {
                if (c == Client::peer && options.peer.empty()) continue;
                // Any exception counts as a failed run here, including one from connecting to the
                // server or starting the scene, and the comparison goes on. The table then rests
                // on the runs that succeeded.
                try {
                    const Measured m = runVncOnce(screen, repaints, options, xvnc, c, e);
                    results[{e, c}].push_back(m);
                    std::cout << e << " " << clientName(c) << ": painted " << fixed(m.paintedPerSecond, 1) << "/s, viewer "
                              << fixed(m.viewerMsPerPainted, 2) << " ms, gateway " << fixed(m.gatewayMsPerPainted, 3)
                              << " ms per painted update; a chunk in the gateway " << fixed(m.gatewayForwardMsMean, 4)
                              << " ms (longest " << fixed(m.gatewayForwardMsMax, 3) << ") for the "
                              << fixed(m.gatewayChunksAtOnce * 100, 0) << " % the viewer took at once" << std::endl;
                } catch (const std::exception& error) {
                    std::cout << e << " " << clientName(c) << ": failed: " << error.what() << std::endl;
                }
            }
    std::cout << "\n| encoding | viewer | full-screen updates painted/s | viewer CPU ms per painted update | viewer + "
                 "gateway CPU ms per painted update | gateway CPU ms per painted update | a chunk's time in the "
                 "gateway, ms (mean; longest), for the chunks the viewer took at once | share of such chunks "
                 "|\n|---|---|---|---|---|---|---|---|\n";
    // The map gives the rows in alphabetical order of encoding, not in the order of the option. A
    // combination whose runs all failed has no entry and so no row.
    for (const auto& [k, runs] : results) {
        // The peer talks to the Xvnc directly: its gateway columns get a dash, and its viewer time
        // is repeated as the sum.
        const bool throughGateway = k.second == Client::opview;
        std::cout << "| " << k.first << " | " << (throughGateway ? "opview + gateway" : clientName(k.second)) << " | "
                  << spread(runs, &Measured::paintedPerSecond, 1) << " | " << spread(runs, &Measured::viewerMsPerPainted, 2)
                  << " | " << (throughGateway ? spreadWithGateway(runs) : spread(runs, &Measured::viewerMsPerPainted, 2))
                  << " | " << (throughGateway ? spread(runs, &Measured::gatewayMsPerPainted, 3) : "–") << " | "
                  << (throughGateway ? spread(runs, &Measured::gatewayForwardMsMean, 4) + "; " +
                                           spread(runs, &Measured::gatewayForwardMsMax, 3)
                                     : "–")
                  << " | " << (throughGateway ? spread(runs, &Measured::gatewayChunksAtOnce, 2) : "–") << " |\n";
    }
    // The log folder is the working directory at this point; step out of it before deleting it.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves the loop's index past it, so the
        // value is not then read as an option itself. An option at the very end has nothing to
        // take and throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--seconds") {
            o.seconds = std::stod(value());
        } else if (a == "--repeat") {
            o.repeat = std::stoi(value());
        } else if (a == "--encodings") {
            // The list replaces the defaults instead of adding to them: "--encodings raw,hextile"
            // leaves two encodings. The names are not checked here but when a run uses them.
            o.encodings.clear();
            std::istringstream list(value());
            for (std::string e; std::getline(list, e, ',');) o.encodings.push_back(e);
        } else if (a == "--peer") {
            o.peer = value();
        } else if (a == "--opview") {
            o.opview = value();
        } else if (a == "--no-peer") {
            // An empty path is the mark for no peer, tested wherever runs are planned.
            o.peer.clear();
        } else if (a == "--lock") {
            o.lockRuns = true;
        } else if (a == "--vnc") {
            o.vnc = true;
        } else {
            throw std::invalid_argument("unknown option " + a +
                                        " (options: --seconds S --repeat N --encodings raw,zrle,tight --peer PATH "
                                        "--no-peer --opview PATH --lock --vnc)");
        }
    }
    // Zero or negative values would leave an empty window or no runs at all.
    if (o.seconds <= 0 || o.repeat < 1) throw std::invalid_argument("--seconds and --repeat must be positive");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parseOptions(argc, argv);
        // The control channel's socket logs; its lines and the viewers' logs
        // go to a folder of their own.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("wholepath-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // Done before logging is set up and before any viewer starts, so that files written to the
        // working directory land in the folder.
        std::filesystem::current_path(dir);
        initLogging("wholepath");
        X11Desktop screen;
        if (!screen.connected())
            throw std::runtime_error("cannot open the X display (run under xvfb-run, see run-wholepath.sh)");
        RepaintCounter repaints;
        std::cout << "X screen " << screen.width() << "x" << screen.height() << ", remote screen " << remoteWidth << "x"
                  << remoteHeight << ", " << options.seconds << " s measured per run, " << options.repeat
                  << " runs each; X server " << (xServerPid() ? "found" : "not found (its CPU is not reported)")
                  << std::endl;

        // A separate mode with its own loop, table and removal of the folder. The --lock option
        // has no effect in it, since recorded runs are planned further down.
        if (options.vnc) return runVncComparison(screen, repaints, options, dir);

        struct Key {
            std::string encoding;
            int zoom;
            Client client;
            // Orders the tables as well as the map: by encoding, then zoom, then client, so the 50
            // % rows of an encoding come before its 100 % rows.
            bool operator<(const Key& o) const {
                return std::tie(encoding, zoom, client) < std::tie(o.encoding, o.zoom, o.client);
            }
        };
        // The defaults plan three runs per encoding, 9 a round and 27 in all; --lock adds two per
        // encoding, for 15 a round and 45 in all.
        std::vector<Key> plan;
        for (const std::string& e : options.encodings) {
            plan.push_back({e, 100, Client::opview});
            if (!options.peer.empty()) plan.push_back({e, 100, Client::peer});
            plan.push_back({e, 50, Client::opview});
            // The recording viewer runs beside plain opview, not in place of it, so the main table
            // is free of the recorder's cost.
            if (options.lockRuns) {
                plan.push_back({e, 100, Client::instrumented});
                plan.push_back({e, 50, Client::instrumented});
            }
        }
        std::map<Key, std::vector<Measured>> results;
        // Repeats go round the whole plan, so that a disturbance of the
        // machine spreads over every configuration.
        for (int round = 0; round < options.repeat; ++round)
            for (const Key& k : plan) {
                // A new list for each run, so the line printed with a result comes from that run's
                // own agent.
                std::vector<std::string> agentLines;
                try {
                    const Measured m = runOnce(screen, repaints, options, k.client, k.encoding, k.zoom, agentLines);
                    results[k].push_back(m);
                    std::cout << k.encoding << " " << k.zoom << " % " << clientName(k.client) << ": decoded "
                              << fixed(m.decodedPerSecond, 1) << "/s, painted " << fixed(m.paintedPerSecond, 1)
                              << "/s, viewer " << fixed(m.viewerMsPerPainted, 2) << " ms, X server "
                              << fixed(m.serverMsPerPainted, 2) << " ms per painted update";
                    // Of all that the agent logged, only lines that begin with "serving" are
                    // shown.
                    for (const std::string& line : agentLines)
                        if (line.rfind("serving", 0) == 0) std::cout << " (agent: " << line << ")";
                    std::cout << std::endl;
                } catch (const RunFailed& e) {
                    // A failed run adds nothing to the results, and the plan goes on. Other
                    // exceptions pass this handler and end the program.
                    std::cout << k.encoding << " " << k.zoom << " % " << clientName(k.client) << ": failed: " << e.what()
                              << std::endl;
                }
            }

        std::cout << "\n| encoding | zoom | viewer | updates decoded/s | full-screen updates painted/s | viewer CPU ms "
                     "per painted update | X server CPU ms per painted update |\n|---|---|---|---|---|---|---|\n";
        for (const auto& [k, runs] : results) {
            // Recorded runs have a table of their own below.
            if (k.client == Client::instrumented) continue;
            std::cout << "| " << k.encoding << " | " << k.zoom << " % | " << clientName(k.client) << " | "
                      << spread(runs, &Measured::decodedPerSecond, 1) << " | " << spread(runs, &Measured::paintedPerSecond, 1)
                      << " | " << spread(runs, &Measured::viewerMsPerPainted, 2) << " | "
                      << spread(runs, &Measured::serverMsPerPainted, 2) << " |\n";
        }
        if (options.lockRuns) {
            std::cout << "\n| encoding | zoom | updates decoded/s | canvas paints/s | lock held per update, ms "
                         "(median; longest single hold) | lock put down for socket waits, per update (waiting to take it back, "
                         "ms per update) | paints "
                         "that took the lock inside an update, per update | session thread waiting for the lock at "
                         "the start of an update, ms (median; longest) | invalidations per update | areas per "
                         "invalidation | canvas paint, ms (median; longest) | repaint and flush, ms (median; "
                         "longest) |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
            for (const auto& [k, runs] : results) {
                if (k.client != Client::instrumented) continue;
                std::vector<double> minCalls, maxCalls;
                // Each run holds the range over its updates; the column shows the range over all
                // runs. Runs with 1 to 3 and 1 to 4 invalidations print as 1–4. No median is
                // taken, as single odd updates are what this column is to show.
                for (const Measured& m : runs)
                    if (m.lock) minCalls.push_back(m.lock->invalidateCallsMin), maxCalls.push_back(m.lock->invalidateCallsMax);
                const std::string calls =
                    minCalls.empty() ? "–"
                                     : fixed(*std::min_element(minCalls.begin(), minCalls.end()), 0) + "–" +
                                           fixed(*std::max_element(maxCalls.begin(), maxCalls.end()), 0);
                std::cout << "| " << k.encoding << " | " << k.zoom << " % | " << spread(runs, &Measured::decodedPerSecond, 1)
                          << " | " << lockSpread(runs, &LockFigures::paintsPerSecond, 1) << " | "
                          << lockSpread(runs, &LockFigures::heldMsMedian, 2) << "; "
                          << lockSpread(runs, &LockFigures::longestHoldMs, 1) << " | "
                          << lockSpread(runs, &LockFigures::releasesPerUpdate, 3) << " ("
                          << lockSpread(runs, &LockFigures::retakeWaitMsPerUpdate, 3) << ") | "
                          << lockSpread(runs, &LockFigures::handOversPerUpdate, 3) << " | "
                          << lockSpread(runs, &LockFigures::takeWaitMsMedian, 3) << "; "
                          << lockSpread(runs, &LockFigures::takeWaitMsMax, 1) << " | " << calls << " | "
                          << lockSpread(runs, &LockFigures::areasPerCall, 1) << " | "
                          << lockSpread(runs, &LockFigures::paintMsMedian, 2) << "; "
                          << lockSpread(runs, &LockFigures::paintMsMax, 1) << " | "
                          << lockSpread(runs, &LockFigures::flushMsMedian, 2) << "; "
                          << lockSpread(runs, &LockFigures::flushMsMax, 1) << " |\n";
            }
        }
        // The folder is left before it is deleted, as it is still the working directory.
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        // Reached by wrong options, a missing display or an unknown encoding. The folder is not
        // deleted on this way out, so logs already written there remain.
        std::cerr << "wholepath_bench: " << e.what() << std::endl;
        return 1;
    }
}

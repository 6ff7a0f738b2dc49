/*
 * Serves one viewer connection to the synthetic desktop. After the handshake for one of two
 * protocol forms, the loop reads all waiting messages, and the handlers mostly just note state:
 * the requested area, typed text, the encodings. The loop then decides when to answer. Normal
 * updates render the scene and send only what differs from clientView, a mirror of the viewer's
 * picture, so whatever appends pixels there must also change the mirror. Full-screen mode instead
 * sends a prepared cycle of encoded pictures and leaves the mirror alone.
 */
#include "tools/demoagent/DemoSession.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace demoagent {

namespace {

using testagent::AgentError;
using testagent::Bytes;

constexpr int tileSize = 32;
// Only the newest 32 characters are kept; older ones drop off the front.
constexpr std::size_t maxTyped = 32;

// Server-to-client private codes.
constexpr std::uint16_t privateStartRecording = 128;
constexpr std::uint16_t privateMonitors = 129;
constexpr std::uint16_t privateOsVersion = 130;
constexpr std::uint16_t privateCustomerYielded = 132;
constexpr std::uint16_t privateCustomerGrabbed = 133;
constexpr std::uint16_t privateCapabilities = 134;
// Client-to-server private codes.
constexpr std::uint16_t requestRecording = 2;
constexpr std::uint16_t requestYieldControl = 4;
constexpr std::uint16_t requestTakeControl = 5;
constexpr std::uint16_t reportEvictions = 7;

WirePixelFormat fromProtocol(const PixelFormat& f) {
    WirePixelFormat w;
    w.bitsPerPixel = f.bitsPerPixel;
    w.depth = f.depth;
    w.bigEndian = f.bigEndian != 0;
    w.trueColour = f.trueColour != 0;
    w.redMax = f.redMax;
    w.greenMax = f.greenMax;
    w.blueMax = f.blueMax;
    w.redShift = f.redShift;
    w.greenShift = f.greenShift;
    w.blueShift = f.blueShift;
    return w;
}

// Right and bottom edges are exclusive, so rectangles that merely touch give an empty result:
// {0,0,32,32} and {32,0,32,32} have x1 = x0 = 32. Callers can test the width alone, because an
// empty result is all zero.
SceneRect intersect(const SceneRect& a, const SceneRect& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The bounding box of both, which may include pixels that lie in neither. An empty rectangle is
// ignored, or its position would stretch the box.
SceneRect unite(const SceneRect& a, const SceneRect& b) {
    if (a.w <= 0 || a.h <= 0) return b;
    if (b.w <= 0 || b.h <= 0) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

bool contains(const SceneRect& outer, const SceneRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// Xor-and-multiply hash over whole pixels. The size goes into the start value, so a 16x16 and a
// 32x8 area with the same pixel sequence start differently. The position is left out on purpose of
// the key: the same image elsewhere on the screen hashes alike. The rectangle must lie inside the
// frame.
std::uint64_t contentHash(const Frame& f, const SceneRect& r) {
    std::uint64_t h = 14695981039346656037ull ^ (std::uint64_t(r.w) << 32 | std::uint64_t(r.h));
    for (int y = r.y; y < r.y + r.h; ++y) {
        const std::uint32_t* row = f.row(y) + r.x;
        for (int x = 0; x < r.w; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
}

// Local time as HH:MM:SS. localtime_r fills the local struct, so concurrent sessions do not share
// a static buffer.
std::string wallClock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A marker is a rectangle header followed by a single 32-bit value: the cache entry's uid for
// begin and replay, 0 for end.
void appendMarker(Bytes& out, const SceneRect& r, std::int32_t encoding, std::uint32_t value) {
    encoders::appendRectHeader(out, r.x, r.y, r.w, r.h, encoding);
    encoders::appendU32(out, value);
}

}  // namespace

// Joins dirty tiles into horizontal runs, then lets a run extend the rectangle directly above it
// if both have the same x and width. Each dirty tile is covered once and no clean tile is covered.
// With 32-pixel tiles, two dirty tiles side by side in two rows give one 64x64 rectangle; if the
// second row has only the first of them dirty, the result is 64x32 and 32x32. The flags are stored
// row by row, tilesWide to a row.
std::vector<SceneRect> mergeTiles(const std::vector<bool>& dirty, int tilesWide, int tilesHigh, int tile,
                                  const SceneRect& area) {
    std::vector<SceneRect> rects;
    // Indices rather than pointers, because push_back on rects may move its elements.
    std::vector<std::size_t> open, nextOpen;  // rectangles that reach the top of the current tile row
    for (int ty = 0; ty < tilesHigh; ++ty) {
        const int top = area.y + ty * tile;
        const int height = std::min(tile, area.y + area.h - top);
        nextOpen.clear();
        for (int tx = 0; tx < tilesWide;) {
            const auto isDirty = [&](int x) { return bool(dirty[std::size_t(ty) * std::size_t(tilesWide) + std::size_t(x)]); };
            if (!isDirty(tx)) {
                ++tx;
                continue;
            }
            int end = tx;
            while (end < tilesWide && isDirty(end)) ++end;
            // The last tile may stick out of the area, so the run is cut there: with an area 100
            // wide, tiles 2 and 3 give min(128, 100) - 64 = 36 pixels.
            const SceneRect run{area.x + tx * tile, top, std::min(end * tile, area.w) - tx * tile, height};
            const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
                return rects[i].x == run.x && rects[i].w == run.w;
            });
            if (above != open.end()) {
                rects[*above].h += run.h;
                nextOpen.push_back(*above);
            } else {
                nextOpen.push_back(rects.size());
                rects.push_back(run);
            }
            tx = end;
        }
        // A rectangle that no run extended in this row is dropped from the open list here, so it
        // cannot grow across a gap later.
        open.swap(nextOpen);
    }
    return rects;
}

// Frame numbers count from startTime, not from the moment of connecting, so sessions given the
// same start show the same point of the animation.
DemoSession::DemoSession(testagent::AgentConnection& c, const DemoDesktopScene& s, const AgentOptions& o, AgentStats& st,
                         const std::atomic<bool>& stopFlag, Clock::time_point startTime, ViewFreeze& viewFreeze)
    : connection(c), scene(s), options(o), stats(st), stop(stopFlag), start(startTime), freeze(viewFreeze),
      rfbMode(o.rfb) {}

void DemoSession::handshake() {
    testagent::HandshakeOptions h;
    h.tag = "KVX";
    h.major = 3;
    h.minor = 11;
    h.width = scene.width();
    h.height = scene.height();
    h.format = testagent::defaultServerFormat();
    h.name = options.name;
    const testagent::HandshakeResult result = connection.handshake(h);
    if (!result.completed) throw AgentError("handshake not completed");
    // The encoder must use the format just announced to the client until a SetPixelFormat message
    // replaces it.
    encoder.setPixelFormat(fromProtocol(h.format));
}

void DemoSession::handshakeRfb() {
    // RFC 6143: version, the security type list (None only), the result
    // from 3.8 on, ClientInit, ServerInit. Older clients get their forms.
    connection.sendVersion("RFB", 3, 8);
    const std::string version = connection.readClientVersion();
    int major = 0, minor = 0;
    // A version line has exactly 12 bytes, for example "RFB 003.008" and a newline. %3d reads the
    // zero-padded digits as decimal, so 008 becomes 8. The error text leaves out the twelfth byte,
    // the newline.
    if (version.size() != 12 || version.compare(0, 4, "RFB ") != 0 ||
        std::sscanf(version.c_str() + 4, "%3d.%3d", &major, &minor) != 2 || major != 3)
        throw AgentError("not an RFB 3.x client: " + version.substr(0, 11));
    // From 3.7 on the client picks from a list, here one entry long with type 1; before that the
    // server dictates the type.
    if (minor >= 7) {
        connection.send(testagent::WireBuilder().u8(1).u8(1));
        const std::uint8_t chosen = connection.readU8();
        if (chosen != 1) {
            // Only clients from 3.8 on expect a result and a reason; a 3.7 client gets neither
            // before the session ends.
            if (minor >= 8) {
                connection.sendSecurityResult(1);
                connection.sendReason("only security type None is offered");
            }
            throw AgentError("client chose security type " + std::to_string(chosen));
        }
        if (minor >= 8) connection.sendSecurityResult(0);
    } else {
        connection.sendSecurityType(1);
    }
    connection.readClientInit();
    const PixelFormat format = testagent::defaultServerFormat();
    connection.sendServerInit(scene.width(), scene.height(), format, options.name);
    encoder.setPixelFormat(fromProtocol(format));
}

void DemoSession::sendGreeting() {
    // The customer's side announces itself: capabilities (handshaking,
    // record from the beginning, Unicode keyboard and clipboard), its
    // operating system, and its monitors.
    const auto& c = options.capabilities;
    connection.sendPrivate(privateCapabilities, 0, {c[0], c[1], c[2], c[3]});
    connection.sendPrivate(privateOsVersion, 0, {1, 10, 0, 1});
    connection.sendPrivate(privateMonitors, 2);
}

// A timeout of 0 only tests. A signal that interrupts poll counts as "nothing to read", so the
// caller simply goes round its loop again. A hang-up also makes poll return a positive number,
// which leaves it to the next read to meet the closed connection.
bool DemoSession::readable(int timeoutMs) const {
    pollfd p{connection.nativeSocket(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) throw AgentError("poll failed");
    return ready > 0;
}

// Rounds down: at 10 frames per second, 0.25 s is frame 2. The number follows the clock and not
// the updates sent, so a slow viewer skips frames instead of falling behind.
long DemoSession::frameIndex(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - start).count();
    return long(std::floor(seconds * options.framesPerSecond));
}

void DemoSession::run() {
    if (rfbMode)
        handshakeRfb();
    else {
        handshake();
        sendGreeting();
    }
    // Diffs and copies index this mirror with scene coordinates, so it needs the scene's size
    // before the first update.
    clientView.resize(scene.width(), scene.height());
    while (!stop.load()) {
        // The upper limit on a wait, so that the stop flag, the clipboard and the freeze are
        // looked at regularly even when the viewer is silent.
        int timeoutMs = 100;
        if (requested && !fullRequested && !typedChanged) {
            // Wait for the next frame before answering an incremental request.
            const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>((lastSentFrame + 1) / options.framesPerSecond));
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The cast to milliseconds cuts off the fraction: with 12.7 ms left, waiting 12 would
            // wake too early, 13 does not. The lower bound matters when the frame is already due,
            // since poll takes a negative timeout as "wait forever".
            timeoutMs = int(std::clamp<long long>(wait + 1, 0, 100));
        }
        if (readable(timeoutMs)) {
            // Reads everything that is waiting before answering, so that queued requests merge
            // into one update and new encodings apply to it.
            do handle(connection.readClientMessage());
            while (readable(0));
        }
        if (stop.load()) break;
        if (options.clipboard) {
            if (auto text = options.clipboard->takeNewer(clipboardSeen)) connection.sendServerCutText(*text);
        }
        // While frozen, messages are still read but no picture goes out. A request stays pending
        // and can be answered once the freeze ends.
        if (freeze.isFrozen()) {
            if (!viewPublished) {
                // The cycle path does not keep clientView up to date, so the picture sent last is
                // rendered again from its index before it is published.
                if (options.fullScreenScene && cyclePictureShown >= 0) renderCyclePicture(cyclePictureShown, clientView);
                freeze.publish(clientView);
            }
            viewPublished = true;
            continue;
        }
        // Here the frame clock plays no part: each pending request is answered at once with the
        // next picture, so the viewer sets the pace.
        if (options.fullScreenScene) {
            if (requested) sendCyclePicture();
            continue;
        }
        // An incremental request waits until the frame number changes; a full request or new typed
        // text is answered within the same frame.
        const long frameNow = frameIndex(Clock::now());
        if (requested && (fullRequested || typedChanged || frameNow != lastSentFrame)) sendUpdate(frameNow);
    }
}

// Turns one client message into session state. Picture data is never sent from here; run() does
// that after all waiting messages are handled. The input callback gets key and clipboard messages,
// both key presses and releases, before they are processed.
void DemoSession::handle(const testagent::ClientMessage& m) {
    if ((m.type == testagent::clientKeyEvent || m.type == testagent::clientCutText) && options.onInput)
        options.onInput(m);
    switch (m.type) {
    case testagent::clientSetPixelFormat: {
        const WirePixelFormat f = fromProtocol(m.format);
        if (const auto why = unsupportedPixelFormat(f)) throw AgentError("unsupported pixel format: " + *why);
        encoder.setPixelFormat(f);
        clientViewValid = false;  // the viewer reallocates its framebuffer
        cursorSent = false;       // the cursor's pixels are in the old format
        // The prepared pictures and the cached spinner images were encoded in the old pixel
        // format, so both must be made anew.
        cycle.clear();
        forgetCache();
        break;
    }
    case testagent::clientSetEncodings: {
        EncodingChoice choice = chooseEncodings(m.encodings, options.preferredEncoding);
        // Cache markers are kept out of plain RFB sessions even if the client lists them.
        if (rfbMode) choice.cacheMarkers = false;
        const EncodingChoice& before = encoder.encodings();
        const bool changed = choice.encoding != before.encoding || choice.compressLevel != before.compressLevel ||
                             choice.qualityLevel != before.qualityLevel;
        if ((changed || !encodingsSeen) && options.log)
            options.log("serving encoding " + encodingName(choice.encoding) + " (compression level " +
                        std::to_string(choice.compressLevel) + ", JPEG quality level " +
                        (choice.qualityLevel < 0 ? std::string("none") : std::to_string(choice.qualityLevel)) + ")" +
                        (choice.cacheMarkers ? " with cache markers" : ""));
        encodingsSeen = true;
        if (changed) cycle.clear();  // encoded for other settings
        // This comparison has to come before setEncodings, which replaces the old choice. A viewer
        // that newly asks for the cursor gets the shape again.
        if (choice.richCursor && !encoder.encodings().richCursor) cursorSent = false;
        encoder.setEncodings(choice);
        if (cacheActive && !choice.cacheMarkers) forgetCache();
        cacheActive = choice.cacheMarkers;
        break;
    }
    case testagent::clientUpdateRequest: {
        // The request is clipped to the screen; one that lies wholly outside is ignored.
        const SceneRect asked = intersect({m.x, m.y, m.w, m.h}, {0, 0, scene.width(), scene.height()});
        if (asked.w <= 0) break;
        // Requests that arrive before an answer are merged into their bounding box: {0,0,100,100}
        // and {200,0,100,100} become {0,0,300,100}.
        requestArea = requested ? unite(requestArea, asked) : asked;
        requested = true;
        // A later incremental request does not take this back; only a sent update clears it.
        if (!m.incremental) fullRequested = true;
        break;
    }
    case testagent::clientKeyEvent:
        if (!m.down) break;
        // Printable ASCII is appended and 0xFF08 removes the last character. Other keys leave the
        // text alone, and releases were skipped above so that a keystroke counts once.
        if (m.keysym >= 0x20 && m.keysym <= 0x7E) {
            typed.push_back(char(m.keysym));
            if (typed.size() > maxTyped) typed.erase(0, typed.size() - maxTyped);
            typedChanged = true;
        } else if (m.keysym == 0xFF08 && !typed.empty()) {
            typed.pop_back();
            typedChanged = true;
        }
        break;
    case testagent::clientPointerEvent:
    case testagent::clientCutText: break;
    case testagent::clientLegacyRecord:
        if (!rfbMode) startRecording();
        break;
    case testagent::clientPrivate:
        if (!rfbMode) handlePrivate(m);
        break;
    default: break;
    }
}

void DemoSession::handlePrivate(const testagent::ClientMessage& m) {
    switch (m.code) {
    case requestRecording: startRecording(); break;
    // The customer's side confirms the hand-over: when the operator yields,
    // the customer has taken control (133); when the operator takes control
    // back, the customer has yielded it (132).
    case requestYieldControl:
        ++stats.controlAnswers;
        connection.sendPrivate(privateCustomerGrabbed, 0);
        break;
    case requestTakeControl:
        ++stats.controlAnswers;
        connection.sendPrivate(privateCustomerYielded, 0);
        break;
    case reportEvictions:
        if (m.payload.empty() || m.payload.size() % 4 != 0) {
            // An empty report follows a cleared cache; a malformed one
            // leaves us unsure, and forgetting everything is always safe.
            forgetCache();
            break;
        }
        for (std::size_t i = 0; i < m.payload.size(); i += 4) {
            // Each uid is four bytes, lowest first: 05 01 00 00 is 261. The casts come before the
            // shifts because a byte would otherwise be promoted to signed int, which a shift by 24
            // can overflow.
            forgetUid(std::uint32_t(m.payload[i]) | std::uint32_t(m.payload[i + 1]) << 8 |
                      std::uint32_t(m.payload[i + 2]) << 16 | std::uint32_t(m.payload[i + 3]) << 24);
            ++stats.evictedUids;
        }
        break;
    default: break;  // task manager, monitor switch, keep-alive: nothing to show
    }
}

void DemoSession::startRecording() {
    // Both sides restart their zlib streams at this point of the stream,
    // and the viewer empties its cache.
    ++stats.recordStarts;
    connection.sendPrivate(privateStartRecording, 0);
    // Only after the message above has been sent, since that message marks the point from which
    // the new streams apply.
    encoder.restartStreams();
    forgetCache();
}

// Both maps describe the same entries and must be emptied together. nextUid keeps counting, so new
// entries do not start again at old numbers.
void DemoSession::forgetCache() {
    cacheByContent.clear();
    contentByUid.clear();
}

// An unknown uid is ignored, such as one reported after the cache was already forgotten.
void DemoSession::forgetUid(std::uint32_t uid) {
    const auto it = contentByUid.find(uid);
    if (it == contentByUid.end()) return;
    // The content key is read from the iterator, so this must happen before the iterator is
    // erased.
    cacheByContent.erase(it->second);
    contentByUid.erase(it);
}

// Compares row by row because a rectangle's rows are not adjacent in memory. The rectangle must
// lie inside both frames.
bool DemoSession::viewMatches(const SceneRect& r) const {
    for (int y = r.y; y < r.y + r.h; ++y)
        if (std::memcmp(frame.row(y) + r.x, clientView.row(y) + r.x, std::size_t(r.w) * sizeof(std::uint32_t)) != 0)
            return false;
    return true;
}

// Call this once the rectangle has been encoded: from then on the diff takes these pixels as known
// to the viewer.
void DemoSession::copyToView(const SceneRect& r) {
    for (int y = r.y; y < r.y + r.h; ++y)
        std::memcpy(clientView.row(y) + r.x, frame.row(y) + r.x, std::size_t(r.w) * sizeof(std::uint32_t));
}

// The tile grid starts at the area's corner, not the screen's, and is rounded up: an area 100 wide
// has (100 + 31) / 32 = 4 tiles, the last only 4 pixels wide after clipping. One differing pixel
// makes its whole tile dirty.
std::vector<SceneRect> DemoSession::dirtyRects(const SceneRect& area) const {
    const int tilesWide = (area.w + tileSize - 1) / tileSize;
    const int tilesHigh = (area.h + tileSize - 1) / tileSize;
    std::vector<bool> dirty(std::size_t(tilesWide) * std::size_t(tilesHigh));
    for (int ty = 0; ty < tilesHigh; ++ty)
        for (int tx = 0; tx < tilesWide; ++tx) {
            const SceneRect tile = intersect({area.x + tx * tileSize, area.y + ty * tileSize, tileSize, tileSize}, area);
            dirty[std::size_t(ty) * std::size_t(tilesWide) + std::size_t(tx)] = !viewMatches(tile);
        }
    return mergeTiles(dirty, tilesWide, tilesHigh, tileSize, area);
}

int DemoSession::sendMoves(const std::vector<SceneRect>& windows, Bytes& out) {
    // Each window that moved is copied from where the viewer shows it; the
    // diff that follows repairs whatever the copies got wrong (overlaps,
    // uncovered background).
    int count = 0;
    const SceneRect screen{0, 0, scene.width(), scene.height()};
    // Windows are paired by position in the list, so windowRects must keep the same order from
    // frame to frame.
    for (std::size_t i = 0; i < windows.size() && i < lastWindows.size(); ++i) {
        const SceneRect& from = lastWindows[i];
        const SceneRect& to = windows[i];
        // A copy cannot change the size, so a resized window is left to the diff.
        if (from == to || from.w != to.w || from.h != to.h) continue;
        // The copies below do not clip, so both places must lie wholly on the screen.
        if (!contains(screen, from) || !contains(screen, to)) continue;
        encoders::appendRectHeader(out, to.x, to.y, to.w, to.h, encodingCopyRect);
        encoders::appendU16(out, std::uint32_t(from.x));
        encoders::appendU16(out, std::uint32_t(from.y));
        // Old and new place usually overlap when a window moves a few pixels; without this buffer,
        // rows would be overwritten before they are read.
        std::vector<std::uint32_t> moved(std::size_t(from.w) * std::size_t(from.h));
        for (int y = 0; y < from.h; ++y)
            std::memcpy(&moved[std::size_t(y) * std::size_t(from.w)], clientView.row(from.y + y) + from.x,
                        std::size_t(from.w) * sizeof(std::uint32_t));
        // The mirror changes after each copy, as the viewer's picture does, so the next window's
        // copy starts from the result of this one.
        for (int y = 0; y < to.h; ++y)
            std::memcpy(clientView.row(to.y + y) + to.x, &moved[std::size_t(y) * std::size_t(to.w)],
                        std::size_t(to.w) * sizeof(std::uint32_t));
        ++count;
        ++stats.copyRects;
    }
    return count;
}

int DemoSession::sendSpinner(double seconds, Bytes& out) {
    // The spinner's few images repeat: the first time each is recorded in
    // the viewer's cache, afterwards it is replayed, wherever the window is.
    const SceneRect s = scene.spinnerRect(seconds);
    // A spinner only partly inside the requested area is left to the tile diff, and one the viewer
    // already shows costs nothing.
    if (!contains(requestArea, s) || viewMatches(s)) return 0;
    const std::uint64_t key = contentHash(frame, s);
    int cost = 0;
    if (const auto it = cacheByContent.find(key); it != cacheByContent.end()) {
        appendMarker(out, s, encodingCacheReplay, it->second.uid);
        // A replay costs the rectangle count its rectangles, or one when the
        // first of them is Tight (the viewer then counts the whole entry once).
        cost = it->second.firstIsTight ? 1 : it->second.rectangles;
        ++stats.cacheReplays;
    } else {
        CacheEntry entry;
        entry.uid = nextUid++;
        appendMarker(out, s, encodingCacheBegin, entry.uid);
        const UpdateEncoder::Encoded encoded = encoder.encode(frame, s, out, true);
        appendMarker(out, s, encodingCacheEnd, 0);
        entry.rectangles = encoded.rectangles;
        entry.firstIsTight = encoded.firstIsTight;
        // The two maps are filled together: content to uid finds a replay, uid to content lets an
        // eviction report find the entry to drop.
        cacheByContent[key] = entry;
        contentByUid[entry.uid] = key;
        // The begin and end markers are not added to the rectangle count.
        cost = encoded.rectangles;
        ++stats.cacheEntries;
    }
    // Keeps the tile diff that follows from sending the spinner's pixels a second time.
    copyToView(s);
    return cost;
}

// Returns how many rectangles the caller must add to its count. The shape goes out once and again
// only after handle() has cleared cursorSent.
int DemoSession::appendCursor(Bytes& out) {
    if (!encoder.encodings().richCursor || cursorSent) return 0;
    encoder.encodeCursor(demoCursor(), out);
    cursorSent = true;
    return 1;
}

void DemoSession::renderCyclePicture(int index, Frame& out) const {
    // The fixed clock and empty text make the picture depend on its index alone, so it can be
    // rendered again later with the same result.
    scene.render(double(index) / options.framesPerSecond, SceneInputs{"12:00:00", ""}, out);
    // The two lowest bits of every channel count the pictures 1, 2, 3, 1, ...
    // (the last and the first differ too), so that every pixel changes from
    // one picture to the next while the desktop keeps its look and its
    // runs of equal pixels.
    const std::uint32_t mark = 0x010101u * std::uint32_t(index % 3 + 1);
    // A channel of 0xFF becomes 0xFD in picture 0, 0xFE in picture 1 and 0xFF in picture 2. For
    // the last picture to differ from the first, the cycle length must not leave remainder 1 when
    // divided by 3.
    for (std::uint32_t& p : out.pixels) p = (p & ~0x030303u) | mark;
}

// Encodes the cycle: pictures 0 to n-1, then picture 0 once more. Each
// encodes independently of what came before (UpdateEncoder), except that
// the first may carry the opening of the zlib stream: it is sent only once,
// and its second encoding stands in for it on every later round.
void DemoSession::prepareCycle() {
    encoder.setIndependentFrames(true);
    const SceneRect screen{0, 0, scene.width(), scene.height()};
    cycle.clear();
    // The bound is inclusive, which gives one entry more than there are pictures; the modulo makes
    // the extra one picture 0.
    for (int i = 0; i <= fullScreenCycleLength; ++i) {
        renderCyclePicture(i % fullScreenCycleLength, frame);
        EncodedUpdate update;
        update.rectangles = encoder.encode(frame, screen, update.body).rectangles;
        cycle.push_back(std::move(update));
    }
    cycleNext = 0;
}

void DemoSession::sendCyclePicture() {
    // Prepared on first use, and again after a change of pixel format or encoding settings has
    // emptied it.
    if (cycle.empty()) prepareCycle();
    const EncodedUpdate& update = cycle[cycleNext];
    Bytes cursor;
    const int count = update.rectangles + appendCursor(cursor);
    if (count > 0xFFFF) throw AgentError("update with too many rectangles");
    Bytes header;
    encoders::appendU8(header, 0);
    encoders::appendU8(header, 0);
    encoders::appendU16(header, std::uint32_t(count));
    // The cursor goes into the header buffer, so the prepared body can be sent unchanged on every
    // round.
    header.insert(header.end(), cursor.begin(), cursor.end());
    connection.send(header);
    connection.send(update.body);

    ++stats.updates;
    stats.rectangles += std::uint64_t(count);
    stats.bytes += header.size() + update.body.size();
    // The extra last entry shows picture 0, and the modulo maps it back to that index.
    cyclePictureShown = int(cycleNext % fullScreenCycleLength);
    // After the last entry comes entry 1, not 0: the last one already showed picture 0. For a
    // length of 3 the order is 0, 1, 2, 3, 1, 2, 3.
    cycleNext = cycleNext + 1 < cycle.size() ? cycleNext + 1 : 1;
    requested = fullRequested = false;
}

void DemoSession::sendUpdate(long frameNumber) {
    // The time comes from the frame number and not from the clock, so the windows and the spinner
    // are drawn for exactly that frame.
    const double seconds = double(frameNumber) / options.framesPerSecond;
    scene.render(seconds, SceneInputs{wallClock(), typed}, frame);
    const std::vector<SceneRect> windows = scene.windowRects(seconds);
    const SceneRect screen{0, 0, scene.width(), scene.height()};

    Bytes body;
    int count = appendCursor(body);
    const bool full = fullRequested || !clientViewValid;
    if (full) {
        const UpdateEncoder::Encoded e = encoder.encode(frame, requestArea, body);
        count += e.rectangles;
        copyToView(requestArea);
        // The mirror counts as valid only after the whole screen was sent. Until then each update
        // is a full one, because a diff would compare against pixels the viewer never got.
        clientViewValid = clientViewValid || requestArea == screen;
    } else {
        // The order matters: moves, then the spinner, then the diff. The first two update the
        // mirror, so the diff sends only what they left wrong. Copies need a request for the whole
        // screen, since they may write anywhere on it.
        if (encoder.encodings().copyRect && requestArea == screen) count += sendMoves(windows, body);
        if (cacheActive) count += sendSpinner(seconds, body);
        for (const SceneRect& r : dirtyRects(requestArea)) {
            count += encoder.encode(frame, r, body).rectangles;
            copyToView(r);
        }
    }
    // The count field in the message has 16 bits.
    if (count > 0xFFFF) throw AgentError("update with too many rectangles");
    if (count == 0 && !full) {
        // Nothing changed: keep the request for the next frame.
        lastSentFrame = frameNumber;
        typedChanged = false;
        return;
    }

    Bytes message;
    message.reserve(body.size() + 4);
    // Message type and padding byte, both 0, ahead of the rectangle count.
    encoders::appendU8(message, 0);
    encoders::appendU8(message, 0);
    encoders::appendU16(message, std::uint32_t(count));
    message.insert(message.end(), body.begin(), body.end());
    connection.send(message);

    ++stats.updates;
    stats.rectangles += std::uint64_t(count);
    stats.bytes += message.size();
    lastWindows = windows;
    lastSentFrame = frameNumber;
    requested = fullRequested = typedChanged = false;
}

}  // namespace demoagent

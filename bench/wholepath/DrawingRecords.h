#pragma once

// What the instrumented viewer records about each update and each paint, in
// CLOCK_MONOTONIC nanoseconds (the same clock in every process of the
// machine), and the text file it writes them to at exit.
#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

struct UpdateRecord {
    std::int64_t begin = 0, end = 0;  // the lock taken in onDrawBegin, put down in onDrawEnd
    std::int64_t takeWait = 0;        // waiting for the lock in onDrawBegin (the GUI thread had it)
    std::int64_t held = 0;            // the session thread holding the drawing lock
    std::int64_t longestHold = 0;
    std::int64_t retakeWait = 0;      // waiting to take the lock back after a socket wait
    int releases = 0;                 // lock released around a socket wait
    int regions = 0;                  // regions the update reported
    int invalidateCalls = 0;          // invalidations the viewer issued during the update
    int invalidatedAreas = 0;
};

struct PaintRecord {
    std::int64_t begin = 0, end = 0;
    bool flush = false;  // the window's repaint-and-flush event, not the canvas's paint
};

inline std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void writeRecords(std::ostream& out, const std::vector<UpdateRecord>& updates,
                         const std::vector<PaintRecord>& paints) {
    for (const UpdateRecord& u : updates)
        out << "U " << u.begin << ' ' << u.end << ' ' << u.takeWait << ' ' << u.held << ' ' << u.longestHold << ' ' << u.retakeWait << ' '
            << u.releases << ' ' << u.regions << ' ' << u.invalidateCalls << ' ' << u.invalidatedAreas << '\n';
    for (const PaintRecord& p : paints) out << (p.flush ? "F " : "P ") << p.begin << ' ' << p.end << '\n';
}

inline void readRecords(std::istream& in, std::vector<UpdateRecord>& updates, std::vector<PaintRecord>& paints) {
    std::string kind;
    while (in >> kind) {
        if (kind == "U") {
            UpdateRecord u;
            in >> u.begin >> u.end >> u.takeWait >> u.held >> u.longestHold >> u.retakeWait >> u.releases >> u.regions >>
                u.invalidateCalls >> u.invalidatedAreas;
            updates.push_back(u);
        } else {
            PaintRecord p;
            p.flush = kind == "F";
            in >> p.begin >> p.end;
            paints.push_back(p);
        }
    }
}

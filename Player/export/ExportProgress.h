#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// The progress line of an export: how much of the recording is done, how
// much faster than real time it goes, and the time left, e.g.
//   "Exporting:  42 %  12.3x  0:35 left"
// On a terminal the line is rewritten in place ('\r'), at most four times a
// second; elsewhere (a log file, a pipe) a line is written at each further
// tenth. finish() ends with a line of its own.
class ExportProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // total is the length of recording to export.
    ExportProgress(std::ostream& out, bool terminal, std::chrono::milliseconds total,
                   Clock clock = [] { return std::chrono::steady_clock::now(); });

    // done: how much of the recording is exported so far.
    void update(std::chrono::milliseconds done);
    // The export is complete: the last line, with the time it took and its
    // speed.
    void finish();
    // The export stops early: on a terminal, ends the line in progress so
    // that a message can follow.
    void abandon();

    // Whether a descriptor is a terminal (for stderr: STDERR_FILENO).
    static bool isTerminal(int fd);

private:
    std::string line(std::chrono::milliseconds done, std::chrono::steady_clock::duration elapsed) const;
    void show(const std::string& text);

    std::ostream& out;
    const bool terminal;
    const std::chrono::milliseconds total;
    const Clock clock;
    const std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastShown;
    bool shownOnce = false;
    int tenthsShown = 0;  // elsewhere than a terminal
    std::size_t shownLength = 0;  // on a terminal: what the next line must cover
};

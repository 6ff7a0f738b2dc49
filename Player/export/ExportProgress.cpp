/*
 * Turns the amount exported so far into progress text on a stream. update() limits the amount to
 * the recording's length and decides whether a line is due, by time on a terminal and by tenths
 * elsewhere; line() words it and show() writes it over the previous one. What was shown last is
 * kept between calls, so they must not overlap.
 */
#include "Player/export/ExportProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

using std::chrono::milliseconds;

// Below this much time the speed is mostly noise.
constexpr auto kFirstEstimate = milliseconds(500);
// The most often a terminal line is rewritten.
constexpr auto kTerminalInterval = milliseconds(250);

// "0:07", "12:34", "1:02:03".
std::string clockTime(milliseconds time) {
    // Part seconds are dropped, not rounded: 3723900 ms gives 3723 and so "1:02:03".
    const long long total = time.count() / 1000;
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::string speedText(double speed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fx", speed);
    return text;
}

}  // namespace

// `started` is read from `clock`, which works because `clock` is declared, and so initialised,
// before it. A negative length counts as 0.
ExportProgress::ExportProgress(std::ostream& stream, bool onTerminal, milliseconds length, Clock now)
    : out(stream), terminal(onTerminal), total(std::max(length, milliseconds(0))), clock(std::move(now)),
      started(clock()) {}

bool ExportProgress::isTerminal(int fd) { return isatty(fd) == 1; }

std::string ExportProgress::line(milliseconds done, std::chrono::steady_clock::duration elapsed) const {
    // An empty recording counts as complete, which also avoids dividing by 0.
    const int percent = total.count() > 0 ? static_cast<int>(done.count() * 100 / total.count()) : 100;
    char head[32];
    std::snprintf(head, sizeof head, "Exporting: %3d %%  ", percent);
    // With nothing done the speed would be 0, and the time left is divided by it.
    if (elapsed < kFirstEstimate || done.count() == 0) return head + std::string("--x  --:-- left");
    // 60000 ms done in 5000 ms is 12.0x; of 90000 ms, the remaining 30000 then take 2500 ms, shown
    // as 0:02.
    const double speed = double(done.count()) / double(std::chrono::duration_cast<milliseconds>(elapsed).count());
    const auto left = milliseconds(static_cast<long long>(double((total - done).count()) / speed));
    return head + speedText(speed) + "  " + clockTime(left) + " left";
}

void ExportProgress::show(const std::string& text) {
    // The line is rewritten in place: spaces cover what a longer one left.
    out << '\r' << text << std::string(shownLength > text.size() ? shownLength - text.size() : 0, ' ') << std::flush;
    shownLength = text.size();
}

void ExportProgress::update(milliseconds done) {
    const milliseconds latest = std::clamp(done, milliseconds(0), total);
    const auto now = clock();
    if (terminal) {
        // lastShown means nothing until a first line is out, so that one is not held back.
        if (shownOnce && now - lastShown < kTerminalInterval) return;
        shownOnce = true;
        lastShown = now;
        show(line(latest, now - started));
        return;
    }
    // Elsewhere: a line at each tenth passed, the whole left to finish().
    const int tenths = total.count() > 0 ? static_cast<int>(latest.count() * 10 / total.count()) : 10;
    // A jump from 12 % to 47 % writes one line, not three, and nothing is written below 10 %.
    if (tenths <= tenthsShown || tenths >= 10) return;
    tenthsShown = tenths;
    out << line(latest, now - started) << '\n' << std::flush;
}

void ExportProgress::finish() {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(clock() - started);
    std::string text = "Exported " + clockTime(total) + " of recording in " + clockTime(elapsed);
    // An export that took under a millisecond gets no speed, as it would divide by 0.
    if (elapsed.count() > 0) text += " (" + speedText(double(total.count()) / double(elapsed.count())) + ")";
    if (terminal) {
        show(text);
        out << '\n' << std::flush;
        // The line is ended, so a later abandon() adds no second line break.
        shownLength = 0;
    } else {
        out << text << '\n' << std::flush;
    }
}

void ExportProgress::abandon() {
    if (terminal && shownLength > 0) out << '\n' << std::flush;
    shownLength = 0;
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A moment of a recording as given on the command line: milliseconds from
// its start, or its end.
struct PlaybackMoment {
    bool atEnd = false;
    std::int64_t milliseconds = 0;  // 0 when atEnd

    bool operator==(const PlaybackMoment&) const = default;
};

// Reads "end", seconds ("12", "12.5"), "mm:ss[.fff]" or "hh:mm:ss[.fff]".
// Fractions are rounded to the millisecond. In the colon forms minutes and
// seconds stay below 60 and have two digits after a colon ("5:07",
// "1:05:07"). Anything else returns nullopt with error saying what is wrong.
std::optional<PlaybackMoment> parsePlaybackMoment(std::string_view text, std::string& error);

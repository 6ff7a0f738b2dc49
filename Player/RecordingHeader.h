#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The settings a recording starts with, from its text header
// "protocol#start#colour#cache#contact".
struct RecordingHeader {
    std::uint8_t protocol = 0;  // first byte of the first field; only logged
    std::int64_t start = 0;     // seconds, the same scale as the records' times
    std::int32_t color = 0;     // the viewer's colour setting
    std::int32_t cache = 0;     // the viewer's cache size; above 0 turns the cache on
    std::string contact;        // the window title
};

// The largest time a record can carry: ten digits of seconds.
inline constexpr std::int64_t maxRecordingSeconds = 9'999'999'999;

// Parses the header text. Empty fields are dropped (later fields move up);
// missing fields keep their defaults; fields after the fifth are ignored.
// A start outside 0..maxRecordingSeconds, or a colour or cache field that is
// not a number in range, makes the header unusable: nothing is returned and
// error says which field.
std::optional<RecordingHeader> parseRecordingHeader(std::string_view text, std::string& error);

// The header as a recorder writes it (no field may contain '#').
std::string formatRecordingHeader(const RecordingHeader& header);

// Leading blanks, an optional sign, decimal digits up to the first other
// character (the C library's rule). Nothing when there is no digit or the
// value does not fit in 64 bits.
std::optional<std::int64_t> parseLeadingDecimal(std::string_view text);

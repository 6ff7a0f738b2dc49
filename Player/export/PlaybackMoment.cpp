/*
 * Turns a typed time into milliseconds, or into an error text that quotes the input. The shape is
 * checked first: the text is split at the first dot, the part before it at its colons, and each
 * field must be digits of a permitted width and range. Only then are the fields added up, with
 * every step checked for overflow.
 */
#include "Player/export/PlaybackMoment.h"

#include <algorithm>
#include <vector>

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// false on overflow.
bool accumulate(std::int64_t& total, std::int64_t factor, std::int64_t add) {
    // The builtins store the wrapped result even when they report overflow, so `total` is of no
    // use after false.
    return !__builtin_mul_overflow(total, factor, &total) && !__builtin_add_overflow(total, add, &total);
}

// The fraction's milliseconds, rounded: "5" is 500, "0006" is 1.
std::int64_t fractionMilliseconds(std::string_view digits) {
    std::int64_t ms = 0;
    // Missing digits count as 0. The rounding can give 1000, as for "9996", which carries into the
    // next second when it is added.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    return ms + (digits.size() > 3 && digits[3] >= '5' ? 1 : 0);
}

}  // namespace

std::optional<PlaybackMoment> parsePlaybackMoment(std::string_view text, std::string& error) {
    const auto invalid = [&](const char* why) -> std::optional<PlaybackMoment> {
        error = "\"" + std::string(text) + "\" is not a time: " + why;
        return std::nullopt;
    };
    constexpr const char* forms = "give seconds (12.5), mm:ss[.fff], hh:mm:ss[.fff] or end";
    if (text == "end") return PlaybackMoment{true, 0};
    if (!text.empty() && text.front() == '-') return invalid("a time cannot be negative");

    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction;
    if (dot != std::string_view::npos) {
        fraction = text.substr(dot + 1);
        // This also refuses "12.", whose fraction is empty, and a second dot.
        if (!allDigits(fraction)) return invalid(forms);
    }
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t colon = whole.find(':', start);
        // At the last field `colon` is npos, and substr cuts the huge count down to the end of the
        // text. ":30" yields an empty first field, refused below.
        fields.push_back(whole.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() > 3 || !std::all_of(fields.begin(), fields.end(), allDigits)) return invalid(forms);
    // The first field is exempt: "90" is 90 seconds and "100:00:00" is 100 hours. The length check
    // comes first, so reading two digits per field is valid from here on.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].size() != 2) return invalid("minutes and seconds after a colon have two digits");
        if (fields[i][0] >= '6') return invalid("minutes and seconds must be below 60");
    }
    // In mm:ss the minutes too: an hour is written 1:00:00.
    if (fields.size() == 2 && (fields[0].size() > 2 || (fields[0].size() == 2 && fields[0][0] >= '6')))
        return invalid("minutes and seconds must be below 60");

    std::int64_t seconds = 0;
    // The first field may have any number of digits, so the sum can overflow.
    for (const char digit : fields[0])
        if (!accumulate(seconds, 10, digit - '0')) return invalid("too large");
    // "1:02:03" goes from 1 to 62 to 3723 seconds.
    for (std::size_t i = 1; i < fields.size(); ++i)
        if (!accumulate(seconds, 60, (fields[i][0] - '0') * 10 + (fields[i][1] - '0'))) return invalid("too large");
    std::int64_t milliseconds = seconds;
    // "12.5" becomes 12 * 1000 + 500 = 12500.
    if (!accumulate(milliseconds, 1000, fractionMilliseconds(fraction))) return invalid("too large");
    return PlaybackMoment{false, milliseconds};
}

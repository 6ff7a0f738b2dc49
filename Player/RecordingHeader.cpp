/*
 * Converts between a recording's '#'-separated header text and its settings struct. Parsing splits
 * the text into fields, then fills the struct by position, starting from its defaults, so a short
 * or even empty text still succeeds. The numeric fields go through one decimal reader that ignores
 * trailing characters, and each adds its own range check. The first bad field ends the parse with
 * a message naming it.
 */
#include "Player/RecordingHeader.h"

#include <boost/tokenizer.hpp>

#include <cctype>
#include <limits>
#include <vector>

std::optional<std::int64_t> parseLeadingDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 still fits and gives the 64-bit maximum, while an 8 is refused. The value is
        // built as a positive magnitude, so negating it at the end cannot overflow, but the 64-bit
        // minimum is refused too.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == firstDigit) return std::nullopt;
    return negative ? -value : value;
}

namespace {

// Trailing text is tolerated: "12px" gives 12, while "px" and 2147483648 give nothing.
std::optional<std::int32_t> parseIntField(const std::string& field) {
    const auto value = parseLeadingDecimal(field);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

}  // namespace

std::optional<RecordingHeader> parseRecordingHeader(std::string_view text, std::string& error) {
    // The tokenizer's default drops empty fields, so "a##b" has two fields.
    const std::string copy(text);
    const boost::char_separator<char> separator("#");
    // The tokenizer holds iterators into copy, which must therefore outlive it.
    const boost::tokenizer<boost::char_separator<char>> tokens(copy, separator);
    const std::vector<std::string> fields(tokens.begin(), tokens.end());

    RecordingHeader header;
    // Dropped empty fields also mean that fields[0] has a first character to read.
    if (fields.size() > 0) header.protocol = static_cast<std::uint8_t>(fields[0][0]);
    if (fields.size() > 1) {
        // Records carry their time as ten digits of seconds: a start outside
        // that range comes from no recorder, and would overflow the times
        // counted from it.
        // A field without digits reads as 0; digits beyond 64 bits are out
        // of range too.
        const auto start = parseLeadingDecimal(fields[1]);
        const std::size_t number = fields[1].find_first_not_of(" \t\n\v\f\r+-");
        const bool digits = number != std::string::npos && std::isdigit(static_cast<unsigned char>(fields[1][number]));
        // The -1 makes an unreadable number fail the range test below.
        header.start = start.value_or(digits ? -1 : 0);
        if (header.start < 0 || header.start > maxRecordingSeconds) {
            error = "the start field is out of range: \"" + fields[1] + "\"";
            return std::nullopt;
        }
    }
    if (fields.size() > 2) {
        const auto color = parseIntField(fields[2]);
        if (!color) {
            error = "the colour field is not a number: \"" + fields[2] + "\"";
            return std::nullopt;
        }
        header.color = *color;
    }
    if (fields.size() > 3) {
        const auto cache = parseIntField(fields[3]);
        if (!cache) {
            error = "the cache field is not a number: \"" + fields[3] + "\"";
            return std::nullopt;
        }
        header.cache = *cache;
    }
    if (fields.size() > 4) header.contact = fields[4];
    return header;
}

// An empty contact leaves a trailing '#', which parses back to an empty contact.
std::string formatRecordingHeader(const RecordingHeader& header) {
    return std::string(1, static_cast<char>(header.protocol)) + "#" + std::to_string(header.start) + "#" +
           std::to_string(header.color) + "#" + std::to_string(header.cache) + "#" + header.contact;
}

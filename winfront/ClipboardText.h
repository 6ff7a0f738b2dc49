#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text rules of the clipboard in both directions.
//
// Local text is UTF-16 (as the desktop's clipboard hands it over) and goes
// to the agent without CR bytes: as UTF-8 when the agent announced Unicode
// clipboard support, as Latin-1 otherwise ('?' for what Latin-1 lacks).
// Remote text ends at its first zero byte, is UTF-8 from a Unicode agent
// and Latin-1 otherwise, and reaches the local clipboard as UTF-8 with LF
// line ends (CR LF becomes LF). Characters beyond 16 bits travel as one
// four-byte UTF-8 sequence each way: a surrogate pair is joined before it
// is encoded, and a four-byte sequence from the agent is kept as it is.
namespace clipboard {

// The most text sent or taken in one transfer, in bytes; larger texts are
// dropped whole rather than cut.
inline constexpr std::size_t maxTextBytes = 64 * 1024 * 1024;

// Nothing when the text is too long for one transfer.
std::optional<std::string> toServer(std::u16string_view local, bool unicode);

struct FromServer {
    std::string utf8;
    // The agent claimed UTF-8 but the bytes were not: they were taken as
    // Latin-1, so no byte is lost.
    bool wasInvalidUtf8 = false;
};
FromServer fromServer(std::string_view bytes, bool unicode);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
bool isValidUtf8(std::string_view bytes);

}  // namespace clipboard

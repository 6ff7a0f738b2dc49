#pragma once

#include <cstdint>

// The program version a program file carries in an ELF note of its own (the
// Linux stand-in for a version resource): owner "opview", type 1, and as
// description two 32-bit words, major << 16 | minor and patch << 16 | tweak.
// Programs get it by linking the op_crash_version_note object library.
namespace crash {

inline constexpr char versionNoteOwner[] = "opview";
inline constexpr std::uint32_t versionNoteType = 1;

}  // namespace crash

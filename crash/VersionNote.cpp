#include "crash/VersionNote.h"

namespace {

struct FileVersionNote {
    std::uint32_t ownerSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char owner[8];  // padded to four bytes
    std::uint32_t mostSignificant;
    std::uint32_t leastSignificant;
};

static_assert(sizeof(crash::versionNoteOwner) <= 8);

// A section whose name starts with ".note" is a note section; the linker
// places it in the program's note segment, beside the build id.
[[gnu::used, gnu::section(".note.opview.version")]] alignas(4) const FileVersionNote fileVersionNote = {
    sizeof(crash::versionNoteOwner),
    8,
    crash::versionNoteType,
    "opview",
    (OPVIEW_VERSION_MAJOR << 16) | OPVIEW_VERSION_MINOR,
    (OPVIEW_VERSION_PATCH << 16) | OPVIEW_VERSION_TWEAK,
};

}  // namespace

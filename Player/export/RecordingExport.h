#pragma once

#include "Player/export/PlaybackMoment.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

// An export of a recording without a window: a video of a stretch of it, or
// the picture of one moment.
struct ExportRequest {
    enum class Kind { video, frame };
    Kind kind = Kind::video;
    std::string recording;
    std::filesystem::path output;
    // Video: frames a second, and the stretch (from the start, to the end
    // when not given).
    int framesPerSecond = 10;
    PlaybackMoment from;
    std::optional<PlaybackMoment> to;
    bool subsampledChroma = false;
    // Frame: the moment.
    PlaybackMoment moment;
};

// Plays the recording at full speed into a display-free viewer and writes
// what was asked for; progress and messages go to `messages`. Returns 0 when
// the file was written, 2 when it was not (the reason was said).
int runExport(const ExportRequest& request, std::ostream& messages, bool terminal);

#pragma once

#include <array>
#include <cstdint>

// The speeds a reviewer steps through with the slower and faster keys, and
// "no waiting" above the fastest: records then go out as soon as the viewer
// asks for them.
inline constexpr std::array<double, 7> playbackSpeeds = {0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0};
inline constexpr int normalSpeedIndex = 2;
inline constexpr int noWaitingSpeedIndex = static_cast<int>(playbackSpeeds.size());

// What a front end may ask of a recording that plays, from any thread. Every
// request returns at once; the playback thread carries it out.
class PlaybackControl {
public:
    struct State {
        std::int64_t elapsedMs = 0;  // the moment the picture shows
        std::int64_t totalMs = 0;    // the time of the recording's last whole record
        bool paused = false;
        int speedIndex = normalSpeedIndex;  // into playbackSpeeds, or noWaitingSpeedIndex
        bool seeking = false;        // a seek is being carried out
        bool settled = false;        // the viewer shows every record sent to it
        bool ended = false;          // the last record was played
    };

    virtual ~PlaybackControl() = default;

    virtual void setPaused(bool paused) = 0;
    virtual void togglePaused() = 0;
    // One step along playbackSpeeds (and "no waiting" past the end); the
    // ends stay where they are.
    virtual void slower() = 0;
    virtual void faster() = 0;
    virtual void setSpeedIndex(int index) = 0;
    // While paused: plays up to the end of the next screen update.
    virtual void step() = 0;
    // Shows the picture of that moment of the recording (clamped to 0 and the
    // total) and goes on from there, paused or not as before.
    virtual void seek(std::int64_t ms) = 0;
    // seek(elapsed + deltaMs).
    virtual void seekBy(std::int64_t deltaMs) = 0;

    virtual State state() const = 0;
};

// "0.25x" ... "16x", or "no waiting".
inline const char* speedLabel(int index) {
    static constexpr const char* labels[] = {"0.25x", "0.5x", "1x", "2x", "4x", "8x", "16x", "no waiting"};
    return index >= 0 && index <= noWaitingSpeedIndex ? labels[index] : "1x";
}

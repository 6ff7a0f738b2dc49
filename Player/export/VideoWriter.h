#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// How the video is encoded. The defaults are what the export uses (see
// VideoWriter.cpp for the measurements behind them); the benchmark compares
// others.
struct VideoSettings {
    int framesPerSecond = 10;
    // x264's constant rate factor: lower is better and larger.
    int crf = 16;
    // x264's speed against size: "ultrafast" encodes well over 100 frames a
    // second of mostly unchanged 1080p desktop on two cores.
    std::string preset = "ultrafast";
    // Empty, or one of x264's tunings ("stillimage", "animation", ...).
    std::string tune;
    // 4:2:0 colour instead of 4:4:4: plays in every player, browser and
    // hardware decoder, but thin coloured text loses most of its colour
    // (about 37 dB PSNR instead of 53 on desktop pictures).
    bool subsampledChroma = false;
};

// Writes pictures as a constant-frame-rate H.264 video (time base one frame)
// in an MP4 file.
//
// Pictures are 0x00RRGGBB pixels. The video takes the first picture's size,
// padded to even (as 4:2:0 colour needs, and players expect): an odd last
// column or row is repeated into the padding. A later picture of another size is
// letterboxed: scaled down to fit when larger, never enlarged, centred on
// black. Only the bands of rows that changed since the previous picture are
// converted, and repeatFrame() writes the previous picture again without
// even comparing, for moments where nothing changed.
//
// Every call returns false once something failed, with failure() saying
// what; the file is complete only after finish() returned true. A writer
// destroyed before that removes its file.
class VideoWriter {
public:
    VideoWriter();
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Creates the file (always a local path, whatever it looks like) and
    // finds the encoder; the video's size comes with the first picture.
    bool open(const std::filesystem::path& file, const VideoSettings& settings = {});
    // The next frame. stride is in pixels.
    bool writeFrame(const std::uint32_t* pixels, int width, int height, int stride);
    // The previous frame once more (after at least one writeFrame).
    bool repeatFrame();
    // Flushes the encoder and completes the file.
    bool finish();

    const std::string& failure() const { return failureText; }
    std::int64_t frameCount() const { return frames; }
    // The video's size: 0 before the first picture.
    int videoWidth() const;
    int videoHeight() const;

private:
    struct Encoder;

    bool fail(std::string text);
    bool startEncoder(int width, int height);
    bool encode(bool flush);

    std::unique_ptr<Encoder> encoder;
    std::filesystem::path fileName;
    std::string failureText;
    std::int64_t frames = 0;
    bool finished = false;
};

// The video export's encoder on desktop-like pictures: frames a second of
// pictures where a few small rectangles change each frame (the picture is
// converted and encoded), of repeated frames (encoded only), and the PSNR
// of the last frame as FFmpeg decodes it.
//
//   op_video_writer_bench [--frames N] [--width W] [--height H] [--crf C]
//                         [--preset P] [--tune T] [--chroma 420|444] [--out FILE]
#include "Player/export/VideoWriter.h"
#include "export/DecodedVideo.h"
#include "export/DesktopPicture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300, width = 1920, height = 1080;
    VideoSettings settings;
    std::filesystem::path out = std::filesystem::temp_directory_path() / "op_video_writer_bench.mp4";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--frames") frames = std::atoi(value.c_str());
        else if (option == "--width") width = std::atoi(value.c_str());
        else if (option == "--height") height = std::atoi(value.c_str());
        else if (option == "--crf") settings.crf = std::atoi(value.c_str());
        else if (option == "--preset") settings.preset = value;
        else if (option == "--tune") settings.tune = value;
        else if (option == "--out") out = value;
        else if (option == "--chroma") settings.subsampledChroma = value == "420";
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    DesktopPicture picture(width, height);
    VideoWriter writer;
    if (!writer.open(out, settings)) {
        std::fprintf(stderr, "%s\n", writer.failure().c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        picture.advance(i);
        if (!writer.writeFrame(picture.pixels(), width, height, width)) break;
    }
    const double changingSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
        if (!writer.repeatFrame()) break;
    const double repeatSeconds = secondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!writer.finish()) {
        std::fprintf(stderr, "%s\n", writer.failure().c_str());
        return 1;
    }
    const double finishSeconds = secondsSince(start);

    const std::string lastFrame = decodeFrame(out, 2L * frames - 1);
    const double psnr = lastFrame.size() == std::size_t(writer.videoWidth()) * writer.videoHeight() * 3
                            ? picturePsnrDb(lastFrame, writer.videoWidth(), 0, 0, picture.pixels(), width, height, width)
                            : 0;
    std::printf("%dx%d preset %s tune %s crf %d chroma %s\n", width, height, settings.preset.c_str(),
                settings.tune.empty() ? "-" : settings.tune.c_str(), settings.crf, settings.subsampledChroma ? "420" : "444");
    std::printf("changing frames: %d in %.2f s = %.1f frames/s\n", frames, changingSeconds, frames / changingSeconds);
    std::printf("repeated frames: %d in %.2f s = %.1f frames/s\n", frames, repeatSeconds, frames / repeatSeconds);
    std::printf("finish (encoder flush, trailer): %.2f s\n", finishSeconds);
    std::printf("all: %.1f frames/s; file %.1f kB; last frame PSNR %.2f dB\n",
                2 * frames / (changingSeconds + repeatSeconds + finishSeconds),
                double(std::filesystem::file_size(out)) / 1024, psnr);
    return 0;
}

#pragma once

// Looks at a written video with FFmpeg's own tools (ffprobe and ffmpeg, whose
// paths the build gives), as a player would see it.
#include "support/RunProgram.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

// ffprobe's key=value description of the first video stream and the file
// (codec_name, width, height, pix_fmt, r_frame_rate, nb_read_frames,
// color_space, duration), with the error text under "error".
inline std::map<std::string, std::string> probeVideo(const std::filesystem::path& file) {
    const ProgramResult probe = runProgram(
        FFPROBE_PATH,
        {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames,color_space:format=duration", "-of",
         "default=noprint_wrappers=1", file.string()},
        file.parent_path());
    std::map<std::string, std::string> values;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    if (probe.exitCode != 0) values["error"] = probe.err;
    return values;
}

// The frame at index as RGB bytes, three a pixel, rows of the video's width;
// empty when ffmpeg failed.
inline std::string decodeFrame(const std::filesystem::path& file, long index) {
    const ProgramResult decoded = runProgram(
        FFMPEG_PATH,
        {"-v", "error", "-i", file.string(), "-vf", "select=eq(n\\," + std::to_string(index) + ")", "-fps_mode",
         "passthrough", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        file.parent_path());
    return decoded.exitCode == 0 ? decoded.out : std::string();
}

// PSNR in dB over the three colours of a picture (0x00RRGGBB, stride in
// pixels) against the decoded frame's area at (x, y); the frame is
// videoWidth pixels wide.
inline double picturePsnrDb(const std::string& rgb, int videoWidth, int x, int y, const std::uint32_t* pixels,
                            int width, int height, int stride) {
    double squares = 0;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(row) * stride + column];
            const auto* decoded = reinterpret_cast<const std::uint8_t*>(rgb.data()) +
                                  (static_cast<std::size_t>(y + row) * videoWidth + x + column) * 3;
            for (int c = 0; c < 3; ++c) {
                const double difference = double(p >> (16 - 8 * c) & 0xFF) - decoded[c];
                squares += difference * difference;
            }
        }
    const double meanSquare = squares / (3.0 * width * height);
    return meanSquare == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / meanSquare);
}

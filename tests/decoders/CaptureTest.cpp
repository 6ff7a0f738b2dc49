// Update streams recorded from TigerVNC's Xvnc and from x11vnc: reading the
// whole stream with the viewer's message loop must end with the framebuffer
// the server showed, pixel for pixel for lossless encodings and within JPEG's
// error for Tight JPEG.

#include "DecoderHarness.h"
#include "tools/capture/CaptureFile.h"
#include "tools/capture/CapturedStreamClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace decodertest;

namespace {

std::vector<std::string> captureNames() {
    std::vector<std::string> names;
    const std::filesystem::path dir = std::filesystem::path(OPVIEW_TESTDATA_DIR) / "captures";
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 7 && name.ends_with(".cap.gz")) names.push_back(name.substr(0, name.size() - 7));
        }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads server messages until the stream ends; false on anything that is not
// a complete, decodable message.
bool decodeStream(CapturedStreamClient& stream, int& rectangles) {
    while (!stream.atEnd()) {
        const CapturedMessage message = stream.next();
        rectangles += message.rectangles;
        if (!message.ok) {
            ADD_FAILURE() << message.error;
            return false;
        }
    }
    return true;
}

// Captures are named server-encoding; those of the zlib-based encodings are
// decoded with each inflater.
bool inflates(const std::string& name) {
    const std::string encoding = name.substr(name.find('-') + 1);
    return encoding.starts_with("tight") || encoding == "zlib" || encoding == "zrle";
}

class Capture : public ::testing::TestWithParam<std::pair<std::string, InflaterKind>> {};

TEST_P(Capture, ReproducesTheServersFinalFrame) {
    CaptureFile capture;
    const std::string& name = GetParam().first;
    ASSERT_TRUE(readCaptureFile(std::string(OPVIEW_TESTDATA_DIR) + "/captures/" + name + ".cap.gz", capture));
    const Format& format = allFormats[0];
    CapturedStreamClient stream(capture.width, capture.height, capture.stream, format.sampleBits, format.pixelBytes);
    ASSERT_TRUE(selectInflater(stream.client(), GetParam().second));
    const PixelFormat& f = stream.client()->pixelFormat;
    const std::uint8_t expectedFormat[16] = {f.bitsPerPixel, f.depth, 0, 1, 0, 255, 0, 255, 0, 255,
                                             f.redShift, f.greenShift, f.blueShift, 0, 0, 0};
    ASSERT_EQ(std::memcmp(capture.pixelFormat, expectedFormat, 16), 0) << "captured for another pixel format";

    int rectangles = 0;
    ASSERT_TRUE(decodeStream(stream, rectangles));
    EXPECT_GT(rectangles, 10);

    const auto* reference = reinterpret_cast<const std::uint32_t*>(capture.reference.data());
    const std::size_t pixels = static_cast<std::size_t>(capture.width) * static_cast<std::size_t>(capture.height);
    if (capture.qualityLevel == 255) {
        for (std::size_t i = 0; i < pixels; ++i)
            ASSERT_EQ(stream.pixel(int(i % capture.width), int(i / capture.width)), reference[i] & 0xFFFFFFu)
                << "first difference at " << i % capture.width << "," << i / capture.width;
        return;
    }
    // JPEG: small on average; large only at a few sharp edges of text.
    double total = 0;
    std::size_t far = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t a = stream.pixel(int(i % capture.width), int(i / capture.width)), b = reference[i];
        for (int shift = 0; shift < 24; shift += 8) {
            const int d = std::abs(int((a >> shift) & 255) - int((b >> shift) & 255));
            total += d;
            far += d > 64;
        }
    }
    EXPECT_LT(total / double(pixels * 3), 4.0);
    EXPECT_LT(double(far) / double(pixels * 3), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Servers, Capture, ::testing::ValuesIn(withInflaters(captureNames(), inflates)),
                         [](const auto& p) {
                             std::string name = nameWithInflater(p.param.first, p.param, inflates);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(Captures, ArePresent) { EXPECT_GE(captureNames().size(), 10u); }

}  // namespace

// Update streams recorded from TigerVNC's Xvnc and from x11vnc, and the
// project's own: reading the whole stream with the viewer's message loop must
// end with the framebuffer the server showed, pixel for pixel for lossless
// encodings and within JPEG's error for Tight JPEG, and after every update
// the window's picture must equal the framebuffer.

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

// Captures are named server-encoding[-scene][-bits]; those of the
// zlib-based encodings are decoded with each inflater.
bool inflates(const std::string& name) {
    const std::string encoding = name.substr(name.find('-') + 1);
    return encoding.starts_with("tight") || encoding.starts_with("zlib") || encoding.starts_with("zrle");
}

// The client layout a capture was made for, by its pixel size.
const Format* formatOf(const CaptureFile& capture) {
    switch (capture.pixelFormat[0]) {
    case 32: return &allFormats[0];
    case 16: return &allFormats[1];
    case 8: return &allFormats[2];
    default: return nullptr;
    }
}

class Capture : public ::testing::TestWithParam<std::pair<std::string, InflaterKind>> {};

TEST_P(Capture, ReproducesTheServersFinalFrame) {
    CaptureFile capture;
    const std::string& name = GetParam().first;
    ASSERT_TRUE(readCaptureFile(std::string(OPVIEW_TESTDATA_DIR) + "/captures/" + name + ".cap.gz", capture));
    const Format* format = formatOf(capture);
    ASSERT_NE(format, nullptr) << "captured at " << int(capture.pixelFormat[0]) << " bits per pixel";
    CapturedStreamClient stream(capture.width, capture.height, capture.stream, format->sampleBits, format->pixelBytes);
    ASSERT_TRUE(selectInflater(stream.client(), GetParam().second));
    const PixelFormat& f = stream.client()->pixelFormat;
    const std::uint8_t expectedFormat[16] = {f.bitsPerPixel, f.depth, 0, 1, 0, std::uint8_t(f.redMax),
                                             0, std::uint8_t(f.greenMax), 0, std::uint8_t(f.blueMax),
                                             f.redShift, f.greenShift, f.blueShift, 0, 0, 0};
    ASSERT_EQ(std::memcmp(capture.pixelFormat, expectedFormat, 16), 0) << "captured for another pixel format";

    const WindowPictureCheck picture(stream.client());
    int rectangles = 0;
    ASSERT_TRUE(decodeStream(stream, rectangles));
    EXPECT_GT(rectangles, 10);
    EXPECT_GT(picture.updatesChecked(), 0);
    EXPECT_EQ(picture.firstMismatch(), std::nullopt);

    const std::size_t pixels = static_cast<std::size_t>(capture.width) * static_cast<std::size_t>(capture.height);
    const std::size_t bytes = static_cast<std::size_t>(format->pixelBytes);
    ASSERT_EQ(capture.reference.size(), pixels * bytes);
    if (capture.qualityLevel == 255 || format->pixelBytes == 1) {
        // The colour bits only: a server may leave anything in the others.
        const std::uint32_t used = std::uint32_t{f.redMax} << f.redShift | std::uint32_t{f.greenMax} << f.greenShift |
                                   std::uint32_t{f.blueMax} << f.blueShift;
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint32_t expected = 0;
            std::memcpy(&expected, capture.reference.data() + i * bytes, bytes);
            ASSERT_EQ(stream.pixel(int(i % capture.width), int(i / capture.width)) & used, expected & used)
                << "first difference at " << i % capture.width << "," << i / capture.width;
        }
        return;
    }
    // JPEG: small on average (plus the rounding of the pixel format, which
    // the server and the client may do differently); large only at a few
    // sharp edges of text.
    const PixelConverter converter(f);
    std::vector<std::uint32_t> shown(pixels), reference(pixels);
    converter.convertRow(stream.client()->pixels, shown.data(), int(pixels));
    converter.convertRow(capture.reference.data(), reference.data(), int(pixels));
    double total = 0;
    std::size_t far = 0;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int shift = 0; shift < 24; shift += 8) {
            const int d = std::abs(int((shown[i] >> shift) & 255) - int((reference[i] >> shift) & 255));
            total += d;
            far += d > 64;
        }
    EXPECT_LT(total / double(pixels * 3), 4.0 + 255.0 / f.redMax / 2);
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

// The averaging filter below half size: each target pixel is the average of
// the source area it covers, and a rectangle made alone equals the same
// pixels of the whole picture (which is what lets an update repaint only
// what it changed).
#include "winfront/AreaAverageScaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

namespace {

std::vector<std::uint32_t> noise(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> pixels(std::size_t(width) * height);
    for (auto& p : pixels) p = 0xFF000000u | (random() & 0xFFFFFFu);
    return pixels;
}

// The definition, in real numbers: target pixel (x, y) covers the source
// area [x * W / w, (x + 1) * W / w) x [y * H / h, (y + 1) * H / h).
std::uint32_t averaged(const std::vector<std::uint32_t>& source, int W, int H, int w, int h, int x, int y) {
    const double x0 = double(x) * W / w, x1 = double(x + 1) * W / w, y0 = double(y) * H / h, y1 = double(y + 1) * H / h;
    double sum[3] = {0, 0, 0}, total = 0;
    for (int sy = int(std::floor(y0)); sy < std::min(H, int(std::ceil(y1))); ++sy)
        for (int sx = int(std::floor(x0)); sx < std::min(W, int(std::ceil(x1))); ++sx) {
            const double weight = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                                  (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
            const std::uint32_t p = source[std::size_t(sy) * W + sx];
            for (int c = 0; c < 3; ++c) sum[c] += weight * double(p >> (16 - 8 * c) & 0xFF);
            total += weight;
        }
    std::uint32_t result = 0xFF000000u;
    for (int c = 0; c < 3; ++c) result |= std::uint32_t(std::lround(sum[c] / total)) << (16 - 8 * c);
    return result;
}

int largestChannelDifference(std::uint32_t a, std::uint32_t b) {
    int largest = 0;
    for (int shift : {0, 8, 16}) largest = std::max(largest, std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)));
    return largest;
}

struct Sizes {
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
};

TEST(AreaAverageScaler, EveryTargetPixelIsTheAverageOfTheAreaItCovers) {
    for (const Sizes s : {Sizes{8, 8, 4, 4}, Sizes{10, 10, 3, 3}, Sizes{97, 61, 36, 22}, Sizes{384, 216, 144, 81},
                          Sizes{7, 5, 1, 1}, Sizes{5, 9, 5, 2}, Sizes{1, 1, 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << s.sourceWidth << "x" << s.sourceHeight << " to " << s.targetWidth << "x"
                                          << s.targetHeight);
        const auto source = noise(s.sourceWidth, s.sourceHeight, 7);
        AreaAverageScaler scaler;
        scaler.setGeometry(s.sourceWidth, s.sourceHeight, s.targetWidth, s.targetHeight);
        ASSERT_EQ(scaler.targetWidth(), s.targetWidth);
        ASSERT_EQ(scaler.targetHeight(), s.targetHeight);
        std::vector<std::uint32_t> target(std::size_t(s.targetWidth) * s.targetHeight);
        scaler.scale(source.data(), std::size_t(s.sourceWidth), 0, 0, s.targetWidth, s.targetHeight, target.data(),
                     std::size_t(s.targetWidth));
        int worst = 0;
        for (int y = 0; y < s.targetHeight; ++y)
            for (int x = 0; x < s.targetWidth; ++x)
                worst = std::max(worst, largestChannelDifference(target[std::size_t(y) * s.targetWidth + x],
                                                                 averaged(source, s.sourceWidth, s.sourceHeight,
                                                                          s.targetWidth, s.targetHeight, x, y)));
        // Rounding a sum that lies on a half may go either way.
        EXPECT_LE(worst, 1);
    }
}

TEST(AreaAverageScaler, ARectangleMadeAloneEqualsTheSamePixelsOfTheWhole) {
    const int W = 3840 / 8, H = 2160 / 8, w = 1440 / 8, h = 810 / 8;
    const auto source = noise(W, H, 11);
    AreaAverageScaler scaler;
    scaler.setGeometry(W, H, w, h);
    std::vector<std::uint32_t> whole(std::size_t(w) * h);
    scaler.scale(source.data(), W, 0, 0, w, h, whole.data(), w);
    // Corners, edges, single pixels, rows and columns.
    for (const auto [x, y, rw, rh] : {std::array{0, 0, 1, 1}, std::array{w - 1, h - 1, 1, 1}, std::array{3, 4, 17, 9},
                                      std::array{0, h - 5, w, 5}, std::array{w - 1, 0, 1, h}, std::array{0, 0, w, h}}) {
        SCOPED_TRACE(::testing::Message() << rw << "x" << rh << " at " << x << "," << y);
        // Written with a stride wider than the rectangle, into a frame that must stay untouched.
        const std::size_t stride = std::size_t(rw) + 3;
        std::vector<std::uint32_t> part(stride * rh, 0x12345678u);
        scaler.scale(source.data(), W, x, y, rw, rh, part.data(), stride);
        for (int row = 0; row < rh; ++row) {
            for (int col = 0; col < rw; ++col)
                ASSERT_EQ(part[row * stride + col], whole[std::size_t(y + row) * w + x + col]) << col << "," << row;
            for (std::size_t col = std::size_t(rw); col < stride; ++col) ASSERT_EQ(part[row * stride + col], 0x12345678u);
        }
    }
}

TEST(AreaAverageScaler, OneColourStaysExactlyThatColour) {
    const std::vector<std::uint32_t> source(std::size_t(1000) * 700, 0xFF123456u);
    AreaAverageScaler scaler;
    scaler.setGeometry(1000, 700, 333, 229);
    std::vector<std::uint32_t> target(std::size_t(333) * 229);
    scaler.scale(source.data(), 1000, 0, 0, 333, 229, target.data(), 333);
    EXPECT_EQ(std::count(target.begin(), target.end(), 0xFF123456u), std::ptrdiff_t(target.size()));
}

}  // namespace

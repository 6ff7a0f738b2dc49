/*
 * Writes videos with VideoWriter and reads them back through ffprobe and ffmpeg, so that the
 * checks rest on what a player would get. A test opens a file, writes or repeats frames and calls
 * finish before it probes or decodes the result. The first picture sets the size of the video, and
 * later ones are centred or scaled down to fit it. DesktopPicture supplies the content, and
 * decoded frames are compared with it by PSNR because the coding is lossy. The last test covers
 * failures, which stay with the writer and leave no file.
 */
#include "Player/export/VideoWriter.h"
#include "export/DecodedVideo.h"
#include "export/DesktopPicture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Every channel of the decoded pixel at (x, y) near black.
bool blackAt(const std::string& rgb, int videoWidth, int x, int y) {
    // Three bytes a pixel in rows of videoWidth: in a video 802 wide, (196, 300) starts at byte
    // (300 * 802 + 196) * 3 = 722388. The caller checks the size of the frame first, as nothing
    // here does. The limit of 8 leaves room for coding errors.
    const auto* pixel = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (std::size_t(y) * videoWidth + x) * 3;
    return pixel[0] < 8 && pixel[1] < 8 && pixel[2] < 8;
}

struct ColourCase {
    bool subsampledChroma;
    const char* pixelFormat;
    // The PSNR of the desktop picture, whose coloured text 4:2:0 blurs.
    double minimumPsnrDb;
};

// GoogleTest finds this function by its name and uses it to show the parameter in messages, in
// place of a dump of its bytes.
void PrintTo(const ColourCase& colour, std::ostream* out) { *out << colour.pixelFormat; }

class VideoWriterColourTest : public ::testing::TestWithParam<ColourCase> {};

INSTANTIATE_TEST_SUITE_P(Chroma, VideoWriterColourTest,
                         ::testing::Values(ColourCase{false, "yuv444p", 40.0}, ColourCase{true, "yuv420p", 35.0}),
                         [](const auto& param) { return std::string(param.param.pixelFormat); });

// The 50 frames by index: 0-14 the large picture changing, 15-24 repeats, 25-34 the small picture
// with a repeat after each change, 35-44 the large one again, 45-49 repeats.
TEST_P(VideoWriterColourTest, EncodesDesktopPicturesWithRepeatsAndASizeChange) {
    TempDir dir;
    const auto file = dir.path() / "session.mp4";
    // An odd size: the video is 802x602, the last column and row repeated.
    DesktopPicture large(801, 601), small(400, 300);
    VideoSettings settings;
    settings.subsampledChroma = GetParam().subsampledChroma;
    VideoWriter writer;
    ASSERT_TRUE(writer.open(file, settings)) << writer.failure();
    for (int i = 0; i < 15; ++i) {
        large.advance(i);
        ASSERT_TRUE(writer.writeFrame(large.pixels(), 801, 601, 801)) << writer.failure();
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.repeatFrame()) << writer.failure();
    // Smaller: centred at its own size on black.
    for (int i = 0; i < 5; ++i) {
        small.advance(i);
        ASSERT_TRUE(writer.writeFrame(small.pixels(), 400, 300, 400)) << writer.failure();
        ASSERT_TRUE(writer.repeatFrame()) << writer.failure();
    }
    for (int i = 15; i < 25; ++i) {
        large.advance(i);
        ASSERT_TRUE(writer.writeFrame(large.pixels(), 801, 601, 801)) << writer.failure();
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.repeatFrame()) << writer.failure();
    ASSERT_TRUE(writer.finish()) << writer.failure();
    EXPECT_EQ(writer.frameCount(), 50);
    EXPECT_EQ(writer.videoWidth(), 802);
    EXPECT_EQ(writer.videoHeight(), 602);

    auto probe = probeVideo(file);
    // Reading a missing key through [] adds an empty string, so "" means that ffprobe reported no
    // failure.
    ASSERT_EQ(probe["error"], "");
    EXPECT_EQ(probe["codec_name"], "h264");
    EXPECT_EQ(probe["width"], "802");
    EXPECT_EQ(probe["height"], "602");
    EXPECT_EQ(probe["pix_fmt"], GetParam().pixelFormat);
    EXPECT_EQ(probe["color_space"], "bt709");
    EXPECT_EQ(probe["r_frame_rate"], "10/1");
    EXPECT_EQ(probe["nb_read_frames"], "50");
    EXPECT_NEAR(std::atof(probe["duration"].c_str()), 5.0, 0.1);

    // The last repeat. large hasn't changed since the last writeFrame, so its pixels are still
    // what this frame must show.
    const std::string last = decodeFrame(file, 49);
    ASSERT_EQ(last.size(), 802u * 602 * 3);
    EXPECT_GE(picturePsnrDb(last, 802, 0, 0, large.pixels(), 801, 601, 801), GetParam().minimumPsnrDb);
    // The padding repeats the last column and row.
    EXPECT_GE(picturePsnrDb(last, 802, 801, 0, large.pixels() + 800, 1, 601, 801), 30.0);
    // The picture's last row, 600, starts at pixel 600 * 801 and must appear again as row 601 of
    // the video.
    EXPECT_GE(picturePsnrDb(last, 802, 0, 601, large.pixels() + 600 * 801, 801, 1, 801), 30.0);

    // The repeat after the last small picture, so this also shows that a repeat keeps the black
    // border.
    const std::string letterboxed = decodeFrame(file, 34);
    ASSERT_EQ(letterboxed.size(), 802u * 602 * 3);
    // The width leaves 802 - 400 = 402 spare columns and the height 602 - 300 = 302 spare rows.
    // The picture starts at (200, 150) and so covers columns 200 to 599 and rows 150 to 449.
    EXPECT_GE(picturePsnrDb(letterboxed, 802, 200, 150, small.pixels(), 400, 300, 400), GetParam().minimumPsnrDb);
    // Two points near opposite corners of the video and one on each side of the picture, a few
    // pixels off its edge, where coding may smear colour into the black.
    for (const auto& [x, y] : {std::pair{4, 4}, {196, 300}, {604, 300}, {400, 146}, {400, 454}, {797, 597}})
        EXPECT_TRUE(blackAt(letterboxed, 802, x, y)) << x << "," << y;
}

TEST(VideoWriterTest, ScalesALargerPictureDownIntoTheFrame) {
    TempDir dir;
    const auto file = dir.path() / "larger.mp4";
    DesktopPicture first(640, 480), twice(1280, 960);
    VideoSettings fiveAFrame;
    fiveAFrame.framesPerSecond = 5;
    VideoWriter writer;
    ASSERT_TRUE(writer.open(file, fiveAFrame));
    ASSERT_TRUE(writer.writeFrame(first.pixels(), 640, 480, 640)) << writer.failure();
    // Twice the video's width and height, which the first picture has fixed at 640x480.
    ASSERT_TRUE(writer.writeFrame(twice.pixels(), 1280, 960, 1280)) << writer.failure();
    ASSERT_TRUE(writer.finish()) << writer.failure();
    auto probe = probeVideo(file);
    EXPECT_EQ(probe["width"], "640");
    EXPECT_EQ(probe["r_frame_rate"], "5/1");
    // Two frames at 5 a second last 0.4 s.
    EXPECT_NEAR(std::atof(probe["duration"].c_str()), 0.4, 0.1);
    // Close to the larger picture's 2x2 averages: the whole of it, halved.
    std::vector<std::uint32_t> halved(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Indexed by shift, so sum[0] is blue and sum[2] red. The division below drops the
            // remainder: 10, 11, 11 and 11 add up to 43 and give 10.
            std::uint32_t sum[3] = {};
            for (const int at : {2 * y * 1280 + 2 * x, 2 * y * 1280 + 2 * x + 1, (2 * y + 1) * 1280 + 2 * x,
                                 (2 * y + 1) * 1280 + 2 * x + 1})
                for (int c = 0; c < 3; ++c) sum[c] += twice.pixels()[at] >> (8 * c) & 0xFF;
            halved[y * 640 + x] = (sum[2] / 4) << 16 | (sum[1] / 4) << 8 | sum[0] / 4;
        }
    const std::string scaled = decodeFrame(file, 1);
    ASSERT_EQ(scaled.size(), 640u * 480 * 3);
    // A looser limit than for unscaled pictures, as the scaler's filter need not be a plain
    // average of four pixels.
    EXPECT_GE(picturePsnrDb(scaled, 640, 0, 0, halved.data(), 640, 480, 640), 25.0);
}

TEST(VideoWriterTest, ConvertsEveryBandThatChanged) {
    TempDir dir;
    const auto file = dir.path() / "bands.mp4";
    DesktopPicture desktop(320, 200);
    const std::vector<std::uint32_t> original(desktop.pixels(), desktop.pixels() + 320 * 200);
    std::vector<std::uint32_t> inverted(original), oneBand(original);
    // Turns each channel value v into 255 - v, so that the whole picture differs from the one
    // before.
    for (auto& pixel : inverted) pixel ^= 0xFFFFFF;
    // One row in the middle of a band and the short last band.
    for (const int row : {37, 199})
        for (int x = 0; x < 320; ++x) oneBand[row * 320 + x] ^= 0xFFFFFF;
    // The third picture follows the inverted one, so every row but 37 and 199 changes back. The
    // fourth equals the third: a written picture without a change must still come out whole.
    const std::vector<const std::vector<std::uint32_t>*> pictures = {&original, &inverted, &oneBand, &oneBand};
    VideoWriter writer;
    ASSERT_TRUE(writer.open(file));
    for (const auto* picture : pictures)
        ASSERT_TRUE(writer.writeFrame(picture->data(), 320, 200, 320)) << writer.failure();
    ASSERT_TRUE(writer.finish()) << writer.failure();
    int index = 0;
    // For scale, one row of 200 that is wrong by the full 255 gives a mean square of 255 * 255 /
    // 200, which is 23 dB.
    for (const auto* picture : pictures) {
        const std::string frame = decodeFrame(file, index);
        ASSERT_EQ(frame.size(), 320u * 200 * 3);
        // One row left unconverted would bring the picture below 30 dB.
        EXPECT_GE(picturePsnrDb(frame, 320, 0, 0, picture->data(), 320, 200, 320), 35.0) << "frame " << index;
        ++index;
    }
}

// The video takes its size from the width given, 200, while rows in memory lie 300 pixels apart.
// Stepping by the width instead would start each row 100 pixels too early, one row after another,
// and slant the picture.
TEST(VideoWriterTest, AStrideWiderThanThePicture) {
    TempDir dir;
    DesktopPicture wide(300, 200);
    VideoWriter writer;
    ASSERT_TRUE(writer.open(dir.path() / "part.mp4"));
    // The left 200 columns of the picture.
    ASSERT_TRUE(writer.writeFrame(wide.pixels(), 200, 200, 300)) << writer.failure();
    ASSERT_TRUE(writer.finish()) << writer.failure();
    const std::string frame = decodeFrame(dir.path() / "part.mp4", 0);
    ASSERT_EQ(frame.size(), 200u * 200 * 3);
    EXPECT_GE(picturePsnrDb(frame, 200, 0, 0, wide.pixels(), 200, 200, 300), 40.0);
}

TEST(VideoWriterTest, ANameFFmpegWouldReadAsAnotherOutputIsAFile) {
    TempDir dir;
    // The name below has to be relative to be mistaken for a protocol, so the test works inside
    // the temporary directory. Declared after dir, this object is destroyed before it.
    ScopedWorkingDirectory inDir(dir.path());
    DesktopPicture picture(64, 48);
    VideoWriter writer;
    // To FFmpeg pipe:1 is the standard output, not a file name.
    ASSERT_TRUE(writer.open("pipe:1"));
    ASSERT_TRUE(writer.writeFrame(picture.pixels(), 64, 48, 64));
    ASSERT_TRUE(writer.finish()) << writer.failure();
    // file_size throws when the file doesn't exist, so this checks both that it is there and that
    // it has content.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "pipe:1"), 0u);
}

// Each block has its own writer, as a failure stays with it. The checks that no file is left come
// after the blocks, once the writer has been destroyed.
TEST(VideoWriterTest, FailuresAreClearAndLeaveNoFile) {
    TempDir dir;
    DesktopPicture picture(64, 48);
    {
        VideoWriter writer;
        EXPECT_FALSE(writer.open(dir.path() / "missing" / "out.mp4"));
        EXPECT_NE(writer.failure().find("cannot create " + (dir.path() / "missing" / "out.mp4").string()),
                  std::string::npos)
            << writer.failure();
        EXPECT_NE(writer.failure().find("No such file or directory"), std::string::npos) << writer.failure();
        // After a failed open the later calls return false too, so a caller may check at the end
        // alone.
        EXPECT_FALSE(writer.writeFrame(picture.pixels(), 64, 48, 64));
        EXPECT_FALSE(writer.finish());
    }
    {
        VideoSettings noRate;
        noRate.framesPerSecond = 0;
        VideoWriter writer;
        EXPECT_FALSE(writer.open(dir.path() / "rate.mp4", noRate));
        EXPECT_NE(writer.failure().find("frame rate 0"), std::string::npos) << writer.failure();
    }
    {
        VideoWriter writer;
        EXPECT_FALSE(writer.repeatFrame());
        EXPECT_NE(writer.failure().find("no previous frame"), std::string::npos) << writer.failure();
    }
    const auto file = dir.path() / "unfinished.mp4";
    {
        VideoWriter writer;
        ASSERT_TRUE(writer.open(file));
        EXPECT_FALSE(writer.repeatFrame());
        // The picture itself is valid; the call is refused because of the repeat before it, and
        // the message still names that first cause.
        EXPECT_FALSE(writer.writeFrame(picture.pixels(), 64, 48, 64)) << "a failure stays";
        EXPECT_NE(writer.failure().find("no previous frame"), std::string::npos) << writer.failure();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        VideoWriter writer;
        ASSERT_TRUE(writer.open(file));
        // A video needs at least one picture, since its size comes from there.
        EXPECT_FALSE(writer.finish());
        EXPECT_NE(writer.failure().find("no picture"), std::string::npos) << writer.failure();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        VideoWriter writer;
        ASSERT_TRUE(writer.open(file));
        ASSERT_TRUE(writer.writeFrame(picture.pixels(), 64, 48, 64));
        // A stride of 32 is less than the width of 64, so rows would overlap. The frame written
        // before doesn't save the file: it must be gone as well.
        EXPECT_FALSE(writer.writeFrame(picture.pixels(), 64, 48, 32));
        EXPECT_NE(writer.failure().find("64x48 (stride 32)"), std::string::npos) << writer.failure();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace

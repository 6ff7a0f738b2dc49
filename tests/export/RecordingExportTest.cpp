// Exports of a recorded demo session: the video lasts as long as the
// recording and ends with the player's final picture; a frame export is the
// viewer's picture of that moment; a recording cut short exports up to its
// last whole record and says so once.
#include "DecodedVideo.h"
#include "Player/export/RecordingExport.h"
#include "player/AgentStream.h"
#include "player/DemoRecording.h"
#include "player/MemoryPlayback.h"
#include "player/PngPixels.h"
#include "player/RecordingBuilder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// The pixels of a PNG file with the top byte cleared, so that they compare equal to 0x00RRGGBB
// pictures. When the file can't be read the result is empty and width and height keep their
// values.
std::vector<std::uint32_t> pngPixels(const std::filesystem::path& file, int& width, int& height) {
    const auto png = readScreenshot(file);
    if (!png) return {};
    width = png->width;
    height = png->height;
    std::vector<std::uint32_t> pixels = png->pixels;
    for (std::uint32_t& p : pixels) p &= 0x00FFFFFFu;
    return pixels;
}

// Records a demo session afresh for each test and plays it to its end first, so that exports can
// be held against the picture and the length the player itself gives.
class RecordingExportTest : public ::testing::Test {
protected:
    // The ASSERTs matter here: a fatal failure in SetUp keeps the test body from running against a
    // missing recording or picture.
    void SetUp() override {
        DemoRecordingOptions options;
        options.updates = 30;
        LivePicture live;
        ASSERT_NO_FATAL_FAILURE(recordDemoSession(recording.string(), options, live));
        // What the player shows at the end.
        MemoryPlayback playback(recording);
        ASSERT_TRUE(playback.play(60s));
        // Also sets width and height, which the tests use as the size of finalPicture.
        finalPicture = playback.viewer->snapshot(width, height);
        totalMs = playback.player.playbackTime().totalMs;
        playback.player.stop();
    }

    // Returns the exit code of the export, 0 on success. messages is replaced each time, so a
    // check on it sees the text of the latest export and nothing from those before.
    int exportTo(const ExportRequest& request) {
        std::ostringstream out;
        const int code = runExport(request, out, false);
        messages = out.str();
        return code;
    }

    // Must stay ahead of recording, whose initialiser calls logs.path(): members are initialised
    // in the order they are declared.
    LogCapture logs;
    std::filesystem::path recording = logs.path() / "demo.as2";
    std::vector<std::uint32_t> finalPicture;
    int width = 0, height = 0;
    std::int64_t totalMs = 0;
    std::string messages;
};

TEST_F(RecordingExportTest, TheVideoLastsAsLongAsTheRecordingAndEndsWithThePlayersPicture) {
    ExportRequest request;
    request.recording = recording.string();
    request.output = logs.path() / "demo.mp4";
    ASSERT_EQ(exportTo(request), 0) << messages;
    EXPECT_NE(messages.find("Exported"), std::string::npos) << messages;

    auto probe = probeVideo(request.output);
    ASSERT_EQ(probe.count("error"), 0u) << probe["error"];
    EXPECT_EQ(probe["codec_name"], "h264");
    EXPECT_EQ(probe["r_frame_rate"], "10/1");
    // stol throws on the empty string that a missing key would give, so a failed probe has to stop
    // the test above.
    const long frames = std::stol(probe["nb_read_frames"]);
    // At 10 frames a second a frame lasts 100 ms, so a recording of 3000 ms would give 30 frames,
    // one more or less allowed for the rounding at the end.
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(totalMs) / 100.0, 1.0);
    const std::string last = decodeFrame(request.output, frames - 1);
    ASSERT_FALSE(last.empty());
    // Video coding loses detail, so the pictures are compared by PSNR: 40 dB is a root mean square
    // error of about 2.5 of 255 levels.
    EXPECT_GE(picturePsnrDb(last, width, 0, 0, finalPicture.data(), width, height, width), 40.0);

    // A clip: a second of it at 5 frames a second.
    ASSERT_GT(totalMs, 1200);
    // The request is used again, so what isn't set here stays as it was for the whole video. The
    // clip runs from 100 to 1100 ms, inside the recording by the check above, and 1 s at 5 frames
    // a second is 5 frames.
    request.output = logs.path() / "clip.mp4";
    request.framesPerSecond = 5;
    request.from = PlaybackMoment{false, 100};
    request.to = PlaybackMoment{false, 1100};
    ASSERT_EQ(exportTo(request), 0) << messages;
    probe = probeVideo(request.output);
    EXPECT_NEAR(std::stod(probe["nb_read_frames"]), 5.0, 1.0);
}

TEST_F(RecordingExportTest, AFrameExportIsTheViewersPictureOfThatMoment) {
    ExportRequest request;
    request.kind = ExportRequest::Kind::frame;
    request.recording = recording.string();
    request.output = logs.path() / "end.png";
    request.moment = PlaybackMoment{true, 0};
    ASSERT_EQ(exportTo(request), 0) << messages;
    int w = 0, h = 0;
    EXPECT_EQ(pngPixels(request.output, w, h), finalPicture);
    // The pixels are compared as one flat list, which a picture of another shape could match; the
    // width settles the shape.
    EXPECT_EQ(w, width);

    request.output = logs.path() / "start.png";
    request.moment = PlaybackMoment{false, 0};
    ASSERT_EQ(exportTo(request), 0) << messages;
    EXPECT_NE(pngPixels(request.output, w, h), finalPicture) << "the desktop moved during the recording";

    // Errors: a folder that does not exist, a file that is no recording.
    request.output = logs.path() / "missing" / "x.png";
    // Exit code 2 is expected both for an output that can't be written and for an input that can't
    // be used; the message tells them apart.
    EXPECT_EQ(exportTo(request), 2);
    EXPECT_NE(messages.find("cannot write"), std::string::npos) << messages;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the export opens the file.
    std::ofstream(logs.path() / "text.as2") << "not a recording";
    request.recording = (logs.path() / "text.as2").string();
    // Back to a folder that exists, so that the recording is what fails.
    request.output = logs.path() / "y.png";
    EXPECT_EQ(exportTo(request), 2);
    EXPECT_NE(messages.find("not a usable recording"), std::string::npos) << messages;
}

// The opening and two updates recorded in the same millisecond: straight
// playback and a seek show the second update at once, so no frame shows a
// picture between them, not even that of a moment before the first record.
TEST_F(RecordingExportTest, APictureThatLastsNoTimeIsNoFramesPicture) {
    const PixelFormat format = pixelFormatFor(8, 4);
    const std::filesystem::path file = logs.path() / "same-moment.as2";
    // Three records share the time 100 and the last one comes at 900. The colour 0x336699 is
    // replaced within its own millisecond and so must not turn up in an export.
    RecordingBuilder()
        .header("3#1700000000#100#0#Carol")
        .record(1700000000, 100, agentstream::handshake(48, 32, "Carol"))
        .record(1700000000, 100, agentstream::solidUpdate(format, 0, 0, 48, 32, 0x336699))
        .record(1700000000, 100, agentstream::solidUpdate(format, 0, 0, 48, 32, 0xCC3300))
        .record(1700000000, 900, agentstream::solidUpdate(format, 0, 0, 48, 32, 0x00AA00))
        .write(file);
    // 0 lies before the first record, 100 on the records that share a time, and 899 is the last
    // millisecond before the update at 900, which the end shows.
    const struct {
        PlaybackMoment moment;
        std::uint32_t rgb;
    } cases[] = {{{false, 0}, 0xCC3300}, {{false, 100}, 0xCC3300}, {{false, 899}, 0xCC3300}, {{true, 0}, 0x00AA00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment.atEnd ? std::string("end") : std::to_string(c.moment.milliseconds) + " ms");
        ExportRequest request;
        request.kind = ExportRequest::Kind::frame;
        request.recording = file.string();
        request.output = logs.path() / "moment.png";
        request.moment = c.moment;
        ASSERT_EQ(exportTo(request), 0) << messages;
        int w = 0, h = 0;
        // PNG loses nothing, so each of the 48 x 32 pixels must match exactly.
        EXPECT_EQ(pngPixels(request.output, w, h), std::vector<std::uint32_t>(48 * 32, c.rgb));
    }
}

TEST_F(RecordingExportTest, ARecordingCutShortExportsToItsLastWholeRecordAndSaysSoOnce) {
    const auto size = std::filesystem::file_size(recording);
    const std::filesystem::path cut = logs.path() / "cut.as2";
    std::filesystem::copy_file(recording, cut);
    // Dropping the last 7 bytes leaves the final record incomplete. This is done to a copy.
    std::filesystem::resize_file(cut, size - 7);
    ExportRequest request;
    request.recording = cut.string();
    request.output = logs.path() / "cut.mp4";
    ASSERT_EQ(exportTo(request), 0) << messages;
    const std::string said = "the recording ends early";
    // Has to stop the test when nothing is found: npos + 1 wraps to 0, and the search for a second
    // mention below would then pass without a first.
    ASSERT_NE(messages.find(said), std::string::npos) << messages;
    EXPECT_EQ(messages.find(said, messages.find(said) + 1), std::string::npos) << "said more than once";
    // More than half a second of video at 10 frames a second, so the early end didn't cost the
    // records before it.
    EXPECT_GT(std::stol(probeVideo(request.output)["nb_read_frames"]), 5);
}

}  // namespace

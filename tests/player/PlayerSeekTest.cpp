// Seeking in a recording of the demo agent's desktop (Tight with its zlib
// streams, the update cache): after any seek, either way, the viewer shows
// exactly the picture that straight playback shows at that moment.
#include "DemoRecording.h"
#include "Player/MemoryViewer.h"
#include "Player/Player.h"
#include "PortFinder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;

using Picture = std::vector<std::uint32_t>;

// A player into a display-free viewer that keeps the picture of every moment
// it settles at, as [shown, next) intervals of the recording's time.
class PictureTakingPlayer : public Player {
public:
    struct Settled {
        std::int64_t shownMs;
        std::int64_t nextMs;  // INT64_MAX at the end
        Picture picture;
    };

    PictureTakingPlayer(const std::string& file, PlayerOptions playerOptions)
        : Player(file, inProcessViewerFactory<MemoryViewer>([this](std::shared_ptr<MemoryViewer> v) { viewer = v; }),
                 std::move(playerOptions)) {}
    ~PictureTakingPlayer() override { stop(); }

    std::shared_ptr<MemoryViewer> viewer;
    std::vector<Settled> settledPoints;  // the playback thread's, read after stop()

    Picture picture() const {
        int w = 0, h = 0;
        return viewer->snapshot(w, h);
    }

protected:
    void onSettled(std::int64_t shownMs, std::optional<std::int64_t> nextMs) override {
        if (!takePictures) return;
        const std::int64_t next = nextMs.value_or(INT64_MAX);
        if (!settledPoints.empty() && settledPoints.back().shownMs == shownMs && settledPoints.back().nextMs == next) return;
        settledPoints.push_back({shownMs, next, picture()});
    }

public:
    bool takePictures = false;
};

PlayerOptions seekOptions() {
    PlayerOptions o;
    o.controlPort = freeLoopbackPort();
    o.framebufferPort = freeLoopbackPort();
    o.endOfRecordingWait = 0ms;
    o.snapshotSpacing = 250ms;
    return o;
}

bool waitShown(const Player& player, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto s = player.state();
        if (!s.seeking && s.settled) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::size_t differingPixels(const Picture& a, const Picture& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

TEST(PlayerSeekTest, EverySeekShowsThePictureOfStraightPlaybackAtThatMoment) {
    LogCapture logs;
    const std::string recording = (logs.path() / "demo.as2").string();
    const std::string* file = &recording;
    DemoRecordingOptions options;
    options.updates = 60;
    LivePicture live;
    ASSERT_NO_FATAL_FAILURE(recordDemoSession(recording, options, live)) << logs.text();

    // Straight playback, without waiting, keeps the picture of each moment.
    std::vector<PictureTakingPlayer::Settled> straight;
    {
        PictureTakingPlayer player(*file, seekOptions());
        player.takePictures = true;
        player.setSpeedIndex(noWaitingSpeedIndex);
        auto played = std::async(std::launch::async, [&] { return player.start(); });
        // A player whose controls were used stays at the end.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!player.state().ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(player.state().ended) << logs.text();
        player.stop();
        ASSERT_TRUE(played.get()) << player.failure();
        straight = std::move(player.settledPoints);
    }
    ASSERT_GE(straight.size(), 20u);
    const std::int64_t total = straight.back().shownMs;
    ASSERT_GT(total, 1000) << "the recording should last a few seconds";
    // The picture straight playback shows at ms.
    const auto straightAt = [&](std::int64_t ms) -> const Picture* {
        for (const auto& s : straight)
            if (s.shownMs <= ms && ms < s.nextMs) return &s.picture;
        return nullptr;
    };

    // Moments inside settled intervals (a moment between two records of one
    // message has no picture of its own), visited forward and back.
    std::vector<std::int64_t> moments;
    for (const double at : {0.5, 0.8, 0.3, 0.05, 0.999, 0.6, 0.61, 0.2}) {
        auto ms = static_cast<std::int64_t>(at * static_cast<double>(total));
        while (!straightAt(ms) && ms < total) ++ms;
        moments.push_back(ms);
    }
    moments.push_back(total);

    // Snapshots of the player's own viewer, and of an index player's that
    // plays the recording at full speed beside it (seeks made while it runs
    // wait for it, or play on, or put back its snapshots).
    for (const bool indexAhead : {false, true}) {
        SCOPED_TRACE(indexAhead ? "with an index player" : "with its own snapshots");
        PlayerOptions playerOptions = seekOptions();
        playerOptions.indexAhead = indexAhead;
        PictureTakingPlayer player(*file, playerOptions);
        player.setPaused(true);
        auto played = std::async(std::launch::async, [&] { return player.start(); });
        for (const std::int64_t ms : moments) {
            SCOPED_TRACE("seek to " + std::to_string(ms) + " ms");
            player.seek(ms);
            ASSERT_TRUE(waitShown(player, 10s)) << "seeking " << player.state().seeking << " settled "
                                                << player.state().settled << " elapsed " << player.state().elapsedMs;
            EXPECT_EQ(player.state().elapsedMs, ms);
            const Picture* expected = straightAt(ms);
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(differingPixels(player.picture(), *expected), 0u);
        }
        EXPECT_GE(player.snapshotStats().count, 3u) << "the seeks back put snapshots back";
        EXPECT_FALSE(logs.contains("cannot put the viewer back"));
        player.stop();
        EXPECT_TRUE(played.get());
    }
}

}  // namespace

#include "Player/export/RecordingExport.h"

#include "Player/MemoryViewer.h"
#include "Player/Player.h"
#include "Player/export/ExportProgress.h"
#include "Player/export/VideoWriter.h"
#include "winfront/PngWriter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

namespace {

// The player as a hidden front end: records go out as fast as the viewer
// takes them, and every settled moment becomes the frames (or the picture)
// it stands for.
class ExportPlayer : public Player {
public:
    ExportPlayer(const ExportRequest& exportRequest, std::ostream& out, bool onTerminal)
        : Player(exportRequest.recording,
                 inProcessViewerFactory<MemoryViewer>([this](std::shared_ptr<MemoryViewer> v) { viewer = std::move(v); }),
                 exportOptions()),
          request(exportRequest),
          messages(out),
          terminal(onTerminal) {}
    ~ExportPlayer() override { stop(); }

    bool isExternal() override { return true; }
    bool isHidden() override { return true; }

    // Opens the output once the recording's length is known.
    bool prepare() {
        if (request.kind == ExportRequest::Kind::frame) return true;
        VideoSettings settings;
        settings.framesPerSecond = request.framesPerSecond;
        settings.subsampledChroma = request.subsampledChroma;
        if (!video.open(request.output, settings)) return fail(video.failure());
        return true;
    }

    bool finishOutput() {
        if (!failureText.empty()) return false;
        if (!done) return fail(recording().totalMs() == 0 && !picturesSeen ? "the recording holds no picture"
                                                                             : "the playback ended before the export");
        if (request.kind == ExportRequest::Kind::video) {
            if (!video.finish()) return fail(video.failure());
            if (progress) progress->finish();
        }
        return true;
    }

    const std::string& failureReason() const { return failureText; }

protected:
    bool prepareExternal() override {
        // The header is read after this; the stretch is fixed on the first
        // settled moment, when the total is known.
        return true;
    }

    void onSettled(std::int64_t shownMs, std::optional<std::int64_t> nextMs) override {
        if (done || !failureText.empty() || !viewer) return;
        picturesSeen = true;
        if (request.kind == ExportRequest::Kind::frame)
            settleFrame(nextMs);
        else
            settleVideo(shownMs, nextMs);
        if (done || !failureText.empty()) closeAll();
    }

    // The records before the next frame's moment (or up to the picture's)
    // go to the viewer in one write.
    std::int64_t joinRecordsUpTo(std::int64_t) override {
        if (request.kind == ExportRequest::Kind::frame)
            return request.moment.atEnd ? std::numeric_limits<std::int64_t>::max() : request.moment.milliseconds;
        if (!stretch) return std::numeric_limits<std::int64_t>::min();
        if (frames > lastFrame()) return std::numeric_limits<std::int64_t>::max();
        return frameMoment(frames) - 1;
    }

    void onCutShort(const std::string& what) override {
        if (progress) progress->abandon();
        messages << "opplay: " << what << std::endl;
    }

private:
    static PlayerOptions exportOptions() {
        PlayerOptions o;
        o.keepsSnapshots = false;  // the export only plays forward
        return o;
    }

    bool fail(const std::string& why) {
        if (failureText.empty()) failureText = why;
        return false;
    }

    void settleFrame(std::optional<std::int64_t> nextMs) {
        const PlaybackMoment& moment = request.moment;
        // The picture of a moment lasts until the next record.
        if (moment.atEnd ? nextMs.has_value() : nextMs && moment.milliseconds >= *nextMs) return;
        bool written = false;
        viewer->readPicture([&](const std::uint32_t* pixels, int width, int height) {
            written = width > 0 && height > 0 && writePng(request.output, pixels, width, height);
        });
        if (!written) {
            fail("cannot write " + request.output.string());
            return;
        }
        done = true;
    }

    void settleVideo(std::int64_t shownMs, std::optional<std::int64_t> nextMs) {
        if (!stretch) {
            const std::int64_t total = recording().totalMs();
            const std::int64_t from = request.from.atEnd ? total : std::min(request.from.milliseconds, total);
            const std::int64_t to =
                !request.to || request.to->atEnd ? total : std::clamp(request.to->milliseconds, from, total);
            stretch = Stretch{from, to};
            progress = std::make_unique<ExportProgress>(messages, terminal, std::chrono::milliseconds(to - from));
        }
        // Every frame whose moment comes before the next record shows this
        // picture; frames of a moment before the first settled one show the
        // first picture there is. The last frame is the moment `to` itself,
        // so that a video of the whole recording ends with its last picture.
        for (;;) {
            if (frames > lastFrame()) {
                done = true;
                break;
            }
            const std::int64_t tick = frameMoment(frames);
            if (nextMs && tick >= *nextMs) break;
            if (!writeFrame()) return;
            ++frames;
        }
        progress->update(std::chrono::milliseconds(std::clamp(shownMs, stretch->from, stretch->to) - stretch->from));
    }

    std::int64_t lastFrame() const { return (stretch->to - stretch->from) * request.framesPerSecond / 1000; }
    // The moment frame i shows; the last is the stretch's end itself.
    std::int64_t frameMoment(std::int64_t i) const {
        return i == lastFrame() ? stretch->to : stretch->from + i * 1000 / request.framesPerSecond;
    }

    bool writeFrame() {
        const int updates = viewer->updateCount();
        if (frames > 0 && updates == updatesAtLastFrame) return video.repeatFrame() || fail(video.failure());
        updatesAtLastFrame = updates;
        bool written = false;
        viewer->readPicture([&](const std::uint32_t* pixels, int width, int height) {
            written = width > 0 && height > 0 && video.writeFrame(pixels, width, height, width);
        });
        return written || fail(video.failure().empty() ? "the viewer has no picture" : video.failure());
    }

    struct Stretch {
        std::int64_t from;
        std::int64_t to;
    };

    const ExportRequest request;
    std::ostream& messages;
    const bool terminal;
    std::shared_ptr<MemoryViewer> viewer;
    VideoWriter video;
    std::unique_ptr<ExportProgress> progress;
    std::optional<Stretch> stretch;
    std::int64_t frames = 0;
    int updatesAtLastFrame = -1;
    bool picturesSeen = false;
    bool done = false;
    std::string failureText;
};

}  // namespace

int runExport(const ExportRequest& request, std::ostream& messages, bool terminal) {
    auto player = std::make_unique<ExportPlayer>(request, messages, terminal);
    if (!player->prepare()) {
        messages << "opplay: " << player->failureReason() << std::endl;
        return 2;
    }
    const bool played = player->start();
    const std::string why = player->failure();
    player->stop();
    if (!played || !why.empty()) {
        messages << "opplay: " << (why.empty() ? "cannot play " + request.recording : why) << std::endl;
        return 2;
    }
    if (!player->finishOutput()) {
        messages << "opplay: " << player->failureReason() << std::endl;
        return 2;
    }
    return 0;
}

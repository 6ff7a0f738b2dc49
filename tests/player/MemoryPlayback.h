#pragma once

// A recording played into the display-free viewer on free loopback ports,
// without the pause after the last record.
#include "Player/MemoryViewer.h"
#include "Player/Player.h"
#include "PortFinder.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

struct MemoryPlayback {
    explicit MemoryPlayback(const std::filesystem::path& file)
        : player(file.string(),
                 inProcessViewerFactory<MemoryViewer>([this](std::shared_ptr<MemoryViewer> v) {
                     v->auditPicture(pictureAudit);
                     viewer = std::move(v);
                 }),
                 options()) {}

    // Plays the whole recording; false when it failed or did not end in time.
    bool play(std::chrono::seconds timeout) {
        auto played = std::async(std::launch::async, [this] { return player.start(); });
        return played.wait_for(timeout) == std::future_status::ready && played.get();
    }

    // The viewer's picture compared with its framebuffer after every update.
    std::shared_ptr<PictureAudit> pictureAudit = std::make_shared<PictureAudit>();
    std::shared_ptr<MemoryViewer> viewer;  // set when the player makes it
    Player player;

private:
    static PlayerOptions options() {
        PlayerOptions o;
        o.controlPort = freeLoopbackPort();
        o.framebufferPort = freeLoopbackPort();
        o.endOfRecordingWait = std::chrono::milliseconds(0);
        return o;
    }
};

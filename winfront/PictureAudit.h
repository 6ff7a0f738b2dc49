#pragma once

#include "rfb/RfbClient.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// A diagnostic of the viewers: after every update the picture the viewer
// shows is compared, whole, with the protocol client's framebuffer, and the
// first difference is kept with the number of the update that made it. A
// viewer audits only when it is given one (tests, and `opview` with
// OPVIEW_PICTURE_CHECK set): a comparison costs a pass over the screen.
class PictureAudit {
public:
    // Called by the session thread at the end of an update, while the
    // viewer's picture cannot change.
    void check(const std::uint32_t* picture, int width, int height, std::uint32_t colourMask, const RfbClient& client);

    int updatesChecked() const;
    int updatesDiffering() const;
    // The first difference, described; nothing while every update matched.
    std::optional<std::string> firstDifference() const;
    // One line: how many updates were checked, how many differed, the first
    // difference.
    std::string summary() const;

private:
    mutable std::mutex lock;  // the session thread writes, others read
    int checked = 0;
    int differing = 0;
    std::optional<std::string> first;
};

#pragma once

// The window's picture of a protocol client that has no window: the drawing
// notifications are installed on the client and go to a FrameMirror exactly
// as the window viewer routes them (every report of written pixels widens
// the area, a rectangle's or an update's end converts it). After every
// update the whole picture is compared with the framebuffer (after a size
// change inside the update, once the new size is announced), so a decoder
// that writes pixels it does not report, or reports the wrong area, is found
// at the update where it happens. Used by the decoder tests, the capture
// tests and the server-stream fuzz target.
//
// Notifications already installed on the client stay in force: each one is
// called after the picture has done its part. Pixels never written since a
// resize are placeholders on both sides (the window shows its empty-screen
// colour where the framebuffer holds zeros), so the picture starts from the
// framebuffer as it is when the check is attached, and a new size starts in
// the colour of a zeroed pixel.

#include "rfb/RfbClient.h"
#include "winfront/FrameMirror.h"
#include "winfront/PictureAudit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class WindowPictureCheck {
public:
    // Attaches to the client (a stand-in viewer under viewerTag when none is
    // attached, so that the decoders report what they write). Must not
    // outlive the client, and only one check per client. A framebuffer of
    // more than maxPixels is neither mirrored nor checked (a fuzzer's
    // resizes would spend its time converting), until a resize makes it
    // smaller again.
    explicit WindowPictureCheck(RfbClient* client, std::size_t maxPixels = SIZE_MAX);
    ~WindowPictureCheck();
    WindowPictureCheck(const WindowPictureCheck&) = delete;
    WindowPictureCheck& operator=(const WindowPictureCheck&) = delete;

    // Ends an update as the window does (converts what is left) and
    // compares, for callers that decode rectangles without the message loop.
    void endUpdate();

    // The first difference seen at the end of an update, described with the
    // update's number and position; nothing while every update matched.
    std::optional<std::string> firstMismatch() const { return audit.firstDifference(); }
    int updatesChecked() const { return audit.updatesChecked(); }
    const BackBuffer& picture() const { return mirror.picture(); }

private:
    static WindowPictureCheck* of(RfbClient* client);
    void install();
    void restart();
    void compare();

    RfbClient* client;
    std::size_t maxPixels;
    bool active = true;            // the framebuffer is within maxPixels
    ViewerNotifications previous;  // what was installed before
    bool attachedStandIn = false;
    bool comparePending = false;   // the update ended before its size change was announced
    FrameMirror mirror;
    PictureAudit audit;
};

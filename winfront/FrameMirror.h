#pragma once

#include "rfb/RfbClient.h"
#include "winfront/BackBuffer.h"

#include <optional>

// The window's picture of the remote screen, kept equal to the protocol
// client's framebuffer. The decoders write into the framebuffer and report
// what they wrote, a fill for every run of equal pixels; converting each
// report on the spot would cost a call chain per run, so the reports only
// widen the area written since the last conversion, and the area is
// converted once when its rectangle or update ends. That paints the same
// picture, as long as every pixel written lies inside some report.
//
// Not thread-safe: the window guards the picture with its drawing lock; the
// area written is touched only by the thread that decodes.
class FrameMirror {
public:
    // The area of a conversion, in framebuffer pixels.
    struct Area {
        int left = 0, top = 0, width = 0, height = 0;
        bool empty() const { return width <= 0 || height <= 0; }
    };

    const BackBuffer& picture() const { return backBuffer; }
    BackBuffer& picture() { return backBuffer; }

    // A new picture of the remote size in one colour, shown until the
    // decoders have written over it. Touches only the picture (the window
    // calls it from its own thread); an area still unconverted is clipped
    // to the new size when it is converted.
    void reset(int width, int height, std::uint32_t colour);
    // The remote screen was announced anew (a size change, a new pixel
    // format): a picture of the same size stays as it is, since the
    // framebuffer kept its pixels or a whole update follows; a new size
    // starts in one colour. The area still unconverted stays pending.
    void resize(int width, int height, std::uint32_t colour);

    // The picture has the framebuffer's size, so the framebuffer's pixels
    // can be converted into it. Not so between a size change inside an
    // update and the announcement of the new size at the update's end.
    bool fits(const RfbClient& client) const;

    // The decoders wrote pixels inside (x, y, w, h): a fill, a run area, a
    // pixel block or the destination of a copy. Empty areas are ignored.
    void noteWritten(int x, int y, int w, int h);
    // The same for a batch of one-colour regions.
    void noteWritten(const SolidRegion* regions, int count);

    // Converts the area written since the last conversion from the client's
    // framebuffer into the picture and returns it. Empty when there was
    // nothing, or when the picture does not fit the framebuffer (a size
    // change not yet announced, a framebuffer not yet reallocated for a new
    // pixel format): the area then stays pending for the picture that will.
    Area convertWritten(const RfbClient& client);

private:
    BackBuffer backBuffer;
    std::optional<PixelConverter> converter;
    // Bounds of the pixels written and not yet converted (none while
    // right <= left).
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The first pixel where a picture and a framebuffer differ, as a check of
// the invariant above sees it.
struct PictureDifference {
    int x = 0, y = 0;
    std::uint32_t shown = 0;     // in the picture, colour bits only
    std::uint32_t expected = 0;  // the framebuffer's pixel converted the same way
    long count = 0;              // pixels that differ in all
};

// Compares a picture (width x height pixels 0x??RRGGBB, rows without
// padding; only the bits of colourMask count) with the client's framebuffer
// converted as the window converts it; nothing when they are equal. Sizes
// that differ count as a difference at (0, 0) with every pixel different.
std::optional<PictureDifference> comparePicture(const std::uint32_t* picture, int width, int height,
                                                std::uint32_t colourMask, const RfbClient& client);
inline std::optional<PictureDifference> comparePicture(const BackBuffer& picture, const RfbClient& client) {
    return comparePicture(picture.data(), picture.width(), picture.height(), 0xFFFFFFFFu, client);
}

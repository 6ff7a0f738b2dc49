#include "winfront/PictureAudit.h"

#include "winfront/FrameMirror.h"

#include <cstdio>

void PictureAudit::check(const std::uint32_t* picture, int width, int height, std::uint32_t colourMask,
                         const RfbClient& client) {
    const std::optional<PictureDifference> d = comparePicture(picture, width, height, colourMask, client);
    std::lock_guard guard(lock);
    ++checked;
    if (!d) return;
    ++differing;
    if (first) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "after update %d the picture differs from the framebuffer in %ld pixels, first at %d,%d: "
                  "shows %06X, framebuffer %06X",
                  checked, d->count, d->x, d->y, d->shown & 0xFFFFFFu, d->expected & 0xFFFFFFu);
    first = text;
}

int PictureAudit::updatesChecked() const {
    std::lock_guard guard(lock);
    return checked;
}

int PictureAudit::updatesDiffering() const {
    std::lock_guard guard(lock);
    return differing;
}

std::optional<std::string> PictureAudit::firstDifference() const {
    std::lock_guard guard(lock);
    return first;
}

std::string PictureAudit::summary() const {
    std::lock_guard guard(lock);
    std::string text = "picture check: " + std::to_string(checked) + " updates checked, " +
                       std::to_string(differing) + " differed";
    if (first) text += "; " + *first;
    return text;
}

#pragma once

// Where one rectangle's pixels go, decided once per rectangle. Behind the
// default output callbacks, inside the framebuffer, a decoder writes the
// pixels itself and tells the viewer what it wrote through the hooks looked
// up here; otherwise every fill and block goes through the client's
// fill-rectangle and put-bitmap callbacks, which tell the viewer themselves.
// Private to rfb/decoders.

#include "rfb/FrameBufferOps.h"
#include "rfb/RfbClient.h"
#include "rfb/decoders/DecoderState.h"

#include <cstddef>
#include <cstdint>

template <typename Pixel>
class RectOutput {
public:
    RectOutput(RfbClient* client, int x, int y, int w, int h) : client_(client) {
        direct_ = usesDefaultOutput(client) && directWritable(client, x, y, w, h);
        if (!direct_) return;
        stride_ = static_cast<std::size_t>(client->allocatedWidth);
        // No viewer, or one that reads the framebuffer itself, hears nothing.
        if ((client->extension && client->extension->directDraw) || !viewerAttached(client)) return;
        onPixels_ = client->viewer.onPixelRegion;
        onSolid_ = client->viewer.onSolidRegion;
        onSolids_ = client->viewer.onSolidRegions;
        onRunArea_ = client->viewer.onRunArea;
    }

    RfbClient* client() const { return client_; }

    // The decoder may write the framebuffer itself: at(), stride() and the
    // reports below apply. Otherwise fill() and put() do the writing.
    bool direct() const { return direct_; }
    Pixel* at(int x, int y) const {
        return reinterpret_cast<Pixel*>(client_->pixels) + static_cast<std::size_t>(y) * stride_ +
               static_cast<std::size_t>(x);
    }
    std::size_t stride() const { return stride_; }  // framebuffer pixels per row

    // Through the client's callbacks.
    void fill(int x, int y, int w, int h, Pixel colour) const {
        if (client_->callbacks.fillRectangle) client_->callbacks.fillRectangle(client_, x, y, w, h, colour);
    }
    void put(const void* pixels, int x, int y, int w, int h) const {
        if (client_->callbacks.putBitmap)
            client_->callbacks.putBitmap(client_, static_cast<const std::uint8_t*>(pixels), x, y, w, h);
    }

    // What a decoder wrote itself, told to the viewer.
    void reportPixels(int x, int y, int w, int h) const {
        if (onPixels_) onPixels_(client_, x, y, w, h);
    }
    void reportSolid(int x, int y, int w, int h) const {
        if (onSolid_) onSolid_(client_, x, y, w, h);
    }
    // The viewer takes one-colour regions in batches.
    bool takesSolidBatches() const { return onSolids_ != nullptr; }
    void reportSolids(const SolidRegion* regions, int count) const { onSolids_(client_, regions, count); }
    // The viewer takes a run-length tile as the one area its runs covered.
    bool takesRunAreas() const { return onRunArea_ != nullptr; }
    void reportRunArea(int x, int y, int w, int h) const { onRunArea_(client_, x, y, w, h); }

private:
    RfbClient* client_;
    bool direct_ = false;
    std::size_t stride_ = 0;
    bool (*onPixels_)(RfbClient*, int, int, int, int) = nullptr;
    bool (*onSolid_)(RfbClient*, int, int, int, int) = nullptr;
    void (*onSolids_)(RfbClient*, const SolidRegion*, int) = nullptr;
    bool (*onRunArea_)(RfbClient*, int, int, int, int) = nullptr;
};

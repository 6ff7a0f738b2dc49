/*
 * A pure interface through which the protocol client reports what it read from the agent:
 * connection and capability changes, screen regions, cursor, clipboard and recording. It also asks
 * back through it, since the cache calls return state or the evicted entries for the client to
 * use. The one implementation shown is the viewer, which draws, forwards to the control channel or
 * passes the call to its cache manager.
 */
#pragma once

#include <cstdint>
#include <string>

struct SolidRegion;

// The protocol client's events, implemented by the viewer.
class RDCoreListener {
public:
    virtual void onCapabilities() = 0;
    virtual void onConnected() = 0;
    virtual void onMonitorCountChanged() = 0;
    virtual void onLogMessage(const std::string& text) = 0;
    virtual void onFrameBufferResize(int width, int height) = 0;
    virtual bool onRegionUpdatedDirect(int x, int y, int w, int h) = 0;
    virtual bool onRegionUpdated(int x, int y, int w, int h) = 0;
    virtual void onDrawBegin(bool flag) = 0;
    virtual bool onSolidRegion(int x, int y, int w, int h) = 0;
    virtual void onSolidRegions(const SolidRegion* regions, int count) = 0;
    virtual bool onPixelRegion(int x, int y, int w, int h) = 0;
    virtual bool onCopyRegion(int srcX, int srcY, int w, int h, int dstX, int dstY) = 0;
    virtual void onDrawEnd() = 0;
    virtual void onControlChanged(bool customerYielded) = 0;
    virtual void onStartRecording() = 0;
    virtual void onServerVersion() = 0;
    virtual void onForegroundWindowInvalid(bool invalid) = 0;
    virtual void onUACRequest(bool request) = 0;
    virtual bool cacheReplayPending() = 0;
    virtual bool cacheEntryOpen() = 0;
    virtual void openCacheEntry(std::uint32_t number) = 0;
    virtual void setCacheReplayUid(std::uint32_t uid) = 0;
    virtual void commitCacheEntry() = 0;
    virtual void clearCache() = 0;
    // The evicted uids, 4 bytes each, least significant byte first.
    virtual std::string takeEvictedEntries() = 0;
    virtual void onServerCutText(const char* text, int length) = 0;
    virtual bool onCursorPos(int x, int y) = 0;
    virtual void onCursorShape(int hotX, int hotY, int width, int height, int bytesPerPixel) = 0;
    virtual void onRecordPlay() = 0;
    virtual void onDrawLock(bool take) = 0;

protected:
    // Protected and not virtual: a listener cannot be deleted through this interface, so whoever
    // holds an RDCoreListener pointer never owns the object.
    ~RDCoreListener() = default;
};

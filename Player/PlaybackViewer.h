#pragma once

#include "core/Viewer.h"
#include "core/ViewerParameters.h"

#include <chrono>
#include <functional>
#include <memory>

// What the player needs of the viewer it plays into.
class PlaybackViewer {
public:
    virtual ~PlaybackViewer() = default;
    // Connects to the player's control channel and serves it until it ends.
    virtual void runControlSession() = 0;
    // Runs the window loop on the calling thread until the window closes.
    virtual void run(bool hidden) = 0;
    // Ends the viewer's session and window and waits for its threads.
    virtual void shutDown() = 0;
    // Installs the player's hook, called on the viewer's session thread each
    // time it is about to ask for the next record (before the session).
    // A viewer without the hook never reports a settled point, so the
    // player cannot take snapshots into it (nor seek backwards).
    virtual void setRecordRequestHook(Viewer::RecordRequestHook) {}
};

// A viewer of the session core (the window front end, or a display-free one)
// in that role.
class InProcessViewer : public PlaybackViewer {
public:
    explicit InProcessViewer(std::shared_ptr<Viewer> v) : viewer(std::move(v)) {}

    void runControlSession() override { viewer->runControlSession(); }
    void run(bool hidden) override {
        if (hidden) viewer->getParameters()->hidden = true;
        viewer->run();
    }
    void shutDown() override {
        viewer->stop();
        viewer->closeGUI();
        viewer->waitSessionEnd(std::chrono::seconds(5));
    }
    void setRecordRequestHook(Viewer::RecordRequestHook hook) override { viewer->setRecordRequestHook(std::move(hook)); }
    const std::shared_ptr<Viewer>& get() const { return viewer; }

private:
    std::shared_ptr<Viewer> viewer;
};

// Creates the viewer that plays a recording, from the settings the player
// derived from the recording's header.
using ViewerFactory = std::function<std::shared_ptr<PlaybackViewer>(std::shared_ptr<ViewerParameters>)>;

// The factory for a viewer class V of the session core; created, if given,
// receives each viewer made (tests keep it to look at its pixels).
template <class V>
ViewerFactory inProcessViewerFactory(std::function<void(std::shared_ptr<V>)> created = {}) {
    return [created](std::shared_ptr<ViewerParameters> params) {
        auto viewer = std::make_shared<V>(std::move(params));
        if (created) created(viewer);
        return std::make_shared<InProcessViewer>(viewer);
    };
}

#pragma once

#include "Player/Player.h"
#include "winfront/qt/QtFileChooser.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PlaybackControl;
class WinViewer;
class WindowSystem;

// The player with the window front end: the recording plays into a
// WinViewer on the Qt window system, the file chooser asks for a recording
// that cannot be opened, and the window's title shows how far the playback
// has come. With a playback control the window also has the controls
// (QtPlaybackBar): a bar under the picture with the time, a timeline to
// seek on, the pause state and the speed, the playback keys and the pause
// and speed items of the window menu. The Qt application must exist on the
// thread that calls start().
//
// Threads: the controls run on the GUI thread (the one that calls start())
// and call the control there; its calls return at once.
class WinPlayer : public Player {
public:
    // Shows the chooser and returns the file the user picked, or nothing.
    using FileChooser = std::function<std::optional<std::string>(const FileChooserRequest&)>;

    explicit WinPlayer(std::string fileName, PlayerOptions playerOptions = {},
                       FileChooser fileChooser = chooseExistingFile);
    ~WinPlayer() override;

    // Player::start, with the window's title kept up to date meanwhile.
    bool start() override;
    // Asks for another recording; a confirmed file becomes the one to play.
    // True in every case: a cancelled chooser leaves the name that could
    // not be opened, and start() then gives up.
    bool chooseFile() override;

    // The control the window's controls drive: the player itself unless
    // another is set here (tests). Set before start(); the control must
    // outlive the window loop (start() returns after it).
    void setPlaybackControl(PlaybackControl* control) { installedControl = control; }

    // The window viewer the recording plays into; empty until it exists.
    std::shared_ptr<WinViewer> windowViewer() const;
    // Writes what the window showed last as a PNG file.
    bool writeScreenshot(const std::filesystem::path& file) const;

    // The chooser as the user sees it: its title in the first of the user's
    // languages that has one (Italian or English, else English), and the
    // recordings' filter.
    static FileChooserRequest chooserRequest(const std::vector<std::string>& languages);
    // The window's caption while playing: the recording's own title (the
    // viewer's default caption when it has none) with elapsed and total
    // time, e.g. "Alice [0:12 / 1:05]".
    static std::string playbackTitle(const std::string& title, PlaybackTime time);

protected:
    // Says on the standard error, once, where a damaged recording ended.
    void onCutShort(const std::string& what) override;
    // The control the window is made with, read on the viewer's thread when
    // the window system is made.
    PlaybackControl* playbackControl() {
        PlaybackControl* installed = installedControl;
        return installed ? installed : this;
    }

private:
    void runTitleTicker();
    void stopTitleTicker();

    FileChooser chooser;
    std::atomic<PlaybackControl*> installedControl{nullptr};
    mutable std::mutex viewerMutex;  // the window viewer and its window system, made on the viewer's thread
    std::shared_ptr<WinViewer> viewer;
    std::shared_ptr<WindowSystem> windows;
    std::string baseTitle;

    std::mutex tickerMutex;  // tickerStopping, with tickerWake
    std::condition_variable tickerWake;
    bool tickerStopping = false;
    std::thread ticker;
};

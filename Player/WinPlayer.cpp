/*
 * Plays a recording in a Qt window while a ticker thread keeps the playback time in its title. The
 * factory given to Player builds the window system and the viewer and stores them with the base
 * title under viewerMutex; the ticker picks them up there and posts each new title to the window
 * system. start() runs the ticker for as long as Player::start lasts, and tickerMutex guards the
 * flag that ends it.
 */
#include "Player/WinPlayer.h"

#include "logging/Logger.h"
#include "winfront/PlaybackClock.h"
#include "winfront/WinViewer.h"
#include "winfront/qt/QtWindowSystem.h"
#include "winfront/qt/QtWindowTitle.h"

#include <boost/format.hpp>

#include <atomic>
#include <chrono>

namespace {

const std::string defaultCaption = "HelmixViewer";

// The window seeks anywhere at once: the recording is indexed beside it.
PlayerOptions indexedAhead(PlayerOptions options) {
    options.indexAhead = true;
    return options;
}

}  // namespace

// The factory captures `this` before the members below Player exist, so it must not be called
// until construction is over.
WinPlayer::WinPlayer(std::string fileName, PlayerOptions playerOptions, FileChooser fileChooser)
    : Player(
          std::move(fileName),
          [this](std::shared_ptr<ViewerParameters> params) {
              // Made on the player's viewer thread; the windows themselves
              // are created by run() on the thread that calls start().
              auto windowSystem = std::make_shared<QtWindowSystem>();
              // The control is read at this point; one set later does not reach this window
              // system.
              windowSystem->setPlaybackControl(playbackControl());
              auto made = std::make_shared<WinViewer>(params, windowSystem);
              // The three are set under one lock, so the ticker cannot see a window system without
              // its title.
              std::lock_guard lock(viewerMutex);
              viewer = made;
              windows = windowSystem;
              baseTitle = params->title;
              return std::make_shared<InProcessViewer>(made);
          },
          indexedAhead(std::move(playerOptions))),
      chooser(std::move(fileChooser)) {}

WinPlayer::~WinPlayer() {
    // The ticker reads this object's members, and destroying a std::thread that is still joinable
    // would terminate the program.
    stopTitleTicker();
    // The threads call this object's hooks: they end before it goes.
    stop();
}

bool WinPlayer::start() {
    {
        // A stop leaves the flag set; uncleared, a ticker started again would end at once.
        std::lock_guard lock(tickerMutex);
        tickerStopping = false;
    }
    if (!ticker.joinable()) ticker = std::thread(&WinPlayer::runTitleTicker, this);
    const bool played = Player::start();
    stopTitleTicker();
    return played;
}

bool WinPlayer::chooseFile() {
    if (!chooser) return true;
    if (const auto chosen = chooser(chooserRequest(userInterfaceLanguages()))) setFileName(*chosen);
    return true;
}

FileChooserRequest WinPlayer::chooserRequest(const std::vector<std::string>& languages) {
    FileChooserRequest request;
    request.title = "Please choose file to play";
    // The first match decides: "de", "it", "en" gives Italian, "en", "it" gives English. Only the
    // bare codes match, not "it-IT".
    for (const std::string& language : languages) {
        if (language == "it") {
            request.title = "Seleziona il file da riprodurre";
            break;
        }
        if (language == "en") break;
    }
    request.filterDescription = "Application Sharing Orvel";
    request.filterPattern = "*.as2";
    return request;
}

std::string WinPlayer::playbackTitle(const std::string& title, PlaybackTime time) {
    return (title.empty() ? defaultCaption : title) + " [" + elapsedOfTotal(time.elapsedMs, time.totalMs) + "]";
}

void WinPlayer::onCutShort(const std::string& what) { std::fprintf(stderr, "opplay: %s\n", what.c_str()); }

std::shared_ptr<WinViewer> WinPlayer::windowViewer() const {
    std::lock_guard lock(viewerMutex);
    return viewer;
}

bool WinPlayer::writeScreenshot(const std::filesystem::path& file) const {
    // The local pointer keeps the viewer alive while the file is written, without holding
    // viewerMutex.
    const auto shown = windowViewer();
    return shown && shown->writeScreenshot(file);
}

void WinPlayer::runTitleTicker() {
    std::string shown;
    // Whether the title posted last reached the window: before run() has
    // made the window there is none, and the title is posted again.
    auto applied = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lock(tickerMutex);
    // wait_for returns true once a stop is asked for and false when the interval runs out, which
    // makes one more pass. The pass itself holds tickerMutex, then takes viewerMutex inside it.
    while (!tickerWake.wait_for(lock, playbackClockInterval, [this] { return tickerStopping; })) {
        std::shared_ptr<WindowSystem> windowSystem;
        std::string caption;
        {
            std::lock_guard viewerLock(viewerMutex);
            windowSystem = windows;
            caption = baseTitle;
        }
        if (!windowSystem) continue;
        const std::string title = playbackTitle(caption, playbackTime());
        if (title == shown && *applied) continue;
        // Each post gets its own flag, so an older task that runs late cannot mark this title as
        // applied.
        applied = std::make_shared<std::atomic<bool>>(false);
        // The weak pointer keeps a queued task from holding the window system alive; the shared
        // flag may outlive this loop.
        windowSystem->post([weak = std::weak_ptr<WindowSystem>(windowSystem), title, applied] {
            if (const auto target = weak.lock()) *applied = setTopLevelWindowTitle(target->mainWindowId(), title);
        });
        shown = title;
    }
}

void WinPlayer::stopTitleTicker() {
    {
        std::lock_guard lock(tickerMutex);
        tickerStopping = true;
    }
    tickerWake.notify_all();
    // Joined outside the lock, because the ticker must take tickerMutex again to leave its wait.
    if (ticker.joinable()) ticker.join();
}

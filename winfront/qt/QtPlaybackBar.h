#pragma once

// The player's controls in its window: a Qt header, for the files of the Qt
// window layer only.
#include <QWidget>

#include <set>
#include <string>

class PlaybackControl;
class QKeyEvent;
class QLabel;
class QMenu;
class QToolButton;

// The bar under the player's picture: a play/pause button that shows
// whether the playback is paused, elapsed and total time ("0:12 / 1:05"),
// the timeline, where a click or a drag seeks, and the current speed. It
// shows the control's state every playbackClockInterval. The same control
// answers the playback keys and the player's items of the window menu.
//
// Threads: the bar lives on the GUI thread; every call on the control
// returns at once and the playback thread carries it out, so what the bar
// shows catches up with a request at its next refresh. The control must
// outlive the bar.
class QtPlaybackBar final : public QWidget {
public:
    QtPlaybackBar(PlaybackControl& control, QWidget* parent);

    // Shows the control's state now.
    void refresh();
    // Space pauses or resumes, [ and ] step the speed down and up, . plays
    // one screen update while paused, Left and Right seek ten seconds back
    // and on, Home goes to the start. Whether the event was taken: the press
    // of one of these keys, and the release of a press that was; neither
    // reaches the viewer then.
    bool handleKey(const QKeyEvent& key);
    // Appends the pause and speed items to the window menu; their checks
    // follow the state each time the menu opens.
    void addMenuItems(QMenu& menu);

    // ---- For tests ----
    std::string timeText() const;
    std::string speedText() const;
    bool showsPaused() const { return pausedShown; }
    // The timeline's line in the bar's coordinates, one pixel high: its
    // first pixel is the start of the recording, its last the end.
    QRect timelineLine() const;

private:
    class Timeline;

    PlaybackControl& control;
    QToolButton* playButton;
    QLabel* time;
    Timeline* timeline;
    QLabel* speed;
    bool pausedShown = false;
    std::set<int> takenKeys;  // Qt keys whose press acted and whose release is due
};

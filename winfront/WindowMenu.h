#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>

// The window menu: its commands, their groups and texts, and the state of
// each item (enabled or greyed, check mark).
namespace menu {

enum Command : int {
    requestRefresh = 1124,
    startRecording = 1125,
    stopRecording = 1126,
    grabControl = 1127,
    yieldControl = 1128,
    taskManager = 1129,
    changeMonitor = 1130,
    fitScreen = 1131,
    zoomIn = 1132,
    zoomOut = 1133,
    fullColors = 1134,
    colors65536 = 1135,
    colors256 = 1136,
    sendCtrlAltDel = 1137,
    sendCtrlDown = 1138,
    sendCtrlUp = 1139,
    sendAltDown = 1140,
    sendAltUp = 1141,
    sendShiftDown = 1142,
    sendShiftUp = 1143,
    // F8 opens the menu and so never reaches the remote side on its own.
    sendF8 = 1144,
    // Whether the viewer keeps the whole keyboard while its window is
    // active (also switched with Shift+F8).
    keyboardGrab = 1145,
};

struct Item {
    int group;
    Command id;
    const char* text;
    bool checkable;
};

// In menu order; a separator goes before each group.
inline constexpr std::array<Item, 22> items{{
    {1, fullColors, "Full Colors", true},
    {1, colors65536, "65536 Colors", true},
    {1, colors256, "256 Colors", true},
    {2, requestRefresh, "Request Refresh", false},
    {2, taskManager, "Task Manager", false},
    {2, changeMonitor, "Change Monitor", false},
    {3, startRecording, "Start Recording", false},
    {3, stopRecording, "Stop Recording", false},
    {4, grabControl, "Grab Control", false},
    {4, yieldControl, "Yield Control", false},
    {5, fitScreen, "Fit Screen", true},
    {5, zoomIn, "Zoom In", false},
    {5, zoomOut, "Zoom Out", false},
    {6, sendCtrlAltDel, "Send CTRL+ALT+CANC", false},
    {6, sendCtrlDown, "Send CTRL down", false},
    {6, sendCtrlUp, "Send CTRL up", false},
    {6, sendAltDown, "Send ALT down", false},
    {6, sendAltUp, "Send ALT up", false},
    {6, sendShiftDown, "Send SHIFT down", false},
    {6, sendShiftUp, "Send SHIFT up", false},
    {6, sendF8, "Send F8", false},
    {7, keyboardGrab, "Keep Keyboard (Shift+F8)", true},
}};

constexpr bool isCommand(int id) { return id >= requestRefresh && id <= keyboardGrab; }

// The player's window menu, which has none of the items above: a checkable
// "Pause", then one checkable item per playback speed, in the order and
// with the labels of playbackSpeeds and speedLabel (PlaybackControl.h).
inline constexpr int pausePlayback = 1146;
inline constexpr const char* pausePlaybackText = "Pause";
// The item of the speed with index i is firstPlaybackSpeed + i.
inline constexpr int firstPlaybackSpeed = 1147;

struct ItemState {
    bool enabled = true;
    bool checked = false;
    bool operator==(const ItemState&) const = default;
};

// The items' states, changed from several threads (the menu rules run on
// whichever thread raised the event). Each change is published to the
// window under the same lock, so the window sees the changes in the order
// they were made.
class MenuState {
public:
    using Publish = std::function<void(int id, ItemState state)>;

    explicit MenuState(Publish publish = {});
    // Publishes every item's state, then each change; before this call the
    // states change unseen (the menu does not exist yet, or never will).
    void enablePublishing();
    // Sets one item and publishes it when it changed.
    void setEnabled(int id, bool enabled);
    void setChecked(int id, bool checked);
    // Nothing for an id that is not an item.
    std::optional<ItemState> get(int id) const;

private:
    void update(int id, std::optional<bool> enabled, std::optional<bool> checked);

    Publish publish;
    bool publishing = false;

    mutable std::mutex lock;  // states
    std::array<ItemState, items.size()> states{};
};

}  // namespace menu

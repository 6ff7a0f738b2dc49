/*
 * Keeps each menu item's state at the position its id has in items, found by linear search. Both
 * setters go through update, which drops unknown ids and unchanged states, and publishes only
 * after enablePublishing has sent the full set.
 */
#include "winfront/WindowMenu.h"

namespace menu {

namespace {

int indexOf(int id) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == id) return static_cast<int>(i);
    return -1;
}

}  // namespace

MenuState::MenuState(Publish publisher) : publish(std::move(publisher)) {
    // The control items and the task manager wait for the agent's word.
    for (Command greyed : {grabControl, yieldControl, taskManager}) states[indexOf(greyed)].enabled = false;
}

void MenuState::setEnabled(int id, bool enabled) { update(id, enabled, std::nullopt); }

void MenuState::setChecked(int id, bool checked) { update(id, std::nullopt, checked); }

void MenuState::enablePublishing() {
    // Held for the whole round, so another thread's change is published after it. The publisher
    // must not call back into this object: the mutex is not recursive.
    std::lock_guard guard(lock);
    publishing = true;
    if (!publish) return;
    for (std::size_t i = 0; i < items.size(); ++i) publish(items[i].id, states[i]);
}

std::optional<ItemState> MenuState::get(int id) const {
    const int index = indexOf(id);
    if (index < 0) return std::nullopt;
    std::lock_guard guard(lock);
    return states[index];
}

void MenuState::update(int id, std::optional<bool> enabled, std::optional<bool> checked) {
    const int index = indexOf(id);
    if (index < 0) return;
    std::lock_guard guard(lock);
    ItemState next = states[index];
    // An empty optional leaves that flag as it was.
    if (enabled) next.enabled = *enabled;
    if (checked) next.checked = *checked;
    if (next == states[index]) return;
    states[index] = next;
    if (publishing && publish) publish(id, next);
}

}  // namespace menu

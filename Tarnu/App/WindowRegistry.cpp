/*
 * Makes each registered window when it is first asked for and shows that same one again for as
 * long as it exists.
 */
#include "Tarnu/App/WindowRegistry.h"

namespace tarnu {

void WindowRegistry::add(const std::string& id, Factory make) { entries_[id] = Entry{std::move(make), {}}; }

bool WindowRegistry::open(const std::string& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    Entry& entry = found->second;
    // The guarded pointer turns null once its window is destroyed, so a destroyed window is made
    // again here.
    if (!entry.window) entry.window = entry.make();
    if (!entry.window) return false;
    entry.window->show();
    // A Wayland compositor may keep the focus where it is; the window still shows.
    entry.window->raise();
    entry.window->activateWindow();
    return true;
}

bool WindowRegistry::isOpen(const std::string& id) const {
    QWidget* shown = window(id);
    return shown && shown->isVisible();
}

QWidget* WindowRegistry::window(const std::string& id) const {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : found->second.window.data();
}

WindowRegistry::~WindowRegistry() {
    // Windows already destroyed read as null here, and deleting null does nothing.
    for (auto& [id, entry] : entries_) delete entry.window.data();
}

}  // namespace tarnu

#pragma once

// Changing a window's caption, for programs that must not see Qt's headers.
#include <cstdint>
#include <string>

// Sets the caption of this program's top-level window with the given native
// identifier (WindowSystem::mainWindowId). GUI thread only; false when no
// such window exists.
bool setTopLevelWindowTitle(std::uint64_t windowId, const std::string& title);

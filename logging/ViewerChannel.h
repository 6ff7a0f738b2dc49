#pragma once

#include <string>

// The log channel of the viewer's own lines: its core, its window and the
// window system under it write as one component.
inline const std::string viewerChannel = "Viewer";

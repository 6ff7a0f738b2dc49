#pragma once

#include "core/ViewerParameters.h"

#include <memory>

// Brings the viewer up and down; returns the process exit code.
int runViewer(std::shared_ptr<ViewerParameters> params, int company);

// The recent-projects list of the application state: most recent first, at
// most ten rooted paths. UI thread.
#pragma once

#include "model/UIState.h"

#include <string>

inline constexpr size_t kMaxRecentProjects = 10;

// Puts path at the front (removing an equal entry), keeps at most ten
// entries and marks the recent-projects menu for rebuilding. A path that is
// not rooted is ignored.
void AddRecentProject(UIState& ui, const std::string& path);

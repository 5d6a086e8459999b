// The recent-projects list the project commands, the demo content and the
// preferences keep in UIState.
#pragma once

#include "model/UIState.h"

#include <string>

// Puts path at the front of the recent list (at most 10, no duplicates) and
// asks for the recent menu to be rebuilt; ignores text that is not a path.
void AddRecentProject(UIState& ui, const std::string& path);

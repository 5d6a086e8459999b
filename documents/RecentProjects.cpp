// The recent-projects list.
#include "documents/RecentProjects.h"

#include <algorithm>

void AddRecentProject(UIState& ui, const std::string& path) {
    if (path.empty() || path[0] != '/') return;
    std::erase(ui.recentProjects, path);
    ui.recentProjects.insert(ui.recentProjects.begin(), path);
    if (ui.recentProjects.size() > kMaxRecentProjects) ui.recentProjects.resize(kMaxRecentProjects);
    ui.recentMenuDirty = true;
}

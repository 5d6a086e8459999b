/*
 * Reorders the list in place by erase, insert and trim.
 */
#include "documents/RecentProjects.h"

#include "model/Paths.h"

#include <algorithm>
#include <vector>

void AddRecentProject(UIState& ui, const std::string& path) {
    if (!LooksLikePath(path)) return;
    std::vector<std::string>& recent = ui.project.recentProjects;
    // Erasing first means re-adding one of ten entries pushes none of the others out.
    recent.erase(std::remove(recent.begin(), recent.end(), path), recent.end());
    recent.insert(recent.begin(), path);
    if (recent.size() > 10) recent.resize(10);
    ui.project.recentMenuDirty = true;
}


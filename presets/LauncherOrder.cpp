// Demo project order and the user's demo projects.
#include "presets/LauncherOrder.h"

#include "model/TextCase.h"
#include "presets/PresetFileRead.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

// Decides in which order the demo projects are offered. ListLauncherProjects gathers the names
// shipped in the demo folder, keeps those whose project file the user has, and passes them through
// LoadLauncherOrder, which moves each listed name from names to ordered and appends the sorted
// remainder. Nothing is kept between calls.
std::vector<std::string> LoadLauncherOrder(std::vector<std::string> names, const std::string& folder) {
    std::vector<std::string> ordered;
    std::string text;
    // On any other result ordered stays empty and all names go through the sort below.
    if (ReadPresetFile(folder + "/launcher_order.txt", text, 1024 * 1024, 0) == PresetFileRead::Ok) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string name = TrimLine(text.substr(start, end - start));
            start = end + 1;
            if (name.empty() || name[0] == '#') continue;
            const auto it = std::find(names.begin(), names.end(), name);
            if (it == names.end()) continue;
            ordered.push_back(std::move(*it));
            // Erasing drops the moved-from string and makes a repeated line find nothing. With
            // names b, A, c and a file listing c twice, the result is c, A, b.
            names.erase(it);
        }
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
    for (std::string& name : names) ordered.push_back(std::move(name));
    return ordered;
}

std::vector<std::string> ListLauncherProjects(const std::string& demoFolder, const std::string& userFolder) {
    if (userFolder.empty()) return {};
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop without throwing; names found so
    // far are kept.
    for (std::filesystem::directory_iterator it(demoFolder + "/Projects", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        const std::string project = userFolder + "/Projects/" + name + "/" + name + ".qfproj";
        bool ok = false;
        if (PathPresent(project, ok)) names.push_back(name);
    }
    std::vector<std::string> paths;
    for (const std::string& name : LoadLauncherOrder(std::move(names), demoFolder))
        paths.push_back(userFolder + "/Projects/" + name + "/" + name + ".qfproj");
    return paths;
}

// The order in which the shipped demo projects are offered: the program's
// "DemoContent/launcher_order.txt" lists project names, one per line
// (trimmed; empty lines and lines starting with "#" are ignored). Names it
// does not list follow, sorted ignoring case. No state; UI thread.
#pragma once

#include <string>
#include <vector>

// Orders names by "<folder>/launcher_order.txt": listed names first in file
// order (each once, exact match), then the rest sorted ignoring ASCII case.
std::vector<std::string> LoadLauncherOrder(std::vector<std::string> names, const std::string& folder);

// The shipped demo projects the user has in "<userFolder>/Projects" (a
// folder of the project's name holding "<name>.qfproj"), in launcher order,
// as "<userFolder>/Projects/<name>/<name>.qfproj". Names starting with "."
// are never listed. Nothing when userFolder is empty.
std::vector<std::string> ListLauncherProjects(const std::string& demoFolder, const std::string& userFolder);

// The process's own memory as the kernel counts it: a field of
// /proc/self/status ("VmRSS", the resident size now; "VmHWM", its peak),
// and the reset of that peak to the resident size now, so a benchmark can
// give the peak of one stage of a run.
#pragma once

#include <fstream>
#include <string>

// One field of /proc/self/status in kB, as bytes (0 when not there).
inline double ProcessStatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) * 1024.0;
    return 0.0;
}

// VmHWM falls back to VmRSS (written "5" to /proc/self/clear_refs).
inline bool ResetPeakResidentSize() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

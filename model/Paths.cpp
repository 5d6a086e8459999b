// Per-user folders and small file queries (see Paths.h).
#include "model/Paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* EnvOrNull(const char* name) {
    return std::getenv(name);
}

bool NonEmpty(const char* value) {
    return value != nullptr && value[0] != '\0';
}

} // namespace

std::string GetAppDataDir() {
    // APPDATA wins even when empty, so a Windows-style environment keeps the
    // folder it would have there. XDG_DATA_HOME that is empty counts as unset
    // (the XDG rule), and an empty HOME gives no folder rather than one at
    // the file-system root.
    if (const char* appData = EnvOrNull("APPDATA"))
        return std::string(appData) + "/Quillfen";
    if (const char* xdg = EnvOrNull("XDG_DATA_HOME"); NonEmpty(xdg))
        return std::string(xdg) + "/Quillfen";
    if (const char* home = EnvOrNull("HOME"); NonEmpty(home))
        return std::string(home) + "/.local/share/Quillfen";
    return {};
}

std::string GetUserDocumentsDir() {
    if (const char* profile = EnvOrNull("USERPROFILE"))
        return std::string(profile) + "/Documents/Quillfen";
    if (const char* home = EnvOrNull("HOME"); NonEmpty(home))
        return std::string(home) + "/Documents/Quillfen";
    return {};
}

bool FileExists(const std::string& path) {
    if (path.empty())
        return false;
    // Paths come from documents and lists written by others: a FIFO would
    // block a plain open forever, so only regular files are opened, and
    // without blocking.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int64_t FileModifiedTime(const std::string& path) {
    if (path.empty())
        return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    // tv_sec is the floor; whole seconds are truncated toward zero.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0)
        ++seconds;
    return seconds;
}

bool LooksLikePath(const std::string& path) {
    if (path.empty())
        return false;
    bool separator = false;
    for (char c : path) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t')
            return false;
        if (b == '/' || b == '\\')
            separator = true;
    }
    return separator;
}

std::string SanitizeFileName(const char* name) {
    std::string out;
    if (name != nullptr) {
        for (const char* p = name; *p != '\0'; ++p) {
            const char c = *p;
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
            if (keep)
                out.push_back(c);
        }
    }
    if (out.empty())
        out = "recipe";
    return out;
}

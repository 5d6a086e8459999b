// Desktop hand-offs (see ShellOpen.h).
#include "app/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

std::string GetExeDirUtf8() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    const std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FileUri(const std::string& absolutePath) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolutePath) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

int RunProgram(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Control characters have no place in a path or address handed to the
// desktop, and would confuse the helpers' own parsing.
bool HasControlCharacters(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

void RevealInFileBrowser(const std::string& path) {
    // Absolute paths only, so no argument can start with '-'.
    if (path.empty() || path[0] != '/' || HasControlCharacters(path))
        return;
    std::thread([path] {
        const std::string uri = FileUri(path);
        // The percent-encoded URI holds no quote or bracket, so it sits safely
        // inside the GVariant array text.
        const int status = RunProgram({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                       "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                                       "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
        if (status == 0)
            return;
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        RunProgram({"xdg-open", folder});
    }).detach();
}

void OpenExternal(const std::string& pathOrUrl) {
    // Absolute local paths and https addresses only: anything else could name
    // another scheme handler, and a leading '-' would read as an option.
    const bool https = pathOrUrl.compare(0, 8, "https://") == 0;
    const bool localPath = !pathOrUrl.empty() && pathOrUrl[0] == '/';
    if ((!https && !localPath) || HasControlCharacters(pathOrUrl))
        return;
    std::thread([pathOrUrl] { RunProgram({"xdg-open", pathOrUrl}); }).detach();
}

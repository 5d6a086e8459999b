// Desktop hand-offs (see ShellOpen.h).
#include "app/ShellOpen.h"

#include "model/UIState.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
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

// Why opens on the helper threads failed, for the frame thread.
struct OpenFailures {
    std::mutex lock;
    std::vector<std::string> texts;
};
OpenFailures gOpenFailures;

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
    std::thread([pathOrUrl] {
        const std::string why = OpenFailureText(pathOrUrl, RunProgram({"xdg-open", pathOrUrl}));
        if (why.empty())
            return;
        std::printf("[Shell] %s\n", why.c_str());
        std::lock_guard<std::mutex> lock(gOpenFailures.lock);
        gOpenFailures.texts.push_back(why);
    }).detach();
}

namespace {

// What opens a local file of this kind, for a sentence "install ..." or
// "open it in ...".
std::string ProgramForFile(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot) : "";
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".pdf")
        return "a PDF viewer (such as evince or okular)";
    if (ext == ".md" || ext == ".txt")
        return "a text editor (such as gedit or mousepad)";
    if (ext.empty())
        return "a file manager";
    return "a program for " + ext + " files";
}

} // namespace

std::string OpenFailureText(const std::string& target, int status) {
    if (status == 0)
        return {};
    const bool local = !target.empty() && target[0] == '/';
    const std::string what = "Could not open \"" + target + "\"";
    const std::string program = local ? ProgramForFile(target) : "a web browser";
    const std::string byHand = local ? "open the file in " + program : "open the address in " + program;
    // xdg-open's own statuses: 3 no program for it, 2 no such file, 4 the program failed.
    switch (status) {
    case -1: return what + " - no opener is installed: install xdg-utils (sudo apt install xdg-utils), or " + byHand;
    case 2: return what + " - the file is not there";
    case 3: return what + " - no program on this system opens it: install " + program + " and try again";
    default:
        return what + " - the program that opens it failed (xdg-open status " + std::to_string(status) + "): " + byHand;
    }
}

void ServeOpenFailures(UIState& ui) {
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(gOpenFailures.lock);
        texts.swap(gOpenFailures.texts);
    }
    for (const std::string& text : texts)
        SetStatus(ui, StatusKind::Error, text, 6.0f);
}

// The file dialogs through zenity (see FileDialogs.h).
#include "platform/FileDialogs.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

// Builds zenity command lines and runs them as child processes. Each dialog function passes an
// argument vector to RunFileDialog, which starts the child, reads the path from its standard
// output through a pipe, waits for it to exit and checks the answer. Running children are listed
// in gRunning under gRunningLock, through which CloseRunningFileDialogs, on another thread, can
// end them. The export helpers only work out a path to propose and touch no file.
extern char** environ;

thread_local std::string gFileDialogError;

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The dialogs on screen now, so exit can close them.
std::mutex gRunningLock;
// Guarded by gRunningLock. An id is here only while its child has not been waited for, so it still
// names that child.
std::set<pid_t> gRunning;

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::vector<std::string> FolderDialogArgs() {
    return {"zenity", "--file-selection", "--directory", "--title=Select a folder containing audio files to scan"};
}

std::vector<std::string> OpenFileDialogArgs(const std::string& title, const std::string& extensions,
                                            const std::string& filterName, bool offerAllFiles) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title.substr(0, 255)};
    std::string pattern;
    size_t start = 0;
    // "wav, aif" becomes "*.wav *.aif". An empty list still makes one pass, whose empty piece is
    // dropped, so no filter is added.
    while (start <= extensions.size()) {
        size_t comma = extensions.find(',', start);
        if (comma == std::string::npos)
            comma = extensions.size();
        const std::string piece = Trim(extensions.substr(start, comma - start)).substr(0, 255);
        if (!piece.empty())
            pattern += (pattern.empty() ? "*." : " *.") + piece;
        start = comma + 1;
    }
    if (!pattern.empty())
        args.push_back("--file-filter=" + filterName + " | " + pattern);
    if (offerAllFiles)
        args.push_back("--file-filter=All Files | *");
    return args;
}

std::vector<std::string> SaveFileDialogArgs(const std::string& title, const std::string& extension) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                     "--title=" + title.substr(0, 255)};
    if (!extension.empty())
        args.push_back("--file-filter=Files | *." + extension.substr(0, 15));
    return args;
}

std::string ExportFileName(const std::string& projectPath) {
    std::string name = projectPath.substr(projectPath.find_last_of("/\\") == std::string::npos
                                              ? 0
                                              : projectPath.find_last_of("/\\") + 1);
    // Only the last extension goes: "Mix.v2.abc" gives "Mix.v2", while ".abc" leaves nothing and
    // becomes "Untitled".
    if (const size_t dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    return name.empty() ? std::string("Untitled") : name;
}

std::string ExportDialogProposal(const std::string& projectPath, const std::string& lastDeliveryFolder,
                                 const std::string& fallbackFolder) {
    std::string folder = lastDeliveryFolder;
    if (folder.empty()) {
        const size_t slash = projectPath.find_last_of("/\\");
        // For a project directly under the root, such as "/Mix.abc", the slash itself is kept;
        // cutting at 0 would leave no folder and wrongly move on to the fallback.
        if (slash != std::string::npos)
            folder = projectPath.substr(0, slash == 0 ? 1 : slash);
    }
    if (folder.empty())
        folder = fallbackFolder;
    const std::string name = ExportFileName(projectPath);
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::vector<std::string> BrowseSaveFileArgs(const std::string& proposedPath) {
    return {"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=Export",
            "--filename=" + proposedPath};
}

std::string RunFileDialog(const std::vector<std::string>& argv) {
    gFileDialogError.clear();
    int fds[2];
    // Close-on-exec keeps both ends out of children started by other threads. One that inherited
    // the write end would hold the pipe open, and the read loop would not see its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        gFileDialogError = "The file dialog could not start.";
        return {};
    }
    FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 1 does not carry the close-on-exec flag, so the child keeps it
    // as its standard output.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Held from the spawn until the id is listed, so CloseRunningFileDialogs cannot run in between
    // and miss a child that has already started.
    std::unique_lock<std::mutex> running(gRunningLock);
    const int rc = posix_spawnp(&pid, argv.empty() ? "zenity" : argv[0].c_str(), &actions, nullptr, args.data(),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must go before the reading starts, or the pipe would stay open
    // after the child exits and the read would block for good.
    writeEnd.Close();
    if (rc != 0) {
        gFileDialogError = "File dialogs need zenity, which is not installed.";
        return {};
    }
    gRunning.insert(pid);
    running.unlock();
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past the limit the loop still reads but drops the bytes, so a child writing more is not
        // stuck on a full pipe.
        if (out.size() < 65536) // a path, not a stream
            out.append(buffer, size_t(n));
    }
    int status = 0;
    {
        // Out of the list before it is reaped, so CloseRunningFileDialogs
        // never signals an id the system has handed to another process.
        std::lock_guard<std::mutex> reap(gRunningLock);
        gRunning.erase(pid);
    }
    // Repeated when a signal interrupts it: giving up would leave the child unreaped and status at
    // 0, which reads as a successful exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // zenity exits 1 on cancel; 127 from the child means it was not found.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        gFileDialogError = "File dialogs need zenity, which is not installed.";
        return {};
    }
    // A dialog ended by SIGTERM did not exit normally, so it lands here and looks like a cancel,
    // with no message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    // A newline left inside means more than one line or a name that contains one; neither is taken
    // as a path.
    if (out.empty() || out.find('\n') != std::string::npos || out.find('\0') != std::string::npos)
        return {};
    return out;
}

void CloseRunningFileDialogs() {
    // Only signals the children; the thread inside RunFileDialog sees the pipe close and reaps its
    // own.
    std::lock_guard<std::mutex> lock(gRunningLock);
    for (pid_t pid : gRunning)
        ::kill(pid, SIGTERM);
}

std::string BrowseForFolder() {
    return RunFileDialog(FolderDialogArgs());
}

std::string OpenFileDialog(const std::string& title, const std::string& extensions, const std::string& filterName,
                           bool offerAllFiles) {
    return RunFileDialog(OpenFileDialogArgs(title, extensions, filterName, offerAllFiles));
}

std::string BrowseSaveFile(const std::string& proposedPath) {
    return RunFileDialog(BrowseSaveFileArgs(proposedPath));
}

std::string SaveFileDialog(const std::string& title, const std::string& extension) {
    std::string path = RunFileDialog(SaveFileDialogArgs(title, extension));
    // Without this a cancel would come back as a bare extension such as ".wav".
    if (path.empty() || extension.empty())
        return path;
    const std::string name = FileNameOf(path);
    // Only the file name is searched, so "/a.b/mix" with "wav" still becomes "/a.b/mix.wav". The
    // extension is cut to 15 bytes, as in the dialog's filter.
    if (name.find('.') == std::string::npos)
        path.append(".").append(extension, 0, 15);
    return path;
}

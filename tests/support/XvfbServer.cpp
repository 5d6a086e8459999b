// Xvfb for window tests (see XvfbServer.h).
#include "support/XvfbServer.h"

#include "support/Waiting.h"

#include "support/ChildEnvironment.h"
#include "support/OwnedProcess.h"

#include "presets/Preferences.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    // -noreset: by default the server resets whenever its last client
    // leaves, and a program connecting in that moment (a test's xdotool call
    // has just ended) is refused: "could not connect to the display". The
    // display number comes on descriptor 3; the server's own output goes
    // nowhere (never into the test's, which ctest reads to its end).
    OwnedProcessIo io;
    io.passFd = fds[1];
    pid_ = StartOwnedProcess({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"},
                             CurrentEnvironment(), io, &error_);
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ScaledSeconds(15.0));
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0)
            continue;
        char c;
        if (read(fds[0], &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        Stop();
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
    if (pid_ > 0) {
        EndOwnedProcess(pid_, SIGTERM);
        pid_ = -1;
    }
}

namespace {

// The program's scripted run (its test switches) gives up after 45 s of its
// own: a run of the program under test that takes scripted steps and names
// no limit gets that limit scaled to the machine.
std::vector<std::string> WithScaledScriptLimit(std::vector<std::string> argv) {
    if (argv.empty() || argv[0] != ProgramPath())
        return argv;
    bool scripted = false;
    for (const std::string& arg : argv) {
        if (arg == "--script-timeout")
            return argv;
        for (const char* step : {"--inject-drop", "--build-when-ready", "--play-when-built", "--play-when-ready",
                                 "--autosave-when-dirty", "--close-and-save", "--export-when-built", "--open-tab",
                                 "--import-trace-when-ready", "--import-markers", "--import-trace-file",
                                 "--delivery-preview-when-fitted", "--capture-frame"})
            scripted |= arg == step;
    }
    if (scripted) {
        argv.push_back("--script-timeout");
        argv.push_back(std::to_string(static_cast<int>(ScaledSeconds(45.0))));
    }
    return argv;
}

} // namespace

int RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& output,
                int timeoutSeconds, OutputWatch* watch) {
    const OwnedRun run = RunOwnedProcess(WithScaledScriptLimit(argv), ChildEnvironment(env), output,
                                         ScaledSeconds(timeoutSeconds), true, watch);
    return run.ExitCode();
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    const std::filesystem::path self(std::string(buf, static_cast<size_t>(n)));
    return (self.parent_path().parent_path() / "quillfen").string();
}

void SeedDemoDelivered(const std::string& home) {
    namespace fs = std::filesystem;
    const fs::path marker = fs::path(home) / "Documents/Quillfen/.demo_version";
    std::error_code ec;
    if (fs::exists(marker, ec))
        return;
    std::string text = "# Quillfen demo items delivered\n";
    const fs::path demo = fs::path(ProgramPath()).parent_path() / "DemoContent";
    for (const char* sub : {"Recipes", "Chains", "Projects", "Libraries"})
        for (fs::directory_iterator it(demo / sub, ec), end; !ec && it != end; it.increment(ec))
            text += std::string(sub) + "/" + it->path().filename().string() + "\n";
    fs::create_directories(marker.parent_path(), ec);
    std::ofstream(marker, std::ios::binary) << text;
}

std::vector<std::string> ProgramEnvironment(const std::string& home, const XvfbServer& server,
                                            const std::string& pathFirst, bool firstRun) {
    const char* path = std::getenv("PATH");
    std::string searchPath = path ? path : "/usr/bin:/bin";
    if (!pathFirst.empty())
        searchPath = pathFirst + ":" + searchPath;
    // A runtime folder of its own, so parallel tests never meet each other's
    // running instance.
    const std::string runtime = home + "/run";
    ::mkdir(runtime.c_str(), 0700);
    SeedTestPrefs(home + "/appdata", "showLauncherOnStartup=0\n");
    if (!firstRun)
        SeedDemoDelivered(home);
    std::vector<std::string> environment = {"DISPLAY=" + server.display(),
                                            "HOME=" + home,
                                            "XDG_RUNTIME_DIR=" + runtime,
                                            "XDG_DATA_HOME=" + home + "/data",
                                            "XDG_CONFIG_HOME=" + home + "/config",
                                            "APPDATA=" + home + "/appdata",
                                            "USERPROFILE=" + home,
                                            "ASAN_OPTIONS=detect_leaks=0",
                                            "LIBGL_ALWAYS_SOFTWARE=1",
                                            "PATH=" + searchPath,
                                            "QF_NULL_AUDIO"};
    // A ThreadSanitizer run's options (its suppressions of the GL and sound
    // libraries) reach the program too, so that it reports as the tests do:
    // a report makes it exit with a failure the test sees.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
        environment.push_back(std::string("TSAN_OPTIONS=") + tsan);
    return environment;
}
// Asked for every 200 ms for up to 30 s, scaled to the machine. (xdotool's
// own --sync wait was seen to hang after printing its answer.)
std::string FindProgramWindow(const std::string& display) {
    std::string found;
    WaitFor(ScaledSeconds(30.0), [&] {
        std::string id;
        if (RunCaptured({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quillfen$"}, {"DISPLAY=" + display},
                        id, 5) != 0)
            return false;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
            id.pop_back();
        if (id.empty() || id.find('\n') != std::string::npos)
            return false;
        found = id;
        return true;
    }, std::chrono::milliseconds(200));
    return found;
}

int CountProgramWindows(const std::string& display) {
    std::string ids;
    RunCaptured({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quillfen$"}, {"DISPLAY=" + display}, ids, 5);
    int count = 0;
    for (size_t at = 0; (at = ids.find_first_of("0123456789", at)) != std::string::npos; ++count)
        at = ids.find('\n', at);
    return count;
}

void KeepCapture(const std::string& png, const char* name) {
    if (const char* keep = std::getenv("QF_KEEP_CAPTURE"); keep && *keep) {
        std::error_code ec;
        std::filesystem::copy_file(png, std::filesystem::path(keep) / name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
}

bool CaptureScreen(const std::string& display, const std::string& png, int timeoutSeconds) {
    std::string out;
    return RunCaptured({"/usr/bin/import", "-window", "root", png}, {"DISPLAY=" + display}, out, timeoutSeconds) == 0;
}

bool WindowGeometry(const std::string& display, const std::string& id, int& x, int& y, int& w, int& h) {
    std::string out;
    if (RunCaptured({"/usr/bin/xdotool", "getwindowgeometry", id}, {"DISPLAY=" + display}, out, 10) != 0)
        return false;
    const size_t pos = out.find("Position: "), geo = out.find("Geometry: ");
    return pos != std::string::npos && geo != std::string::npos &&
           std::sscanf(out.c_str() + pos, "Position: %d,%d", &x, &y) == 2 &&
           std::sscanf(out.c_str() + geo, "Geometry: %dx%d", &w, &h) == 2;
}

void RunXdo(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    std::string out;
    RunCaptured(args, {"DISPLAY=" + display}, out, 60);
}

bool SaveUntilWritten(const std::string& display, const std::string& project) {
    std::error_code ec;
    const auto before = std::filesystem::last_write_time(project, ec);
    const int tries = static_cast<int>(ScaledSeconds(40.0));
    for (int i = 0; i < tries; ++i) {
        RunXdo(display, {"mousemove", "640", "600", "key", "ctrl+s", "sleep", "0.5"});
        if (std::filesystem::last_write_time(project, ec) != before)
            return true;
    }
    return false;
}

bool SeedTestPrefs(const std::string& appDataDir, const std::string& lines) {
    const std::filesystem::path path = std::filesystem::path(appDataDir) / "Quillfen/com.quillfen.prefs";
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return false;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary) << PrefsFileText(lines);
    return true;
}

namespace {

// A file under /proc read whole; empty when it cannot be. The process may
// end between the open and the read (the read then fails with ESRCH), which
// is no error here: a stream's read would throw.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

} // namespace

std::vector<pid_t> ProcessesWithArgument(const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = ReadProcFile("/proc/" + name + "/cmdline");
        if (cmdline.find(argument) != std::string::npos && cmdline.find("quillfen") != std::string::npos)
            found.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    }
    return found;
}

EndProgramAtExit::~EndProgramAtExit() {
    if (!program_.joinable())
        return;
    for (pid_t pid : ProcessesWithArgument(argument_))
        kill(pid, SIGKILL);
    program_.join();
}

// Xvfb for window tests (see XvfbServer.h).
#include "support/XvfbServer.h"

#include "support/Waiting.h"

#include "support/ChildEnvironment.h"

#include "presets/Preferences.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    // -noreset: by default the server resets whenever its last client
    // leaves, and a program connecting in that moment (a test's xdotool call
    // has just ended) is refused: "could not connect to the display".
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x900x24",
                                     "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv = CStrings(args);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(devnull);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = "Xvfb is not installed";
        return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

int RunCaptured(const std::vector<std::string>& argvIn, const std::vector<std::string>& env, std::string& output,
                int timeoutSeconds) {
    std::vector<std::string> envStrings = ChildEnvironment(env);
    // Close-on-exec: a program started at the same moment from another
    // thread must not inherit this pipe, or its end would never come.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv = CStrings(args);
    std::vector<char*> envp = CStrings(envStrings);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buf[4096];
    pollfd p{fds[0], POLLIN, 0};
    bool killed = false;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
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
// Asked for every 200 ms for up to 30 s. (xdotool's own --sync wait was seen
// to hang after printing its answer.)
std::string FindProgramWindow(const std::string& display) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        std::string id;
        if (RunCaptured({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quillfen$"}, {"DISPLAY=" + display},
                        id, 5) == 0) {
            while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
                id.pop_back();
            if (!id.empty() && id.find('\n') == std::string::npos)
                return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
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

std::vector<pid_t> ProcessesWithArgument(const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(argument) != std::string::npos && cmdline.find("quillfen") != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

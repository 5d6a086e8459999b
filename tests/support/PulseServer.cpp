#include "support/PulseServer.h"

#include "support/ChildEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

TestChild::TestChild(const std::vector<std::string>& args, const std::string& stdoutPath,
                     const std::vector<std::string>& env) {
    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

bool TestChild::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void TestChild::Signal(int signal) {
    if (pid_ > 0)
        kill(pid_, signal);
}

void TestChild::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a held child takes the request only once it runs
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

const std::vector<std::string> kPulse714Map = {
    "front-left", "front-right", "front-center",   "lfe",             "side-left",     "side-right",
    "rear-left",  "rear-right",  "top-front-left", "top-front-right", "top-rear-left", "top-rear-right"};

namespace {

std::string JoinedMap(const std::vector<std::string>& map) {
    std::string text;
    for (const std::string& name : map) text += (text.empty() ? "" : ",") + name;
    return text;
}

} // namespace

PulseServer::PulseServer(const std::string& runtimeDir, int channels)
    : PulseServer(runtimeDir, channels == 12 ? kPulse714Map : std::vector<std::string>{"front-left", "front-right"}) {}

PulseServer::PulseServer(const std::string& runtimeDir, const std::vector<std::string>& channelMap)
    : map_(channelMap), runtime_(runtimeDir), socket_(runtimeDir + "/pulse/native") {
    Start();
}

void PulseServer::Kill() {
    StopRecording();
    if (server_) {
        server_->Signal(SIGKILL);
        server_.reset();  // reaped
    }
    std::error_code ec;
    std::filesystem::remove(socket_, ec);  // left by the killed server
}

bool PulseServer::Restart() {
    Kill();
    started_ = false;
    error_.clear();
    Start();
    return started_;
}

void PulseServer::Start() {
    // pulseaudio finds its runtime folder, home and configuration through
    // the environment: each is the test's own, whatever the caller's session
    // holds, and no setting of the caller's points it elsewhere.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_,
                                          "XDG_CONFIG_HOME=" + runtime_ + "/config", "PULSE_RUNTIME_PATH",
                                          "PULSE_STATE_PATH", "PULSE_CONFIG_PATH", "PULSE_SERVER"};
    std::string sink = "module-null-sink sink_name=qf_null rate=48000";
    sink += " channels=" + std::to_string(map_.size()) + " channel_map=" + JoinedMap(map_);
    server_ = std::make_unique<TestChild>(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                             "--load=" + sink,
                             "--load=module-native-protocol-unix auth-anonymous=1"},
                            runtime_ + "/server.log", env);
    if (!server_->Started()) {
        error_ = "pulseaudio could not be started";
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!std::filesystem::exists(socket_) && server_->Running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(socket_)) {
        error_ = "pulseaudio did not come up (see its log; root needs -n with a private runtime folder)";
        return;
    }
    started_ = true;
}

PulseServer::~PulseServer() { StopRecording(); }

void PulseServer::Pause() {
    if (server_)
        server_->Signal(SIGSTOP);
}

void PulseServer::Resume() {
    if (server_)
        server_->Signal(SIGCONT);
}

std::vector<std::string> PulseServer::ClientEnvironment() const { return {"PULSE_SERVER=" + address()}; }

bool PulseServer::StartRecording(const std::string& path, bool everyChannel, const std::string& sink) {
    StopRecording();
    // A short fragment: what was recorded reaches the file as it comes, not
    // in pieces of seconds that a stop would lose.
    std::vector<std::string> args = {"parec",  "--device=" + sink + ".monitor", "--format=float32le", "--rate=48000",
                                     "--raw", "--latency-msec=50"};
    args.push_back("--channels=" + std::to_string(everyChannel ? map_.size() : 2));
    if (everyChannel)
        args.push_back("--channel-map=" + JoinedMap(map_));
    recorder_ = std::make_unique<TestChild>(args, path, ClientEnvironment());
    if (!recorder_->Started())
        return false;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < by) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size >= 48000u * 2u * 4u / 10u)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PulseServer::StopRecording() { recorder_.reset(); }

std::vector<std::vector<float>> ReadRecordingChannels(const std::string& path, int channels) {
    std::vector<std::vector<float>> out(static_cast<size_t>(std::max(channels, 1)));
    std::ifstream f(path, std::ios::binary);
    std::vector<float> frame(out.size());
    while (f.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size() * sizeof(float))))
        for (size_t c = 0; c < out.size(); ++c)
            out[c].push_back(frame[c]);
    return out;
}

std::vector<float> ReadRecordingLeft(const std::string& path) {
    std::vector<float> left;
    std::ifstream f(path, std::ios::binary);
    float frame[2];
    while (f.read(reinterpret_cast<char*>(frame), sizeof frame))
        left.push_back(frame[0]);
    return left;
}

/*
 * Runs pulseaudio and the recorder parec as child processes and reads back the raw floats they
 * leave in a file. PulseServer owns both as TestChild objects: Start launches the server and waits
 * for its socket, and StartRecording connects to that socket as a client. Failures are reported
 * through started(), error() and return values, so a test checks started() before it plays or
 * records.
 */
#include "support/PulseServer.h"

#include "support/ChildEnvironment.h"
#include "support/OwnedProcess.h"
#include "support/Waiting.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// When the output file cannot be opened no process is started, and Started() is false.
TestChild::TestChild(const std::vector<std::string>& args, const std::string& stdoutPath,
                     const std::vector<std::string>& env) {
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return;
    OwnedProcessIo io;
    io.out = out;
    pid_ = StartOwnedProcess(args, ChildEnvironment(env), io);
    ::close(out);
}

bool TestChild::Running() {
    // An ended child's pid is forgotten, since the system may give the number to another process.
    // From then on Started() is false as well.
    if (!OwnedProcessRunning(pid_))
        pid_ = -1;
    return pid_ > 0;
}

void TestChild::Signal(int signal) {
    // The check matters: kill with -1 would signal every process the caller is allowed to signal.
    if (pid_ > 0)
        kill(pid_, signal);
}

void TestChild::Stop() {
    if (pid_ <= 0)
        return;
    EndOwnedProcess(pid_, SIGTERM);
    pid_ = -1;
}

// Entry k is the speaker of channel k, so in a recording of every channel "lfe" is channel 3.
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

// Any count other than 12 gives stereo.
PulseServer::PulseServer(const std::string& runtimeDir, int channels)
    : PulseServer(runtimeDir, channels == 12 ? kPulse714Map : std::vector<std::string>{"front-left", "front-right"}) {}

PulseServer::PulseServer(const std::string& runtimeDir, const std::vector<std::string>& channelMap)
    : map_(channelMap), runtime_(runtimeDir), socket_(runtimeDir + "/pulse/native") {
    Start();
}

void PulseServer::Kill() {
    // The recorder is a client of the server, so it ends first.
    StopRecording();
    if (server_) {
        server_->Signal(SIGKILL);
        server_.reset();  // reaped
    }
    std::error_code ec;
    // Start takes the socket's existence as the sign of a running server, so a stale one would
    // make Restart succeed too early.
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
    // Without daemonizing, the child is the server itself and signals reach it. -n skips the
    // default script, so only these two modules are loaded, and anonymous access spares clients a
    // cookie.
    server_ = std::make_unique<TestChild>(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                             "--load=" + sink,
                             "--load=module-native-protocol-unix auth-anonymous=1"},
                            runtime_ + "/server.log", env);
    if (!server_->Started()) {
        error_ = "pulseaudio could not be started";
        return;
    }
    // Also ends when the server exits, so a failed start does not use up the whole wait; the
    // socket is therefore checked again below.
    WaitFor(ScaledSeconds(8.0), [&] { return std::filesystem::exists(socket_) || !server_->Running(); },
            std::chrono::milliseconds(50));
    if (!std::filesystem::exists(socket_)) {
        error_ = "pulseaudio did not come up (see its log; root needs -n with a private runtime folder)";
        return;
    }
    started_ = true;
}

// The server itself ends afterwards, when server_ is destroyed.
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
    // With every channel, parec asks for the sink's own count and map, so that channels are not
    // remixed.
    args.push_back("--channels=" + std::to_string(everyChannel ? map_.size() : 2));
    if (everyChannel)
        args.push_back("--channel-map=" + JoinedMap(map_));
    recorder_ = std::make_unique<TestChild>(args, path, ClientEnvironment());
    if (!recorder_->Started())
        return false;
    std::error_code ec;
    return WaitFor(ScaledSeconds(10.0), [&] {
        const auto size = std::filesystem::file_size(path, ec);
        // 38400 bytes: a tenth of a second in stereo, or 800 frames (about 17 ms) with twelve
        // channels. file_size fails until the file exists, hence the check of ec.
        return !ec && size >= 48000u * 2u * 4u / 10u;
    });
}

void PulseServer::StopRecording() { recorder_.reset(); }

// A count below 1 is read as 1. An incomplete last frame is dropped, so the channels have equal
// lengths.
std::vector<std::vector<float>> ReadRecordingChannels(const std::string& path, int channels) {
    std::vector<std::vector<float>> out(static_cast<size_t>(std::max(channels, 1)));
    std::ifstream f(path, std::ios::binary);
    std::vector<float> frame(out.size());
    while (f.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size() * sizeof(float))))
        for (size_t c = 0; c < out.size(); ++c)
            out[c].push_back(frame[c]);
    return out;
}

// Steps by two floats, so it fits only stereo recordings.
std::vector<float> ReadRecordingLeft(const std::string& path) {
    std::vector<float> left;
    std::ifstream f(path, std::ios::binary);
    float frame[2];
    while (f.read(reinterpret_cast<char*>(frame), sizeof frame))
        left.push_back(frame[0]);
    return left;
}

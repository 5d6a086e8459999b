// A private PulseAudio server with one null sink ("qf_null", 48 kHz, stereo
// or the speakers of a channel map the test names), for tests that hear what
// is played: its socket, home and configuration in a runtime folder of its
// own whatever the caller's session holds, a recorder of the sink's monitor,
// and the recording read back. Skips (not failures) are the caller's when
// started() is false.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A child process of ours (argv, standard output to stdoutPath, its errors
// nowhere), ended with its group by SIGTERM on Stop or destruction, and with
// the test however it ends (OwnedProcess.h).
class TestChild {
public:
    TestChild(const std::vector<std::string>& args, const std::string& stdoutPath,
              const std::vector<std::string>& env = {});
    ~TestChild() { Stop(); }
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;
    bool Started() const { return pid_ > 0; }
    bool Running();
    void Stop();
    // Sends the child a signal (SIGSTOP holds it, SIGCONT lets it go on).
    void Signal(int signal);

private:
    pid_t pid_ = -1;
};

class PulseServer {
public:
    // runtimeDir: a private folder for the socket and the log; channels 2 or
    // 12 (kPulse714Map).
    explicit PulseServer(const std::string& runtimeDir, int channels = 2);
    // A sink whose channels are these speakers, in this order (the
    // server's names: "front-left", "lfe", "rear-right", ...).
    PulseServer(const std::string& runtimeDir, const std::vector<std::string>& channelMap);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // "unix:<socket>", for PULSE_SERVER.
    std::string address() const { return "unix:" + socket_; }
    // The environment a client needs ("NAME=value" entries).
    std::vector<std::string> ClientEnvironment() const;
    // Holds the server as a hung one is held (SIGSTOP): its clients' requests
    // go unanswered until Resume. The destructor resumes it first.
    void Pause();
    void Resume();
    // Kills the server (SIGKILL: a crashed one); Restart (killing it first
    // when it runs) starts it again on the same socket with the same sink,
    // as a session's sound service does, false when it did not come up.
    void Kill();
    bool Restart();

    // Starts parec on the sink's monitor (float32, 48 kHz; stereo, or every
    // channel of the sink under its own speaker's name when asked) into
    // path; waits until it records. False when it did not start recording.
    // Another sink's monitor (stereo) when `sink` names one.
    bool StartRecording(const std::string& path, bool everyChannel = false, const std::string& sink = "qf_null");
    void StopRecording();
    // The sink's speakers, one per channel.
    const std::vector<std::string>& channelMap() const { return map_; }

private:
    void Start();
    std::vector<std::string> map_;
    std::string runtime_, socket_, error_;
    bool started_ = false;
    std::unique_ptr<TestChild> server_, recorder_;
};

// The left channel of a float32 stereo recording.
std::vector<float> ReadRecordingLeft(const std::string& path);
// Every channel of a float32 recording of `channels` channels.
std::vector<std::vector<float>> ReadRecordingChannels(const std::string& path, int channels);

// The twelve speakers of a 7.1.4 set: front, centre, LFE, sides, rears and
// four tops.
extern const std::vector<std::string> kPulse714Map;

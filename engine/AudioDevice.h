// The connection to the sound card: a thin device layer of our own over the
// audio I/O library (RtAudio 5.2: JACK, PulseAudio, ALSA) and a null device
// (a thread that calls the stream callback at real-time pace) for machines
// without a sound card and for tests. Devices are known by a stable id made
// from their name, because the library's own ids are list positions that
// shift when a device comes or goes.
//
// Every call into a back-end runs inside the crash guard (AudioCrashGuard.cpp):
// a back-end that throws anything but a plain refusal is abandoned. All of it
// runs on the UI thread; outcomes for the user are left in `message`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AudioEngine;
struct SincPhaseBank;
struct AudioRecoveryWorker;

// API numbers: the library's own (RtAudio::Api) for real back-ends, and one
// of ours for the null device.
inline constexpr int32_t kAudioApiNone = 0;
inline constexpr int32_t kAudioApiNull = 100;

struct AudioBackendDevice {
    uint32_t id = 0;  // stable: a hash of the name
    std::string name;
    int32_t outputChannels = 0;
    bool isDefault = false;
    std::vector<int32_t> sampleRates;
    int32_t preferredRate = 0;
};

struct AudioDeviceContext;

// The library's stream callback signature.
using AudioStreamCallback = int (*)(void* output, void* input, unsigned int frames, double streamTime,
                                    unsigned int status, void* userData);

// One back-end instance. Methods return false for a plain refusal (no such
// device, format refused) and throw for a fault; the crash guard turns a
// throw into an abandoned driver.
//
// A stream is opened with what each of its channels carries: one channel
// role (SpeakerLayout.h) per channel, or none for the device's own first
// channels in its own order. A back-end that can tell the sound system the
// speaker of each channel does so; one that cannot plays the channels in
// the device's order.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual int32_t Api() const = 0;
    virtual std::vector<AudioBackendDevice> ListDevices() = 0;
    virtual bool DeviceInfo(uint32_t id, AudioBackendDevice& out) = 0;
    virtual uint32_t DefaultOutputDevice() = 0;  // 0 when none
    // On success bufferFrames holds what the stream really uses.
    virtual bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                            AudioStreamCallback callback, void* userData, const std::vector<int32_t>& roles) = 0;
    virtual bool StartStream() = 0;
    virtual void StopStream() = 0;
    virtual void CloseStream() = 0;
    virtual bool IsStreamOpen() = 0;
    virtual bool IsStreamRunning() = 0;
    virtual int32_t StreamLatency() = 0;  // frames, 0 when unknown
    virtual int32_t HardwareRate() = 0;   // what the hardware runs at, 0 when unknown
    // The stream's device stopped taking audio (a sound server that no
    // longer answers): its thread gave up waiting and the stream is not
    // running. Stopping and closing such a stream never wait on the device.
    virtual bool StreamStalled() { return false; }
    // The device the sound system moved the open stream to since the last
    // call (its own device was removed, or the system's mixer moved it); 0
    // when it did not move.
    virtual uint32_t TakeStreamMove() { return 0; }
};

// A fault reported by a back-end, with its code (shown in hex to the user).
struct AudioDriverFault {
    uint32_t code = 0;
    std::string text;
};

// Test seams: the back-ends behind the device. Makes a back-end for an API;
// null when the API cannot be made. Filled by InstallAudioBackends with
// RtAudio and the null device; tests replace it with their own back-ends.
extern std::function<std::unique_ptr<AudioBackend>(int32_t api)> gAudioBackendFactory;
// The APIs offered, in order of preference.
extern std::function<std::vector<int32_t>()> gAudioApiList;
extern std::function<std::string(int32_t api)> gAudioApiDisplayName;

uint32_t AudioDeviceIdFromName(const std::string& name);

struct AudioDeviceContext {
    std::unique_ptr<AudioBackend> instance;
    int32_t api = kAudioApiNone;

    // [playback] the render functions and the resampler (see PlaybackRender.cpp)
    std::function<void(float* left, float* right, int32_t frames)> planarRender;
    std::function<void(float* out, int32_t channels, int32_t frames)> interleavedRender;
    std::atomic<bool>* playingFlag = nullptr;
    uint32_t deviceId = 0;
    int32_t engineRate = 48000;
    int32_t deviceRate = 48000;
    int32_t requestedChannels = 2;
    // The speaker layout asked for (the monitor format's): 0 stereo, which
    // plays on the device's own channels, 1 5.1, 2 7.1.4. A narrower stream
    // carries the widest layout that fits it (MonitorLayoutForStream).
    int32_t requestedLayout = 0;
    int32_t channels = 2;
    uint32_t bufferFrames = 0;
    uint32_t preferredBufferFrames = 512;
    uint32_t requestedBufferFrames = 0;
    int32_t hardwareRate = 0;
    std::vector<AudioBackendDevice> devices;
    int32_t selectedDevice = 0;
    std::recursive_mutex deviceMutex;
    std::atomic<bool> streamOpen{false};
    std::string message;
    uint32_t messageCount = 0;  // outcomes given so far (SetDeviceMessage)
    bool messageIsGood = false;  // the outcome is good news (the sound came back)
    float healthTimer = 0.0f;
    bool crashNotePending = false;
    uint32_t recoveryAttempts = 0;
    int32_t outputLatency = 0;

    // Resampler (audio thread once the stream runs): the read position's
    // fraction, the engine frames held, the FIFOs and the kernel for the
    // open stream's step. The FIFOs are sized when the stream opens, for
    // fifoFrames device frames (the buffer size the stream opened with); the
    // callback never resizes them and renders a longer buffer in pieces of
    // fifoFrames (0: not opened, the callback plays silence).
    double resamplerPhase = 0.0;
    int32_t resamplerFill = 0;
    int32_t fifoFrames = 0;
    std::vector<float> fifoLeft, fifoRight, fifoInterleaved;
    std::shared_ptr<const SincPhaseBank> resamplerBank;
    std::atomic<uint64_t> framesProduced{0}, framesConsumed{0};
    // Raised (release) by ResetDeviceResampler once the FIFOs and the
    // stream's channels and rates are in place, lowered before a stream
    // opens: a back-end whose thread calls back before the stream is started
    // gets silence, never FIFOs being sized under it.
    std::atomic<bool> callbackReady{false};

    // [crash guard] raised by the audio thread or the library's threads
    std::atomic<bool> callbackCrashed{false};
    std::atomic<uint32_t> callbackCrashCode{0};
    std::atomic<bool> resetRequested{false};

    // [recovery] The sound device lost this run while the null device keeps
    // the clock (a server that stopped answering, was killed, lost its
    // sink): its API (none: nothing to take back) and name, the time since
    // the last attempt to take it back, and the attempt running off the
    // window thread. With lostAtStart no device opened at start: every
    // sound API offered is asked, in the order AvailableAudioApis gives
    // them, as start-up asked them.
    int32_t lostApi = kAudioApiNone;
    std::string lostDeviceName;
    bool lostAtStart = false;
    float recoveryTimer = 0.0f;
    std::shared_ptr<AudioRecoveryWorker> recovery;

    // The null device is the transport's clock when no sound card opens.
    bool onNullDevice() const { return api == kAudioApiNull; }
};

extern AudioDeviceContext gAudioDevice;

// [SECTION] Opening and switching (AudioDevice.cpp)
// Leaves `text` as the outcome of what was just asked of the device. Every
// outcome counts, also one with the text already shown, so the status line
// shows a repeated refusal again. (Putting back a message that a reopen
// cleared is not a new outcome: assign `message` for that.)
void SetDeviceMessage(AudioDeviceContext& ctx, std::string text, bool good = false);
// What the health check says when the stream's device stopped answering:
// the null device then keeps the transport's clock.
// The device is asked again every few seconds.
inline constexpr const char* kDeviceNotAnsweringText =
    "Audio device not answering - playback is silent until it answers again, or pick a device in Settings";
// What start-up says when no sound card opened: the null device then keeps
// the transport's clock, silently.
inline constexpr const char* kNoAudioDeviceText =
    "Could not open audio device - playback is silent. Start the sound server or pick a device in Settings";
// Opens the first API's default output, in the order AvailableAudioApis
// gives them. When none opens, the null device keeps the clock and the
// message is kNoAudioDeviceText, and the first API's default output is
// asked for again every few seconds (ServeAudioRecovery) until it opens;
// when the null device is the only API offered (the program was asked for
// no sound card) it opens without one.
void InitAudio(AudioDeviceContext& ctx, std::function<void(float*, float*, int32_t)> planarRender,
               std::atomic<bool>* playingFlag, int32_t engineRate,
               std::function<void(float*, int32_t, int32_t)> interleavedRender);
bool CreateAudioBackend(AudioDeviceContext& ctx, int32_t api);
void ReleaseAudioBackend(AudioDeviceContext& ctx);
// A stream of ctx has closed (UI thread): the program's device settles the
// engine's transport (SettleTransportAfterStreamClose); a context of its own,
// as in the tests, has no transport behind it.
void NotifyStreamClosed(AudioDeviceContext& ctx);
// A stream of ctx was opened on another device in place of the one that
// played (UI thread): the program's device fits the engine's monitor
// layout and channel map to it (FitMonitorLayoutToStream).
void NotifyStreamReplaced(AudioDeviceContext& ctx);
std::vector<int32_t> AvailableAudioApis();
std::string AudioApiDisplayName(int32_t api);
bool OpenOutputDevice(AudioDeviceContext& ctx, int32_t engineRate);
bool OpenStream(AudioDeviceContext& ctx, uint32_t deviceId, int32_t engineRate);
bool OpenStreamChecked(AudioDeviceContext& ctx, uint32_t deviceId, int32_t engineRate);
// What a stream is asked for: the engine's rate, the monitor format's
// channels and layout, the preferred buffer.
struct StreamRequest {
    int32_t engineRate = 48000;
    int32_t requestedChannels = 2;
    int32_t requestedLayout = 0;
    uint32_t preferredBufferFrames = 512;
    bool operator==(const StreamRequest&) const = default;
};
StreamRequest StreamRequestOf(const AudioDeviceContext& ctx);
// What a stream was opened with on its back-end, not yet started.
struct OpenedStream {
    uint32_t deviceId = 0;
    int32_t engineRate = 0, deviceRate = 0, channels = 2;
    uint32_t bufferFrames = 0, requestedBufferFrames = 0;
};
// Opens (does not start) a stream on device D of `backend` for `request`,
// playing through AudioCallback with `ctx` as its user data: the stream's
// rate from what the device lists, the widest channel count it takes, the
// snapped buffer. `liveChannels`, when given, is set to each count before
// it is tried (the count a callback called before the start sees). False
// leaves no stream open. Any thread: it touches no field of ctx.
bool OpenBackendStream(AudioBackend& backend, uint32_t D, const StreamRequest& request, AudioDeviceContext& ctx,
                       OpenedStream& out, int32_t* liveChannels = nullptr);
// Starts the stream `opened` on ctx's instance and makes it ctx's: its
// fields, the resampler, the latency, the hardware rate `hardwareRate` (-1:
// asked of the back-end now) and its warning. False closes it. Caller holds
// the device mutex and runs inside the guard.
bool StartOpenedStream(AudioDeviceContext& ctx, const OpenedStream& opened, int32_t hardwareRate = -1);
void ChangeAudioDevice(AudioDeviceContext& ctx, int32_t index);
// The sound system moved the playing stream to device `deviceId` (its own
// device was removed, or the system's mixer moved it): the stream is opened
// again there with what that device can take, and the user is told. False
// when it could not be opened there.
bool FollowStreamMove(AudioDeviceContext& ctx, uint32_t deviceId);
void ChangeSampleRate(AudioDeviceContext& ctx, int32_t rate);
bool SwitchAudioDevice(AudioDeviceContext& ctx, int32_t api);
void RefreshAudioDevices(AudioDeviceContext& ctx);
void SetBufferSize(AudioDeviceContext& ctx, uint32_t frames);
uint32_t SnapBufferSize(uint32_t frames);
int32_t QueryDeviceSampleRate(AudioDeviceContext& ctx);
int32_t OutputLatencyEstimate(AudioDeviceContext& ctx, uint32_t bufferFrames, int32_t rate);
void ApplyPreferredAudioDevice(AudioDeviceContext& ctx, const std::string& apiName, const std::string& deviceName);
// Fills the engine's monitor channel map from the "chmap." preferences.
void ApplyMonitorChannelMap(AudioEngine& engine, const AudioDeviceContext& ctx);
// Reopens the stream with another channel count and speaker layout
// (monitor format); false when it could not be reopened.
bool ReopenForChannels(AudioDeviceContext& ctx, int32_t requestedChannels, int32_t requestedLayout);
// The speaker layout (GetSpeakerLayout's index) a stream of `channels`
// plays when `requestedLayout` was asked for: a surround request gets the
// widest of 7.1.4 (12), 7.1 (8), 5.1 (6) that fits, else stereo.
int32_t MonitorLayoutForStream(int32_t requestedLayout, int32_t channels);
// What each channel of that stream carries (the roles its back-end names to
// the sound system): the layout's roles; none for stereo on more than two
// channels, which plays on the device's own channels.
std::vector<int32_t> MonitorStreamRoles(int32_t requestedLayout, int32_t channels);
// The device's own output count clamped to 2..12 (2 when no device is listed).
int32_t DeviceChannelsForStereo(const AudioDeviceContext& ctx);
// Opens the null device when no stream runs, so the playhead keeps moving;
// the message is left as it is.
void EnsureTransportClock(AudioDeviceContext& ctx);

// [SECTION] Crash guard and recovery (AudioCrashGuard.cpp)
// Runs fn; a throw abandons the back-end with `text` and returns false.
bool GuardedCall(AudioDeviceContext& ctx, const char* text, const std::function<void()>& fn);
void AbandonCrashedDriver(AudioDeviceContext& ctx, uint32_t code, const std::string& text);
void RecoverAudioAfterCrash(AudioDeviceContext& ctx);
void CheckAudioHealth(AudioDeviceContext& ctx);
// The frame driver's tick: the recovery's turn (ServeAudioRecovery) every
// frame, the health check every 2.5 seconds.
void TickAudioHealth(AudioDeviceContext& ctx, float frameSeconds);

// [SECTION] Taking a lost device back (AudioCrashGuard.cpp)
// How often the lost device is asked for again.
inline constexpr float kAudioRecoverySeconds = 3.0f;
// The frame's turn (UI thread, every frame): takes the stream an attempt
// opened once the attempt is done, and starts another attempt every
// kAudioRecoverySeconds while the lost device is not back. Listing devices
// and opening a stream run on the attempt's own thread: a hung server
// holds that thread, never the window or the callback.
void ServeAudioRecovery(AudioDeviceContext& ctx, float frameSeconds);
// Forgets the lost device and ends a running attempt: one waiting on a
// PulseAudio server ends at once; one held inside a library's own wait
// (JACK, ALSA) is left to finish alone after 1.5 s (at exit).
void StopAudioRecovery(AudioDeviceContext& ctx);
// Whether an attempt's thread is running (tests).
bool AudioRecoveryRunning(const AudioDeviceContext& ctx);

// [SECTION] Back-ends (AudioDeviceRtAudio.cpp, AudioDevicePulse.cpp, AudioDeviceNull.cpp)
// The sound card back-end for one of RtAudioApis(): PulseAudio through
// libpulse itself (the library opens its PulseAudio streams without naming
// their channels), JACK and ALSA through RtAudio.
std::unique_ptr<AudioBackend> MakeSystemAudioBackend(int32_t api);
std::unique_ptr<AudioBackend> MakeRtAudioBackend(int32_t api);
std::unique_ptr<AudioBackend> MakePulseAudioBackend();
std::vector<int32_t> RtAudioApis();
std::string RtAudioApiDisplayName(int32_t api);
std::unique_ptr<AudioBackend> MakeNullAudioBackend();
// Fills the factory, the API list and the display names.
void InstallAudioBackends();
// The library's error callback raises this; the health check reopens.
void NoteAudioStreamError(bool fatal);

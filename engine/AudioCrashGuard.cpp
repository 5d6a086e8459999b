// Driver crash guards and recovery. On this platform a "crash" is any throw
// out of a back-end call that is not a plain refusal (the library's errors
// and anything else), and a throw out of the render inside the stream
// callback (AudioCallback turns it into silence and raises a flag). A
// crashed back-end is forgotten without being called again; the health
// check, every 2.5 s on the UI thread, reopens the default device of the
// preferred API; a device lost without a crash is asked for again every
// few seconds off the window thread (below). Machine faults
// are not caught: jumping out of a signal handler would leave the driver's
// locks and heap in an unknown state.
#include "engine/AudioDevice.h"
#include "engine/PulseLoop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCppExceptionCode = 0xE06D7363u;  // the code a C++ throw carries on Windows

// Abandoned back-ends stay allocated and are never called again, not even by
// their destructors at exit: they are kept here, reachable, for the run.
std::vector<AudioBackend*>& AbandonedBackends() {
    static auto* kept = new std::vector<AudioBackend*>();
    return *kept;
}

} // namespace

bool GuardedCall(AudioDeviceContext& ctx, const char* text, const std::function<void()>& fn) {
    uint32_t code = 0;
    try {
        fn();
        return true;
    } catch (const AudioDriverFault& fault) {
        code = fault.code;
    } catch (...) {
        code = kCppExceptionCode;
    }
    AbandonCrashedDriver(ctx, code, text);
    return false;
}

void AbandonCrashedDriver(AudioDeviceContext& ctx, uint32_t code, const std::string& text) {
    // The crashed driver is not called again: its instance is released
    // without closing anything (its destructor would call into it).
    if (ctx.instance) AbandonedBackends().push_back(ctx.instance.release());
    ctx.api = kAudioApiNone;
    ctx.devices.clear();
    ctx.selectedDevice = 0;
    ctx.streamOpen.store(false);
    ctx.crashNotePending = true;
    char line[512];
    std::snprintf(line, sizeof line, "%s (0x%08lX)%s", text.c_str(), static_cast<unsigned long>(code), "");
    SetDeviceMessage(ctx, line);
    std::printf("[Audio] %s\n", ctx.message.c_str());
    NotifyStreamClosed(ctx);
}

namespace {

bool OpenDefaultOnPreferredApi(AudioDeviceContext& ctx) {
    for (int32_t api : AvailableAudioApis()) {
        if (api == kAudioApiNull) continue;
        if (CreateAudioBackend(ctx, api) && OpenOutputDevice(ctx, ctx.engineRate)) return true;
        if (ctx.crashNotePending) return false;
    }
    return false;
}

} // namespace

void RecoverAudioAfterCrash(AudioDeviceContext& ctx) {
    ctx.crashNotePending = false;
    const std::string note = ctx.message;
    ++ctx.recoveryAttempts;
    if (ctx.recoveryAttempts <= 3) {
        if (OpenDefaultOnPreferredApi(ctx)) {
            ctx.message = note;  // the crash stays visible
            ctx.messageIsGood = false;
            return;
        }
        if (!ctx.crashNotePending) SetDeviceMessage(ctx, note + " - and no audio device could be reopened");
    } else {
        SetDeviceMessage(ctx, note + " - audio is off until Quillfen restarts");
        return;  // no driver is touched again, not even the null device's clock
    }
    if (!ctx.crashNotePending) EnsureTransportClock(ctx);
}

namespace {

// The device that played, by name ("" when it is not listed).
std::string NameOfDevice(const AudioDeviceContext& ctx, uint32_t id) {
    for (const AudioBackendDevice& d : ctx.devices)
        if (d.id == id) return d.name;
    return {};
}

// The device is gone for now: the user is told, the null device keeps the
// transport's clock so playback goes on, silently, and the device that
// played (api, name) is asked for again every few seconds until it answers.
void PlayOnWithoutDevice(AudioDeviceContext& ctx, const char* text, int32_t api, const std::string& name) {
    SetDeviceMessage(ctx, text);
    std::printf("[Audio] %s\n", ctx.message.c_str());
    if (!ctx.crashNotePending && !ctx.onNullDevice()) {
        ReleaseAudioBackend(ctx);
        EnsureTransportClock(ctx);
        if (api != kAudioApiNone && api != kAudioApiNull) {
            ctx.lostApi = api;
            ctx.lostDeviceName = name;
            ctx.lostAtStart = false;
            ctx.recoveryTimer = 0.0f;
        }
    }
}

} // namespace

void CheckAudioHealth(AudioDeviceContext& ctx) {
    if (ctx.crashNotePending) {
        RecoverAudioAfterCrash(ctx);
        return;
    }
    if (!ctx.instance) return;
    const int32_t playedApi = ctx.api;
    const std::string playedName = NameOfDevice(ctx, ctx.deviceId);
    if (ctx.callbackCrashed.load()) {
        AbandonCrashedDriver(ctx, ctx.callbackCrashCode.load(), "The audio callback crashed");
        RecoverAudioAfterCrash(ctx);
        return;
    }
    // A device that stopped answering is not asked again (a list or an open
    // would wait on it): it is treated as lost at once.
    bool stalled = false;
    if (ctx.streamOpen.load() &&
        !GuardedCall(ctx, "The audio driver crashed", [&] { stalled = ctx.instance->StreamStalled(); }))
        return;
    if (stalled) {
        ctx.streamOpen.store(false);
        PlayOnWithoutDevice(ctx, kDeviceNotAnsweringText, playedApi, playedName);
        return;
    }
    // The sound system moved the stream to another device: it plays there,
    // opened for what that device takes, and the user is told.
    uint32_t movedTo = 0;
    if (ctx.streamOpen.load() &&
        !GuardedCall(ctx, "The audio driver crashed", [&] { movedTo = ctx.instance->TakeStreamMove(); }))
        return;
    if (movedTo != 0) {
        if (FollowStreamMove(ctx, movedTo) || !ctx.instance) return;
    } else if (ctx.resetRequested.exchange(false)) {
        if (OpenStream(ctx, ctx.deviceId, ctx.engineRate) || !ctx.instance) return;
    } else if (!ctx.streamOpen.load()) {
        return;
    } else {
        bool running = false;
        if (!GuardedCall(ctx, "The audio driver crashed", [&] { running = ctx.instance->IsStreamRunning(); })) return;
        if (running) return;
    }
    // The stream is lost.
    ctx.streamOpen.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(ctx.deviceMutex);
        if (!GuardedCall(ctx, "The audio driver crashed", [&] {
                if (ctx.instance->IsStreamOpen()) ctx.instance->CloseStream();
            }))
            return;
    }
    NotifyStreamClosed(ctx);
    RefreshAudioDevices(ctx);
    if (!ctx.instance) return;
    if (!ctx.devices.empty() && OpenOutputDevice(ctx, ctx.engineRate)) {
        NotifyStreamReplaced(ctx);
        SetDeviceMessage(ctx, "Audio device disconnected - switched to default");
    } else {
        PlayOnWithoutDevice(ctx, "Audio device lost - could not reopen", playedApi, playedName);
    }
}

void TickAudioHealth(AudioDeviceContext& ctx, float frameSeconds) {
    ServeAudioRecovery(ctx, frameSeconds);
    ctx.healthTimer += frameSeconds;
    if (ctx.healthTimer < 2.5f) return;
    ctx.healthTimer = 0.0f;
    CheckAudioHealth(ctx);
}

// [SECTION] Taking a lost device back
//
// When the stream's device stops answering, its server is killed or its
// sink goes (CheckAudioHealth above), the null device keeps the transport's
// clock and the device is asked for again every few seconds, until it
// answers or the user picks another one.
//
// Listing a server's devices and opening a stream on it wait up to seconds
// on a server that does not answer, so each attempt runs on a thread of its
// own with a back-end of its own: it lists the devices and opens (without
// starting) a stream on the lost device, or the API's default output when
// that device is gone. The window thread only looks whether the attempt is
// done; when it opened a stream, the null device's stream is closed and the
// new one started in its place (nothing there waits on the server), so the
// engine goes on at its playhead on the device that came back.

// What one attempt asks for and what it found: written by its thread before
// `done` is raised (release), read by the window thread after (acquire).
struct AudioRecoveryAttempt {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::vector<int32_t> apis;  // asked in turn until one opens a stream
    std::string deviceName;
    StreamRequest request;
    std::function<std::unique_ptr<AudioBackend>(int32_t)> factory;
    AudioDeviceContext* ctx = nullptr;  // the stream's user data only: never touched here

    std::unique_ptr<AudioBackend> backend;  // with the stream open, not started
    std::vector<AudioBackendDevice> devices;
    int32_t selected = 0;
    OpenedStream stream;
    int32_t hardwareRate = 0;
};

namespace {

// The usable device to take back: the lost one by name, else the API's
// default output, else the one the system marks, else the first.
int32_t PickRecoveryDevice(AudioBackend& backend, const std::vector<AudioBackendDevice>& devices, const std::string& name) {
    for (size_t i = 0; i < devices.size(); ++i)
        if (!name.empty() && devices[i].name == name) return static_cast<int32_t>(i);
    const uint32_t id = backend.DefaultOutputDevice();
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].id == id) return static_cast<int32_t>(i);
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].isDefault) return static_cast<int32_t>(i);
    return 0;
}

// The attempt's thread. Anything the back-end throws ends the attempt: the
// next one asks again.
void RunRecoveryAttempt(AudioRecoveryAttempt& a) {
    tPulseWaitCancel = &a.cancel;
    for (int32_t api : a.apis) {
        if (a.backend || a.cancel.load()) break;
        a.devices.clear();
        try {
            std::unique_ptr<AudioBackend> backend = a.factory ? a.factory(api) : nullptr;
            if (backend && !a.cancel.load()) {
                for (AudioBackendDevice& d : backend->ListDevices())
                    if (d.outputChannels >= 2) a.devices.push_back(std::move(d));
                if (!a.devices.empty() && !a.cancel.load()) {
                    a.selected = PickRecoveryDevice(*backend, a.devices, a.deviceName);
                    const uint32_t id = a.devices[static_cast<size_t>(a.selected)].id;
                    if (OpenBackendStream(*backend, id, a.request, *a.ctx, a.stream)) {
                        a.hardwareRate = backend->HardwareRate();
                        a.backend = std::move(backend);
                    }
                }
            }
        } catch (...) {
            a.backend.reset();
        }
    }
    tPulseWaitCancel = nullptr;
    a.done.store(true, std::memory_order_release);
}

// How long the end of a running attempt is waited for; a back-end that
// cannot be cancelled (a library's own waits) is then left to finish alone.
constexpr std::chrono::milliseconds kRecoveryEndWait{1500};

} // namespace

// The attempt running, owned with its thread by the context.
struct AudioRecoveryWorker {
    std::shared_ptr<AudioRecoveryAttempt> attempt;
    std::thread thread;

    ~AudioRecoveryWorker() {
        if (!thread.joinable()) return;
        attempt->cancel.store(true);
        const auto until = std::chrono::steady_clock::now() + kRecoveryEndWait;
        while (!attempt->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (attempt->done.load(std::memory_order_acquire))
            thread.join();
        else
            thread.detach();  // the thread holds the attempt until it ends
    }
};

namespace {

void StartRecoveryAttempt(AudioDeviceContext& ctx) {
    auto attempt = std::make_shared<AudioRecoveryAttempt>();
    if (ctx.lostAtStart) {
        for (int32_t api : AvailableAudioApis())
            if (api != kAudioApiNull) attempt->apis.push_back(api);
    } else {
        attempt->apis.push_back(ctx.lostApi);
    }
    attempt->deviceName = ctx.lostDeviceName;
    attempt->request = StreamRequestOf(ctx);
    attempt->factory = gAudioBackendFactory;
    attempt->ctx = &ctx;
    auto worker = std::make_shared<AudioRecoveryWorker>();
    worker->attempt = attempt;
    try {
        worker->thread = std::thread([attempt] { RunRecoveryAttempt(*attempt); });
    } catch (const std::system_error&) {
        return;  // no thread now: the next turn asks again
    }
    ctx.recovery = std::move(worker);
}

// The null device's stream gives way to the one the attempt opened, which
// starts where the engine's playhead is. False when it did not start: the
// null device keeps the clock again.
bool TakeRecoveredStream(AudioDeviceContext& ctx, AudioRecoveryAttempt& a) {
    // The engine's playing flag is down while the streams change, as for
    // every reopen, and up again after.
    const bool wasPlaying = ctx.playingFlag && ctx.playingFlag->exchange(false);
    bool started = false;
    {
        std::lock_guard<std::recursive_mutex> lock(ctx.deviceMutex);
        ReleaseAudioBackend(ctx);
        ctx.instance = std::move(a.backend);
        ctx.api = ctx.instance->Api();
        ctx.devices = a.devices;
        ctx.selectedDevice = a.selected;
        GuardedCall(ctx, "The audio driver crashed", [&] { started = StartOpenedStream(ctx, a.stream, a.hardwareRate); });
    }
    if (ctx.playingFlag && wasPlaying) ctx.playingFlag->store(true);
    if (!started) {
        if (ctx.crashNotePending) return false;
        ReleaseAudioBackend(ctx);
        EnsureTransportClock(ctx);
        return false;
    }
    NotifyStreamReplaced(ctx);
    return true;
}

} // namespace

void ServeAudioRecovery(AudioDeviceContext& ctx, float frameSeconds) {
    if (ctx.lostApi == kAudioApiNone) return;
    // Another device plays (the user picked one) or a crash is being dealt
    // with: the lost one is not asked for any more.
    if (!ctx.onNullDevice() || ctx.crashNotePending) {
        StopAudioRecovery(ctx);
        return;
    }
    if (ctx.recovery) {
        AudioRecoveryAttempt& a = *ctx.recovery->attempt;
        if (!a.done.load(std::memory_order_acquire)) return;
        std::shared_ptr<AudioRecoveryWorker> finished = std::move(ctx.recovery);
        finished->thread.join();
        // A stream opened for what is no longer asked (the monitor format,
        // the rate or the buffer changed meanwhile) is dropped; the next
        // attempt opens what is asked then.
        if (!a.backend || !(a.request == StreamRequestOf(ctx))) return;
        const std::string name = a.devices[static_cast<size_t>(a.selected)].name;
        if (!TakeRecoveredStream(ctx, a)) return;
        ctx.lostApi = kAudioApiNone;
        ctx.lostDeviceName.clear();
        ctx.lostAtStart = false;
        SetDeviceMessage(ctx, "Sound is back on \"" + name + "\"", true);
        std::printf("[Audio] %s\n", ctx.message.c_str());
        return;
    }
    ctx.recoveryTimer += frameSeconds;
    if (ctx.recoveryTimer < kAudioRecoverySeconds) return;
    ctx.recoveryTimer = 0.0f;
    StartRecoveryAttempt(ctx);
}

void StopAudioRecovery(AudioDeviceContext& ctx) {
    ctx.lostApi = kAudioApiNone;
    ctx.lostDeviceName.clear();
    ctx.lostAtStart = false;
    ctx.recoveryTimer = 0.0f;
    ctx.recovery.reset();
}

bool AudioRecoveryRunning(const AudioDeviceContext& ctx) { return ctx.recovery != nullptr; }

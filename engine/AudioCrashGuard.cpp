// Driver crash guards and recovery. On this platform a "crash" is any throw
// out of a back-end call that is not a plain refusal (the library's errors
// and anything else), and a throw out of the render inside the stream
// callback (AudioCallback turns it into silence and raises a flag). A
// crashed back-end is forgotten without being called again; the health
// check, every 2.5 s on the UI thread, reopens the default device of the
// preferred API. Machine faults are not caught: jumping out of a signal
// handler would leave the driver's locks and heap in an unknown state.
#include "engine/AudioDevice.h"

#include <cstdio>
#include <exception>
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

// The device is gone for this run's purposes: the user is told, and the
// null device keeps the transport's clock so playback goes on, silently.
void PlayOnWithoutDevice(AudioDeviceContext& ctx, const char* text) {
    SetDeviceMessage(ctx, text);
    std::printf("[Audio] %s\n", ctx.message.c_str());
    if (!ctx.crashNotePending && !ctx.onNullDevice()) {
        ReleaseAudioBackend(ctx);
        EnsureTransportClock(ctx);
    }
}

} // namespace

void CheckAudioHealth(AudioDeviceContext& ctx) {
    if (ctx.crashNotePending) {
        RecoverAudioAfterCrash(ctx);
        return;
    }
    if (!ctx.instance) return;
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
        PlayOnWithoutDevice(ctx, kDeviceNotAnsweringText);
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
        PlayOnWithoutDevice(ctx, "Audio device lost - could not reopen");
    }
}

void TickAudioHealth(AudioDeviceContext& ctx, float frameSeconds) {
    ctx.healthTimer += frameSeconds;
    if (ctx.healthTimer < 2.5f) return;
    ctx.healthTimer = 0.0f;
    CheckAudioHealth(ctx);
}

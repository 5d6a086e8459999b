// Opening, switching and reopening the output stream; device lists by name.
#include "engine/AudioDevice.h"

#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "engine/SpeakerLayout.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Finds a back-end with a usable output, opens a stream on it, and opens that stream again
// whenever the device, API, rate, buffer or channel count changes. Start-up and API switches go
// through CreateAudioBackend and OpenOutputDevice; these and the other changes meet in OpenStream,
// which takes the device mutex and the crash guard before OpenStreamChecked closes the old stream,
// opens the new one and starts it. The settings, the device list and the outcome message live in
// the context passed along, so a change that fails has to put back what it altered. Because a
// fault can cost the back-end, callers test the instance again before retrying.
AudioDeviceContext gAudioDevice;
std::function<std::unique_ptr<AudioBackend>(int32_t api)> gAudioBackendFactory;
std::function<std::vector<int32_t>()> gAudioApiList;
std::function<std::string(int32_t api)> gAudioApiDisplayName;

// The id depends on nothing but the bytes of the name, so a device keeps it when the list is
// rebuilt or its position shifts. Two devices with the same name share one id, and lookups then
// find the first. Reading the bytes as unsigned keeps those above 127 from being sign-extended
// into the hash.
uint32_t AudioDeviceIdFromName(const std::string& name) {
    uint32_t h = 2166136261u;  // FNV-1a; 0 is kept for "no device"
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h == 0 ? 1u : h;
}

namespace {

const char* CrashText(const AudioDeviceContext&) { return "The audio driver crashed"; }

// Pauses playback for a reopen and restores it afterwards.
class PlaybackPause {
public:
    explicit PlaybackPause(AudioDeviceContext& ctx) : ctx_(ctx) {
        // exchange reads and clears the flag in one step, so a change from another thread cannot
        // fall between the two. Without a flag wasPlaying_ stays false and the destructor does
        // nothing.
        if (ctx_.playingFlag) wasPlaying_ = ctx_.playingFlag->exchange(false);
    }
    ~PlaybackPause() {
        // Runs on every way out of the caller, early returns included. Playback that was already
        // paused stays paused.
        if (ctx_.playingFlag && wasPlaying_ && resume_) ctx_.playingFlag->store(true);
    }
    void KeepPaused() { resume_ = false; }
    PlaybackPause(const PlaybackPause&) = delete;
    PlaybackPause& operator=(const PlaybackPause&) = delete;

private:
    AudioDeviceContext& ctx_;
    bool wasPlaying_ = false;
    bool resume_ = true;
};

} // namespace

void SetDeviceMessage(AudioDeviceContext& ctx, std::string text, bool good) {
    ctx.message = std::move(text);
    ctx.messageIsGood = good;
    ++ctx.messageCount;
}

void NotifyStreamClosed(AudioDeviceContext& ctx) {
    if (&ctx == &gAudioDevice) SettleTransportAfterStreamClose(gAudioEngine);
}

void NotifyStreamReplaced(AudioDeviceContext& ctx) {
    if (&ctx == &gAudioDevice) FitMonitorLayoutToStream(gAudioEngine, ctx);
}

namespace {

// Stops and closes the open stream (caller holds the device mutex and runs
// inside the guard).
void CloseBackendStream(AudioBackend& backend) {
    // A stream that was opened but not started, or has stopped by itself, skips the stop and is
    // only closed.
    if (backend.IsStreamOpen()) {
        if (backend.IsStreamRunning()) backend.StopStream();
        backend.CloseStream();
    }
}

int32_t IndexOfDevice(const AudioDeviceContext& ctx, uint32_t id) {
    for (size_t i = 0; i < ctx.devices.size(); ++i)
        if (ctx.devices[i].id == id) return static_cast<int32_t>(i);
    // Callers that need a valid position turn this into 0 with std::max, which selects the first
    // device.
    return -1;
}

} // namespace

// Calling an empty std::function throws, so an unset hook gives an empty list here and the bare
// number as the name below.
std::vector<int32_t> AvailableAudioApis() { return gAudioApiList ? gAudioApiList() : std::vector<int32_t>{}; }

std::string AudioApiDisplayName(int32_t api) {
    return gAudioApiDisplayName ? gAudioApiDisplayName(api) : std::to_string(api);
}

void ReleaseAudioBackend(AudioDeviceContext& ctx) {
    // Lowered before the close, so code that looks at the flag does not count on a stream that is
    // going away.
    ctx.streamOpen.store(false);
    if (ctx.instance) {
        std::lock_guard<std::recursive_mutex> lock(ctx.deviceMutex);
        GuardedCall(ctx, CrashText(ctx), [&] { CloseBackendStream(*ctx.instance); });
        // Runs even when the guarded close failed, so the old back-end is gone in either case.
        ctx.instance.reset();
        NotifyStreamClosed(ctx);
    }
    // deviceId, the rates and the requested format are left alone on purpose of reuse:
    // CreateAudioBackend looks the former device up by its id, and a later open reads the format
    // again.
    ctx.api = kAudioApiNone;
    ctx.devices.clear();
}

bool CreateAudioBackend(AudioDeviceContext& ctx, int32_t api) {
    // The old back-end goes first, even if the new one then cannot be made. A caller that wants to
    // go back must note the old API beforehand and create it again.
    ReleaseAudioBackend(ctx);
    if (!gAudioBackendFactory) return false;
    std::unique_ptr<AudioBackend> made;
    // Two kinds of failure end here: the factory threw, or it returned null because the API cannot
    // be made.
    if (!GuardedCall(ctx, CrashText(ctx), [&] { made = gAudioBackendFactory(api); }) || !made) return false;
    ctx.instance = std::move(made);
    ctx.api = ctx.instance->Api();
    std::vector<AudioBackendDevice> listed;
    if (!GuardedCall(ctx, CrashText(ctx), [&] { listed = ctx.instance->ListDevices(); })) return false;
    ctx.devices.clear();
    // Outputs with fewer than two channels are left out, so indices into ctx.devices are not
    // positions in the back-end's own list.
    for (AudioBackendDevice& d : listed)
        if (d.outputChannels >= 2) ctx.devices.push_back(std::move(d));
    // Ids come from names, so the device used before is selected again if the new list has it;
    // otherwise the first one is.
    ctx.selectedDevice = std::max(0, IndexOfDevice(ctx, ctx.deviceId));
    // A back-end without a usable output is dropped again and reported as a failure, which lets
    // the caller go on to the next API.
    if (ctx.devices.empty()) {
        ctx.streamOpen.store(false);
        GuardedCall(ctx, CrashText(ctx), [&] { ctx.instance.reset(); });
        ctx.instance.reset();
        ctx.api = kAudioApiNone;
        return false;
    }
    return true;
}

void RefreshAudioDevices(AudioDeviceContext& ctx) {
    if (!ctx.instance) return;
    // The selection is remembered by id because positions move. With A, B, C listed and C selected
    // at 2, losing A gives B, C, and C is found again at 1. An index out of range falls back to
    // the id of the stream's device.
    const uint32_t selectedId =
        ctx.selectedDevice >= 0 && ctx.selectedDevice < static_cast<int32_t>(ctx.devices.size())
            ? ctx.devices[static_cast<size_t>(ctx.selectedDevice)].id
            : ctx.deviceId;
    // Listed into a local first, so that a failed listing returns before the current list is
    // cleared.
    std::vector<AudioBackendDevice> listed;
    if (!GuardedCall(ctx, CrashText(ctx), [&] { listed = ctx.instance->ListDevices(); })) return;
    ctx.devices.clear();
    for (AudioBackendDevice& d : listed)
        if (d.outputChannels >= 2) ctx.devices.push_back(std::move(d));
    ctx.selectedDevice = std::max(0, IndexOfDevice(ctx, selectedId));
}

bool OpenOutputDevice(AudioDeviceContext& ctx, int32_t engineRate) {
    if (!ctx.instance || ctx.devices.empty()) return false;
    uint32_t id = 0;
    if (!GuardedCall(ctx, CrashText(ctx), [&] { id = ctx.instance->DefaultOutputDevice(); })) return false;
    // The default can be absent from ctx.devices: the back-end may report 0 for none, or name an
    // output that was filtered out for having fewer than two channels.
    int32_t index = IndexOfDevice(ctx, id);
    if (index < 0) {
        // No default among the usable devices: the one the system marks, else the first.
        index = 0;
        for (size_t i = 0; i < ctx.devices.size(); ++i)
            if (ctx.devices[i].isDefault) index = static_cast<int32_t>(i);
    }
    // Set before the open, so the selection names the device that was tried even when it fails.
    ctx.selectedDevice = index;
    return OpenStream(ctx, ctx.devices[static_cast<size_t>(index)].id, engineRate);
}

bool OpenStream(AudioDeviceContext& ctx, uint32_t deviceId, int32_t engineRate) {
    if (!ctx.instance) return false;
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> lock(ctx.deviceMutex);
        // Returning here after a throw leaves crashNotePending as the guard left it. Callers read
        // that flag so they do not write a general refusal over the crash message.
        if (!GuardedCall(ctx, CrashText(ctx), [&] { ok = OpenStreamChecked(ctx, deviceId, engineRate); })) return false;
    }
    // Only a stream that really started clears the note; a plain refusal does not.
    if (ok) ctx.crashNotePending = false;
    return ok;
}

uint32_t SnapBufferSize(uint32_t frames) {
    static constexpr uint32_t kSizes[7] = {32, 64, 128, 256, 512, 1024, 2048};
    uint32_t best = kSizes[0];
    uint32_t bestDistance = UINT32_MAX;
    for (uint32_t s : kSizes) {
        // The larger value comes first because the types are unsigned and a negative difference
        // would wrap. 384 is 128 away from both 256 and 512 and gives 256; 0 gives 32 and 5000
        // gives 2048.
        const uint32_t d = s > frames ? s - frames : frames - s;
        if (d < bestDistance) best = s, bestDistance = d;  // a tie keeps the smaller
    }
    return best;
}

int32_t OutputLatencyEstimate(AudioDeviceContext& ctx, uint32_t bufferFrames, int32_t rate) {
    if (bufferFrames < 1 || rate < 1) return 0;
    int32_t reported = 0;
    // A throw leaves reported at 0, which leads to the estimate. At 48000 Hz with a buffer of 512
    // that is 480 + 512 = 992 frames.
    if (ctx.instance) GuardedCall(ctx, CrashText(ctx), [&] { reported = ctx.instance->StreamLatency(); });
    // The library's figure when it has one; else one period of the system
    // mixer (10 ms) on top of our buffer.
    if (reported >= 1) return reported;
    return rate / 100 + static_cast<int32_t>(bufferFrames);
}

int32_t QueryDeviceSampleRate(AudioDeviceContext& ctx) {
    if (!ctx.instance) return 0;
    int32_t rate = 0;
    GuardedCall(ctx, CrashText(ctx), [&] { rate = ctx.instance->HardwareRate(); });
    return rate;
}

StreamRequest StreamRequestOf(const AudioDeviceContext& ctx) {
    // Filled by position, so the order must match the fields of StreamRequest.
    return {ctx.engineRate, ctx.requestedChannels, ctx.requestedLayout, ctx.preferredBufferFrames};
}

bool OpenBackendStream(AudioBackend& backend, uint32_t D, const StreamRequest& request, AudioDeviceContext& ctx,
                       OpenedStream& out, int32_t* liveChannels) {
    const int32_t R = request.engineRate;
    AudioBackendDevice info;
    const bool known = backend.DeviceInfo(D, info);
    // The engine's rate is kept when the device lists it or is not known. Otherwise the preferred
    // rate is used, then the last one listed. An engine at 44100 on a device listing 48000 and
    // 96000 with 48000 preferred gets S = 48000, and the resampler bridges the two.
    int32_t S = R;
    if (known && std::find(info.sampleRates.begin(), info.sampleRates.end(), R) == info.sampleRates.end()) {
        if (info.preferredRate > 0)
            S = info.preferredRate;
        else if (!info.sampleRates.empty())
            S = info.sampleRates.back();
    }
    const int32_t deviceChannels = known && info.outputChannels > 0 ? info.outputChannels : 2;
    // The count asked for, then what the device offers of it: eight (7.1)
    // and six (a 5.1 bed) where more were asked, then two; never more than
    // the device has (a one-channel device gets one). A back-end may open
    // fewer channels than its device lists.
    const int32_t wanted = std::max(2, request.requestedChannels);
    const uint32_t asked = SnapBufferSize(request.preferredBufferFrames);
    uint32_t frames = asked;
    int32_t counts[4] = {};
    int32_t countsTried = 0;
    // Twelve channels wanted on a device with eight gives 8, 6, 2; eight wanted on it gives 8
    // once, then 6 and 2. Comparing with the last count kept is enough to drop repeats, because
    // the accepted counts go downwards.
    for (const int32_t c : {wanted, 8, 6, 2})
        if (c <= wanted && c <= deviceChannels && (countsTried == 0 || counts[countsTried - 1] != c))
            counts[countsTried++] = c;
    if (countsTried == 0)
        counts[countsTried++] = std::max(1, deviceChannels);
    bool opened = false;
    int32_t C = 2;
    for (int32_t k = 0; k < countsTried && !opened; ++k) {
        C = counts[k];
        if (liveChannels) *liveChannels = C;
        // The back-end writes its own size into frames, so each attempt starts again from the size
        // asked for.
        frames = asked;
        opened = backend.OpenStream(D, C, S, frames, &AudioCallback, &ctx, MonitorStreamRoles(request.requestedLayout, C));
    }
    // A buffer of zero frames counts as a refusal even when the open succeeded, and that stream is
    // closed here.
    if (!opened || frames == 0) {
        if (backend.IsStreamOpen()) backend.CloseStream();
        return false;
    }
    out = OpenedStream{D, R, S, C, frames, asked};
    return true;
}

bool StartOpenedStream(AudioDeviceContext& ctx, const OpenedStream& opened, int32_t hardwareRate) {
    AudioBackend& backend = *ctx.instance;
    // Lowered while the fields below change. ResetDeviceResampler raises it again, so every field
    // the callback reads has to be written before that call, and that call has to come before the
    // start.
    ctx.callbackReady.store(false);
    ctx.deviceId = opened.deviceId;
    ctx.engineRate = opened.engineRate;
    ctx.deviceRate = opened.deviceRate;
    ctx.channels = opened.channels;
    ctx.bufferFrames = opened.bufferFrames;
    ctx.requestedBufferFrames = opened.requestedBufferFrames;
    // Flags raised by the previous stream must not count against this one.
    ctx.callbackCrashed.store(false);
    ctx.resetRequested.store(false);
    ResetDeviceResampler(ctx);
    if (!backend.StartStream()) {
        backend.CloseStream();
        return false;
    }
    const int32_t S = opened.deviceRate;
    ctx.outputLatency = OutputLatencyEstimate(ctx, opened.bufferFrames, S);
    ctx.streamOpen.store(true);
    // Success wipes the earlier message before the rate check may set a new one. Callers that have
    // something to say after a reopen must therefore set it afterwards.
    ctx.message.clear();
    const int32_t H = hardwareRate >= 0 ? hardwareRate : QueryDeviceSampleRate(ctx);
    ctx.hardwareRate = H;
    // A rate of 0 means unknown and gives no warning. A stream at 48000 on hardware at 44100 does.
    if (H >= 1 && H != S) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Device is running at %d Hz, not %d Hz - the system is resampling. Set the device to %d Hz for "
                      "a clean path.",
                      H, S, S);
        SetDeviceMessage(ctx, text);
        std::printf("[Audio] Rate mismatch: stream opened at %d Hz, hardware mix format is %d Hz (OS-side "
                    "sample-rate conversion is active).\n",
                    S, H);
    }
    return true;
}

bool OpenStreamChecked(AudioDeviceContext& ctx, uint32_t D, int32_t R) {
    AudioBackend& backend = *ctx.instance;
    // The flag falls, the stream closes, and only then is the engine told, so the transport
    // settles with no callback running from the old stream.
    if (backend.IsStreamOpen()) {
        ctx.streamOpen.store(false);
        CloseBackendStream(backend);
        NotifyStreamClosed(ctx);
    }
    StreamRequest request = StreamRequestOf(ctx);
    request.engineRate = R;
    // The render functions see the new channel count and rates before the
    // first callback; until the FIFOs are sized for them it plays silence.
    ctx.callbackReady.store(false);
    // Written before the open is known to work, so a refusal leaves the new rate in ctx and the
    // caller has to restore the old one.
    ctx.engineRate = R;
    OpenedStream opened;
    if (!OpenBackendStream(backend, D, request, ctx, opened, &ctx.channels)) return false;
    ctx.deviceRate = opened.deviceRate;
    return StartOpenedStream(ctx, opened);
}

void InitAudio(AudioDeviceContext& ctx, std::function<void(float*, float*, int32_t)> planarRender,
               std::atomic<bool>* playingFlag, int32_t engineRate,
               std::function<void(float*, int32_t, int32_t)> interleavedRender) {
    // The callback plays through these, so they are in place before any stream is opened.
    ctx.planarRender = std::move(planarRender);
    ctx.interleavedRender = std::move(interleavedRender);
    ctx.playingFlag = playingFlag;
    ctx.engineRate = engineRate;
    int32_t firstOffered = kAudioApiNone;
    for (int32_t api : AvailableAudioApis()) {
        // The null device would open and end the search, so it is left to EnsureTransportClock as
        // the last resort.
        if (api == kAudioApiNull) continue;
        if (firstOffered == kAudioApiNone) firstOffered = api;
        if (CreateAudioBackend(ctx, api) && OpenOutputDevice(ctx, engineRate)) return;
    }
    const bool soundCardOffered = firstOffered != kAudioApiNone;
    // The last API tried may still hold an instance whose device did not open.
    ReleaseAudioBackend(ctx);
    if (!soundCardOffered) {
        // Only the null device is offered (--null-audio): it is what was
        // asked for, not a failure.
        EnsureTransportClock(ctx);
        // If even the null device did not open, control falls through to the failure message
        // below.
        if (ctx.streamOpen.load()) {
            ctx.message.clear();
            std::printf("[Audio] Playing on the null device: no sound card was asked for\n");
            return;
        }
    }
    SetDeviceMessage(ctx, kNoAudioDeviceText);
    std::printf("[Audio] %s\n", ctx.message.c_str());
    EnsureTransportClock(ctx);
    // A sound server started after the program (a session whose audio
    // service comes up late, a server being restarted) is looked for as a
    // lost one is: each API's default output in turn, asked again every few
    // seconds until one answers or the user picks a device.
    if (ctx.onNullDevice() && soundCardOffered) {
        ctx.lostApi = firstOffered;
        ctx.lostDeviceName.clear();
        ctx.lostAtStart = true;
        ctx.recoveryTimer = 0.0f;
    }
}

void EnsureTransportClock(AudioDeviceContext& ctx) {
    if (ctx.streamOpen.load()) return;
    // Opening the null device clears the message and the crash note as any successful open does.
    // They are saved here and put back, so the user still reads why the sound card was lost.
    const std::string kept = ctx.message;
    const bool keptGood = ctx.messageIsGood;
    const bool crashNote = ctx.crashNotePending;
    const uint32_t attempts = ctx.recoveryAttempts;
    if (CreateAudioBackend(ctx, kAudioApiNull)) OpenOutputDevice(ctx, ctx.engineRate);
    ctx.message = kept;
    ctx.messageIsGood = keptGood;
    ctx.crashNotePending = crashNote;
    ctx.recoveryAttempts = attempts;
}

void ChangeAudioDevice(AudioDeviceContext& ctx, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(ctx.devices.size()) || !ctx.instance) return;
    // A copy, because the list may change during the open while the name is still needed for the
    // message.
    const AudioBackendDevice target = ctx.devices[static_cast<size_t>(index)];
    // Choosing the device that is already playing causes no gap. Without an open stream the same
    // choice is a new attempt.
    if (ctx.streamOpen.load() && target.id == ctx.deviceId) return;
    PlaybackPause pause(ctx);
    const uint32_t previous = ctx.deviceId;
    if (OpenStream(ctx, target.id, ctx.engineRate)) {
        ctx.selectedDevice = index;
        return;
    }
    std::string text = "Could not open \"" + target.name + "\"";
    // selectedDevice was not touched, so it still points to the previous device when this
    // succeeds.
    const bool back = ctx.instance && OpenStream(ctx, previous, ctx.engineRate);
    if (!ctx.crashNotePending)
        SetDeviceMessage(ctx, text + (back ? " - staying on the previous device" : " - and the previous device did not reopen"));
}

bool FollowStreamMove(AudioDeviceContext& ctx, uint32_t deviceId) {
    // The list may predate the device the stream was moved to, so it is read again before the
    // lookup below.
    RefreshAudioDevices(ctx);
    if (!ctx.instance) return false;
    AudioBackendDevice info;
    bool known = false;
    if (!GuardedCall(ctx, CrashText(ctx), [&] { known = ctx.instance->DeviceInfo(deviceId, info); }) || !known)
        return false;
    // A device with room for every channel of the stream takes it as it
    // is: the stream the server moved keeps sounding there. One with fewer
    // channels gets a stream opened again for what it has.
    if (info.outputChannels < ctx.channels) {
        PlaybackPause pause(ctx);
        if (!OpenStream(ctx, deviceId, ctx.engineRate)) return false;
    } else {
        // Later changes of rate, buffer or channels reopen on deviceId; with the old id they would
        // pull the stream back. A six-channel stream moved to an eight-channel device ends here,
        // while one moved to a stereo device is reopened above.
        ctx.deviceId = deviceId;
    }
    const int32_t index = IndexOfDevice(ctx, deviceId);
    // A device with fewer than two outputs is not in the list, and the selection then stays as it
    // was.
    if (index >= 0) ctx.selectedDevice = index;
    NotifyStreamReplaced(ctx);
    SetDeviceMessage(ctx, "The sound server moved playback to \"" + info.name + "\"");
    std::printf("[Audio] %s (%d channel%s)\n", ctx.message.c_str(), ctx.channels, ctx.channels == 1 ? "" : "s");
    return true;
}

void ChangeSampleRate(AudioDeviceContext& ctx, int32_t rate) {
    if (rate == ctx.engineRate || rate < 1) return;
    PlaybackPause pause(ctx);
    const int32_t old = ctx.engineRate;
    if (OpenStream(ctx, ctx.deviceId, rate)) return;
    if (ctx.instance) OpenStream(ctx, ctx.deviceId, old);
    // Needed because the refused open already stored the new rate, and without an instance no
    // second open puts the old one back.
    ctx.engineRate = old;
    if (!ctx.crashNotePending) SetDeviceMessage(ctx, "The audio device refused this sample rate");
}

void SetBufferSize(AudioDeviceContext& ctx, uint32_t frames) {
    const uint32_t snapped = SnapBufferSize(frames);
    // Both values must match: preferredBufferFrames is what the next open asks for,
    // requestedBufferFrames what the last started stream was asked for. A stream started with
    // another size is reopened even when the preference already agrees.
    if (snapped == ctx.preferredBufferFrames && snapped == ctx.requestedBufferFrames) return;
    const uint32_t old = ctx.preferredBufferFrames;
    ctx.preferredBufferFrames = snapped;
    if (!ctx.instance) return;
    PlaybackPause pause(ctx);
    if (OpenStream(ctx, ctx.deviceId, ctx.engineRate)) return;
    // Restored before the second open, because the request is built from this field.
    ctx.preferredBufferFrames = old;
    if (ctx.instance) OpenStream(ctx, ctx.deviceId, ctx.engineRate);
    if (!ctx.crashNotePending) SetDeviceMessage(ctx, "The audio device refused this buffer size");
}

bool SwitchAudioDevice(AudioDeviceContext& ctx, int32_t api) {
    if (ctx.instance && ctx.api == api) return true;
    PlaybackPause pause(ctx);
    // Noted first, since CreateAudioBackend resets ctx.api to none through the release.
    const int32_t previous = ctx.api;
    if (CreateAudioBackend(ctx, api) && OpenOutputDevice(ctx, ctx.engineRate)) return true;
    // Copied before the way back, because reopening the previous API clears both the message and
    // the note. The crash text then wins over the general one.
    const std::string reason = ctx.crashNotePending ? ctx.message : std::string();
    // This returns to the previous API's default output, which need not be the device that was
    // playing.
    if (previous != kAudioApiNone && CreateAudioBackend(ctx, previous) && OpenOutputDevice(ctx, ctx.engineRate)) {
        SetDeviceMessage(ctx, !reason.empty() ? reason
                                              : "No usable output on " + AudioApiDisplayName(api) + " - staying on " +
                                                    AudioApiDisplayName(previous));
    } else {
        SetDeviceMessage(ctx, !reason.empty() ? reason : "Could not open any output on " + AudioApiDisplayName(api));
        EnsureTransportClock(ctx);
    }
    return false;
}

void ApplyPreferredAudioDevice(AudioDeviceContext& ctx, const std::string& apiName, const std::string& deviceName) {
    if (!ctx.instance) return;
    // Stays on the current API when the wanted name is empty or matches none of those offered.
    // Case is ignored.
    int32_t api = ctx.api;
    for (int32_t candidate : AvailableAudioApis()) {
        std::string name = AudioApiDisplayName(candidate);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string wanted = apiName;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!wanted.empty() && name == wanted) api = candidate;
    }
    // After a failed switch the list belongs to another API, so the device name is not looked up
    // in it.
    if (api != ctx.api && !SwitchAudioDevice(ctx, api)) return;
    if (deviceName.empty()) return;
    for (size_t i = 0; i < ctx.devices.size(); ++i)
        if (ctx.devices[i].name == deviceName && ctx.devices[i].id != ctx.deviceId) {
            // Returns at once because the change may alter the list being walked. A device that is
            // already playing was passed over by its id.
            ChangeAudioDevice(ctx, static_cast<int32_t>(i));
            return;
        }
}

int32_t DeviceChannelsForStereo(const AudioDeviceContext& ctx) {
    if (ctx.devices.empty()) return 2;
    // The emptiness check above keeps the upper bound from falling below 0, which std::clamp does
    // not allow.
    const int32_t index = std::clamp<int32_t>(ctx.selectedDevice, 0, static_cast<int32_t>(ctx.devices.size()) - 1);
    return std::clamp(ctx.devices[static_cast<size_t>(index)].outputChannels, 2, 12);
}

int32_t MonitorLayoutForStream(int32_t requestedLayout, int32_t channels) {
    if (requestedLayout != 1 && requestedLayout != 2) return 0;
    // A request for 2 gives layout 2 on twelve channels, 4 on eight, 1 on six and 0 on two. A
    // request for 1 stays at 1 on eight or twelve channels, since only a request for 2 reaches the
    // wider ones.
    if (requestedLayout == 2 && channels >= 12) return 2;
    if (requestedLayout == 2 && channels >= 8) return 4;
    return channels >= 6 ? 1 : 0;
}

std::vector<int32_t> MonitorStreamRoles(int32_t requestedLayout, int32_t channels) {
    const int32_t layout = MonitorLayoutForStream(requestedLayout, channels);
    if (layout == 0 && channels != 2) return {};
    std::vector<int32_t> roles = GetSpeakerLayout(layout).roles;
    // Channels beyond the layout get -1, no role: 5.1 on eight channels gives six roles and two of
    // -1.
    roles.resize(static_cast<size_t>(std::max(channels, 0)), -1);
    return roles;
}

bool ReopenForChannels(AudioDeviceContext& ctx, int32_t requestedChannels, int32_t requestedLayout) {
    // Stored before the instance check, so that without a back-end the next open still asks for
    // this format.
    ctx.requestedChannels = requestedChannels;
    ctx.requestedLayout = requestedLayout;
    if (!ctx.instance) return false;
    PlaybackPause pause(ctx);
    return OpenStream(ctx, ctx.deviceId, ctx.engineRate);
}

void ApplyMonitorChannelMap(AudioEngine& engine, const AudioDeviceContext& ctx) {
    if (!engine.playback) return;
    const bool valid = ctx.selectedDevice >= 0 && ctx.selectedDevice < static_cast<int32_t>(ctx.devices.size());
    // The key is the device name and the channel count, such as "default|2" when no device is
    // selected. A one-channel stream uses the two-channel entry.
    const std::string key = (valid ? ctx.devices[static_cast<size_t>(ctx.selectedDevice)].name : std::string("default")) +
                            "|" + std::to_string(std::max(ctx.channels, 2));
    const auto found = gUIState.prefs.channelMaps.find(key);
    for (int i = 0; i < kMaxMonitorChannels; ++i) {
        // Each channel maps to itself unless the preference has an entry for it. A saved map of 1,
        // 0 swaps the first two and leaves the rest straight, and a missing map resets them all.
        int32_t v = i;
        if (found != gUIState.prefs.channelMaps.end() && static_cast<int32_t>(found->second.size()) > i)
            v = found->second[static_cast<size_t>(i)];
        engine.playback->monitorChannelMap[i].store(v);
    }
}

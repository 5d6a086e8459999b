// The RtAudio 5.2 back-end: JACK and ALSA (PulseAudio has its own back-end,
// AudioDevicePulse.cpp, which names the channels of its streams; neither
// API here can, so their streams play in the device's order). Device ids are hashes
// of the names, mapped back to the library's list positions on every call
// because those shift when devices come and go. The library's errors on
// opening and starting are refusals (false); anything it throws elsewhere is
// a fault for the crash guard. Its error callback (a plain function without
// user data) raises the global device context's reset flag.
#include "engine/AudioDevice.h"
#include "engine/SystemRates.h"

#include <alsa/asoundlib.h>
#include <RtAudio.h>

#include <cstdarg>

namespace {

void SilenceAlsa(const char*, int, const char*, int, const char*, ...) {}

AudioDriverFault FaultOf(const RtAudioError& error) {
    return AudioDriverFault{0xE0000000u | static_cast<uint32_t>(error.getType()), error.getMessage()};
}

void OnStreamError(RtAudioError::Type type, const std::string&) {
    // Warnings (underruns and the like) need nothing; anything else means the
    // stream needs reopening at the next health check.
    if (type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING) NoteAudioStreamError(true);
}

class RtAudioBackend final : public AudioBackend {
public:
    explicit RtAudioBackend(RtAudio::Api api) : audio_(api) { audio_.showWarnings(false); }
    ~RtAudioBackend() override {
        try {
            if (audio_.isStreamOpen()) {
                if (audio_.isStreamRunning()) audio_.stopStream();
                audio_.closeStream();
            }
        } catch (...) {
        }
    }
    int32_t Api() const override { return static_cast<int32_t>(const_cast<RtAudio&>(audio_).getCurrentApi()); }

    std::vector<AudioBackendDevice> ListDevices() override {
        std::vector<AudioBackendDevice> out;
        const unsigned int count = audio_.getDeviceCount();
        const unsigned int def = count > 0 ? audio_.getDefaultOutputDevice() : 0;
        for (unsigned int i = 0; i < count; ++i) {
            AudioBackendDevice d;
            if (!Describe(i, d)) continue;
            d.isDefault = i == def;
            out.push_back(std::move(d));
        }
        return out;
    }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        const int index = IndexOf(id);
        return index >= 0 && Describe(static_cast<unsigned int>(index), out);
    }
    uint32_t DefaultOutputDevice() override {
        if (audio_.getDeviceCount() == 0) return 0;
        AudioBackendDevice d;
        return Describe(audio_.getDefaultOutputDevice(), d) ? d.id : 0;
    }
    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>&) override {
        const int index = IndexOf(deviceId);
        if (index < 0) return false;
        RtAudio::StreamParameters params;
        params.deviceId = static_cast<unsigned int>(index);
        params.nChannels = static_cast<unsigned int>(channels);
        params.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.streamName = "Quillfen";
        unsigned int frames = bufferFrames;
        try {
            audio_.openStream(&params, nullptr, RTAUDIO_FLOAT32, static_cast<unsigned int>(rate), &frames, callback,
                              userData, &options, &OnStreamError);
        } catch (const RtAudioError&) {
            return false;
        }
        bufferFrames = frames;
        AudioBackendDevice opened;
        openName_ = Describe(static_cast<unsigned int>(index), opened) ? opened.name : std::string();
        return true;
    }
    bool StartStream() override {
        try {
            audio_.startStream();
        } catch (const RtAudioError&) {
            return false;
        }
        return true;
    }
    void StopStream() override { Call([&] { audio_.stopStream(); }); }
    void CloseStream() override { Call([&] { audio_.closeStream(); }); }
    bool IsStreamOpen() override { return audio_.isStreamOpen(); }
    bool IsStreamRunning() override { return audio_.isStreamRunning(); }
    int32_t StreamLatency() override {
        long latency = 0;
        Call([&] { latency = audio_.isStreamOpen() ? audio_.getStreamLatency() : 0; });
        return static_cast<int32_t>(latency);
    }
    // What the system runs the open output at: the PulseAudio sink it plays
    // to, or the ALSA hardware stream behind it. JACK runs every client at
    // the server's own rate, which the stream then has: nothing to compare.
    int32_t HardwareRate() override {
        if (!audio_.isStreamOpen()) return 0;
        switch (audio_.getCurrentApi()) {
        case RtAudio::LINUX_PULSE: return PulseSinkRate(openName_);
        case RtAudio::LINUX_ALSA: return AlsaPlaybackRate(openName_);
        default: return 0;
        }
    }

private:
    template <typename F>
    void Call(F&& f) {
        try {
            f();
        } catch (const RtAudioError& e) {
            throw FaultOf(e);
        }
    }
    bool Describe(unsigned int index, AudioBackendDevice& d) {
        RtAudio::DeviceInfo info;
        try {
            info = audio_.getDeviceInfo(index);
        } catch (const RtAudioError&) {
            return false;
        }
        if (!info.probed) return false;
        d.name = info.name;
        d.id = AudioDeviceIdFromName(info.name);
        d.outputChannels = static_cast<int32_t>(info.outputChannels);
        d.isDefault = info.isDefaultOutput;
        d.sampleRates.assign(info.sampleRates.begin(), info.sampleRates.end());
        d.preferredRate = static_cast<int32_t>(info.preferredSampleRate);
        return true;
    }
    int IndexOf(uint32_t id) {
        const unsigned int count = audio_.getDeviceCount();
        for (unsigned int i = 0; i < count; ++i) {
            AudioBackendDevice d;
            if (Describe(i, d) && d.id == id) return static_cast<int>(i);
        }
        return -1;
    }

    RtAudio audio_;
    std::string openName_;  // the device the stream was opened on
};

} // namespace

void NoteAudioStreamError(bool fatal) {
    if (fatal) gAudioDevice.resetRequested.store(true);
}

std::unique_ptr<AudioBackend> MakeRtAudioBackend(int32_t api) {
    static const bool quiet = [] {
        snd_lib_error_set_handler(&SilenceAlsa);
        return true;
    }();
    (void)quiet;
    try {
        return std::make_unique<RtAudioBackend>(static_cast<RtAudio::Api>(api));
    } catch (const RtAudioError& e) {
        throw FaultOf(e);
    }
}

std::vector<int32_t> RtAudioApis() {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    std::vector<int32_t> out;
    for (RtAudio::Api a : apis)
        if (a != RtAudio::RTAUDIO_DUMMY && a != RtAudio::UNSPECIFIED) out.push_back(static_cast<int32_t>(a));
    return out;
}

std::string RtAudioApiDisplayName(int32_t api) {
    if (api == kAudioApiNull) return "No audio device";
    return RtAudio::getApiDisplayName(static_cast<RtAudio::Api>(api));
}

std::unique_ptr<AudioBackend> MakeSystemAudioBackend(int32_t api) {
    if (api == static_cast<int32_t>(RtAudio::LINUX_PULSE)) return MakePulseAudioBackend();
    return MakeRtAudioBackend(api);
}

void InstallAudioBackends() {
    gAudioBackendFactory = [](int32_t api) -> std::unique_ptr<AudioBackend> {
        if (api == kAudioApiNull) return MakeNullAudioBackend();
        return MakeSystemAudioBackend(api);
    };
    gAudioApiList = [] {
        std::vector<int32_t> apis = RtAudioApis();
        apis.push_back(kAudioApiNull);
        return apis;
    };
    gAudioApiDisplayName = RtAudioApiDisplayName;
}

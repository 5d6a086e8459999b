// The PulseAudio back-end, through libpulse itself. RtAudio's PulseAudio
// API opens every stream without a channel map, so the server names the
// channels by its own default order (and the library opens at most six):
// on a sink whose map differs, a 5.1 stream's right front and LFE go to
// other speakers. Here each stream carries the map that names what the
// program sends on each channel, and the server routes every channel to
// the sink's speaker of that name.
//
// Devices are the server's sinks, known by their description (as RtAudio
// named them, so a stored choice of device still finds its sink). A stream
// is a pa_simple connection fed by a thread of ours: it renders one buffer
// through the stream callback and writes it, and the blocking write keeps
// it at the sink's pace. Refusals (no such sink, a format the server turns
// down) are false; the thread reports a broken connection as a stream error.
#include "engine/AudioDevice.h"
#include "engine/SpeakerLayout.h"
#include "engine/SystemRates.h"

#include <pulse/channelmap.h>
#include <pulse/simple.h>
#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// How long listing the sinks waits for the server at least.
constexpr std::chrono::milliseconds kPulseListWait{5000};

// The rates offered on every sink: the server converts any of them.
const std::vector<int32_t> kPulseStreamRates = {8000,  11025, 16000, 22050, 32000, 44100,
                                                48000, 88200, 96000, 176400, 192000};

// The server's speaker of one channel role in a layout of `roles`. The
// surrounds of a layout without rear speakers (5.1) are the rear pair, as
// the server's and the WAVE 5.1 layouts name them; beside a rear pair
// (7.1, 7.1.4) they are the side pair. A channel without a speaker (a
// B-format component, an unnamed channel) is an auxiliary one.
pa_channel_position_t PulsePositionOfRole(int32_t role, const std::vector<int32_t>& roles, int32_t& aux) {
    const bool rears = std::find(roles.begin(), roles.end(), kRoleLeftRear) != roles.end() ||
                       std::find(roles.begin(), roles.end(), kRoleRightRear) != roles.end();
    switch (role) {
    case kRoleFrontLeft: return PA_CHANNEL_POSITION_FRONT_LEFT;
    case kRoleFrontRight: return PA_CHANNEL_POSITION_FRONT_RIGHT;
    case kRoleCentre: return PA_CHANNEL_POSITION_FRONT_CENTER;
    case kRoleLfe: return PA_CHANNEL_POSITION_LFE;
    case kRoleLeftSurround: return rears ? PA_CHANNEL_POSITION_SIDE_LEFT : PA_CHANNEL_POSITION_REAR_LEFT;
    case kRoleRightSurround: return rears ? PA_CHANNEL_POSITION_SIDE_RIGHT : PA_CHANNEL_POSITION_REAR_RIGHT;
    case kRoleLeftRear: return PA_CHANNEL_POSITION_REAR_LEFT;
    case kRoleRightRear: return PA_CHANNEL_POSITION_REAR_RIGHT;
    case kRoleTopFrontLeft: return PA_CHANNEL_POSITION_TOP_FRONT_LEFT;
    case kRoleTopFrontRight: return PA_CHANNEL_POSITION_TOP_FRONT_RIGHT;
    case kRoleTopRearLeft: return PA_CHANNEL_POSITION_TOP_REAR_LEFT;
    case kRoleTopRearRight: return PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
    default: return static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + std::min(aux++, 31));
    }
}

// The stream's channel map: the roles' speakers, or with no roles the
// sink's own first channels (the server's default order past them).
bool MakePulseStreamMap(const std::vector<int32_t>& roles, int32_t channels, const PulseSinkInfo& sink,
                        pa_channel_map& map) {
    if (channels < 1 || channels > static_cast<int32_t>(PA_CHANNELS_MAX)) return false;
    if (!pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT)) return false;
    int32_t aux = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const size_t i = static_cast<size_t>(c);
        if (!roles.empty())
            map.map[c] = PulsePositionOfRole(i < roles.size() ? roles[i] : -1, roles, aux);
        else if (i < sink.positions.size())
            map.map[c] = static_cast<pa_channel_position_t>(sink.positions[i]);
    }
    return pa_channel_map_valid(&map) != 0;
}

class PulseAudioBackend final : public AudioBackend {
public:
    ~PulseAudioBackend() override { CloseStream(); }
    int32_t Api() const override { return static_cast<int32_t>(RtAudio::LINUX_PULSE); }

    std::vector<AudioBackendDevice> ListDevices() override {
        const PulseServerState state = Query();
        std::vector<AudioBackendDevice> out;
        for (const PulseSinkInfo& sink : state.sinks) out.push_back(Describe(sink, state));
        return out;
    }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        const PulseServerState state = Query();
        const PulseSinkInfo* sink = Find(state, id);
        if (!sink) return false;
        out = Describe(*sink, state);
        return true;
    }
    uint32_t DefaultOutputDevice() override {
        const PulseServerState state = Query();
        for (const PulseSinkInfo& sink : state.sinks)
            if (sink.name == state.defaultSink) return AudioDeviceIdFromName(sink.description);
        return 0;
    }

    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>& roles) override {
        CloseStream();
        const PulseServerState state = Query();
        const PulseSinkInfo* sink = Find(state, deviceId);
        if (!sink || !callback || rate < 1) return false;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
        pa_channel_map map;
        if (!pa_sample_spec_valid(&spec) || !MakePulseStreamMap(roles, channels, *sink, map)) return false;
        const uint32_t frames = bufferFrames > 0 ? bufferFrames : 512;
        const uint32_t bufferBytes = frames * static_cast<uint32_t>(pa_frame_size(&spec));
        // A few of our buffers queued at the server (20 ms at least): enough
        // to ride out a late callback, little enough to keep the picture in
        // sync.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = std::max<uint32_t>(4 * bufferBytes, static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec)));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = bufferBytes;
        attr.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        simple_ = pa_simple_new(nullptr, "Quillfen", PA_STREAM_PLAYBACK, sink->name.c_str(), "Quillfen", &spec, &map,
                                &attr, &error);
        if (!simple_) return false;
        channels_ = channels;
        rate_ = rate;
        frames_ = frames;
        bufferFrames = frames;
        callback_ = callback;
        userData_ = userData;
        openDescription_ = sink->description;
        return true;
    }
    bool StartStream() override {
        if (!simple_) return false;
        StopStream();
        running_.store(true);
        thread_ = std::thread([this] { Feed(); });
        return true;
    }
    void StopStream() override {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
        // What is still queued at the server is dropped, not played out.
        if (simple_) pa_simple_flush(simple_, nullptr);
    }
    void CloseStream() override {
        StopStream();
        if (simple_) pa_simple_free(simple_);
        simple_ = nullptr;
    }
    bool IsStreamOpen() override { return simple_ != nullptr; }
    bool IsStreamRunning() override { return running_.load(); }
    int32_t StreamLatency() override {
        if (!simple_) return 0;
        int error = 0;
        const pa_usec_t latency = pa_simple_get_latency(simple_, &error);
        if (latency == static_cast<pa_usec_t>(-1)) return 0;
        return static_cast<int32_t>(std::min<uint64_t>(latency * static_cast<uint64_t>(rate_) / 1000000u, INT32_MAX));
    }
    int32_t HardwareRate() override { return simple_ ? PulseSinkRate(openDescription_) : 0; }

private:
    static PulseServerState Query() { return QueryPulseServer(std::max(PulseQueryWait(), kPulseListWait)); }
    static const PulseSinkInfo* Find(const PulseServerState& state, uint32_t id) {
        for (const PulseSinkInfo& sink : state.sinks)
            if (AudioDeviceIdFromName(sink.description) == id) return &sink;
        return nullptr;
    }
    static AudioBackendDevice Describe(const PulseSinkInfo& sink, const PulseServerState& state) {
        AudioBackendDevice d;
        d.name = sink.description;
        d.id = AudioDeviceIdFromName(sink.description);
        d.outputChannels = static_cast<int32_t>(sink.positions.size());
        d.isDefault = sink.name == state.defaultSink;
        d.sampleRates = kPulseStreamRates;
        d.preferredRate = sink.rate;
        return d;
    }

    // The stream's thread: a buffer rendered, then written; the write waits
    // while the server's queue is full.
    void Feed() {
        std::vector<float> buffer(static_cast<size_t>(channels_) * frames_);
        const double period = static_cast<double>(frames_) / rate_;
        double streamTime = 0.0;
        while (running_.load()) {
            const int stop = callback_(buffer.data(), nullptr, frames_, streamTime, 0, userData_);
            int error = 0;
            if (pa_simple_write(simple_, buffer.data(), buffer.size() * sizeof(float), &error) < 0) {
                NoteAudioStreamError(true);
                break;
            }
            streamTime += period;
            if (stop != 0) break;
        }
        running_.store(false);
    }

    pa_simple* simple_ = nullptr;
    int32_t channels_ = 2, rate_ = 48000;
    uint32_t frames_ = 512;
    AudioStreamCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::string openDescription_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<AudioBackend> MakePulseAudioBackend() { return std::make_unique<PulseAudioBackend>(); }

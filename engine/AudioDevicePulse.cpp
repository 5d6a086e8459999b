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
// is a connection of its own (main loop, context, playback stream) fed by a
// thread of ours, which renders a buffer through the stream callback each
// time the server has room for one; the server's requests keep it at the
// sink's pace. Nothing waits on the server without a time limit, so a
// server that stops answering holds neither the window nor the exit: the
// thread gives up and says so (StreamStalled), and the device layer plays
// on without it. Refusals (no such sink, a format the server turns down)
// are false; the thread reports a broken connection as a stream error.
#include "engine/AudioDevice.h"
#include "engine/SpeakerLayout.h"
#include "engine/SystemRates.h"

#include "engine/PulseLoop.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

// How long the stream thread goes without a word from the server (neither
// room for audio nor an answer to its timing questions) before it takes the
// server for one that no longer answers. A running server answers within
// milliseconds even while its sink takes no audio yet (a fresh null sink
// can hold a second and more of latency at first); a stopped or hung one
// answers nothing.
constexpr std::chrono::milliseconds kPulseStallLimit{1500};
// How often the waiting stream thread asks the server for its timing.
constexpr std::chrono::milliseconds kPulseTimingQuestion{200};
// How long opening a stream waits for the server at most.
constexpr std::chrono::milliseconds kPulseOpenWait{5000};
// How long a stop waits for the server to drop what is queued.
constexpr std::chrono::milliseconds kPulseFlushWait{250};
// How long the first latency figure is waited for once the stream runs.
constexpr std::chrono::milliseconds kPulseLatencyWait{300};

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
        if (!Connect(sink->name, spec, map, attr)) {
            CloseStream();
            return false;
        }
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
        if (!stream_) return false;
        StopStream();
        stalled_.store(false);
        latencyFrames_.store(-1);
        running_.store(true);
        thread_ = std::thread([this] { Feed(); });
        return true;
    }
    // Never waits on the server: the stream thread looks at the stop
    // request at least every 50 ms, and the flush is given a bounded time.
    void StopStream() override {
        running_.store(false);
        if (loop_) pa_mainloop_wakeup(loop_);
        if (!thread_.joinable()) return;
        thread_.join();
        // What is still queued at the server is dropped, not played out; a
        // server that stopped answering is not asked.
        if (stream_ && !stalled_.load() && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) {
                RunPulseLoopUntil(loop_, std::chrono::steady_clock::now() + kPulseFlushWait,
                                  [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
                pa_operation_unref(op);
            }
        }
    }
    void CloseStream() override {
        StopStream();
        // Disconnecting only closes our end: nothing here waits on the server.
        if (stream_) {
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
        stream_ = nullptr;
        context_ = nullptr;
        loop_ = nullptr;
    }
    bool IsStreamOpen() override { return stream_ != nullptr; }
    bool IsStreamRunning() override { return running_.load(); }
    bool StreamStalled() override { return stalled_.load(); }
    uint32_t TakeStreamMove() override {
        if (!moved_.exchange(false)) return 0;
        std::string sinkName;
        {
            std::lock_guard<std::mutex> lock(movedMutex_);
            sinkName = movedTo_;
        }
        const PulseServerState state = Query();
        for (const PulseSinkInfo& sink : state.sinks)
            if (sink.name == sinkName) {
                openDescription_ = sink.description;  // its rate is the new sink's
                return AudioDeviceIdFromName(sink.description);
            }
        return 0;
    }
    // The stream thread's own figure (the loop is its alone while it runs),
    // waited for briefly after a start.
    int32_t StreamLatency() override {
        if (!stream_) return 0;
        const auto until = std::chrono::steady_clock::now() + kPulseLatencyWait;
        while (running_.load() && latencyFrames_.load() < 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::max(0, latencyFrames_.load());
    }
    int32_t HardwareRate() override { return stream_ ? PulseSinkRate(openDescription_) : 0; }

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

    // A loop, a context and a playback stream on the sink, each waited for
    // at most kPulseOpenWait. False leaves what was made for CloseStream.
    bool Connect(const std::string& sinkName, const pa_sample_spec& spec, const pa_channel_map& map,
                 const pa_buffer_attr& attr) {
        const auto deadline = std::chrono::steady_clock::now() + kPulseOpenWait;
        loop_ = pa_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillfen");
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        const bool answered = RunPulseLoopUntil(loop_, deadline, [&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!answered || pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
        stream_ = pa_stream_new(context_, "Quillfen", &spec, &map);
        if (!stream_) return false;
        pa_stream_set_moved_callback(stream_, &PulseAudioBackend::OnMoved, this);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, sinkName.c_str(), &attr, flags, nullptr, nullptr) < 0) return false;
        const bool ready = RunPulseLoopUntil(loop_, deadline, [&] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        return ready && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // The server moved the stream to another sink (the one it played on was
    // unloaded, or a mixer moved it): noted for the health check, which
    // tells the user and fits the stream to that sink.
    static void OnMoved(pa_stream* stream, void* user) {
        auto* self = static_cast<PulseAudioBackend*>(user);
        const char* name = pa_stream_get_device_name(stream);
        {
            std::lock_guard<std::mutex> lock(self->movedMutex_);
            self->movedTo_ = name ? name : "";
        }
        self->moved_.store(true);
    }

    // The stream's thread: a buffer is rendered through the stream callback
    // and handed to the server as far as it has room, the rest as room comes
    // (the stream starts only once the server holds its prebuffer, which
    // need not be a whole number of our buffers); without room the loop
    // waits for the server's request (50 ms at most, so a stop is seen
    // promptly), asking the server for its timing now and then. A server
    // that says nothing for kPulseStallLimit is taken for one that stopped
    // answering; a broken connection is a stream error.
    void Feed() {
        using Clock = std::chrono::steady_clock;
        std::vector<float> buffer(static_cast<size_t>(channels_) * frames_);
        const size_t bytes = buffer.size() * sizeof(float);
        const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(float);
        const double period = static_cast<double>(frames_) / rate_;
        double streamTime = 0.0;
        size_t written = bytes;  // of the rendered buffer: all of it, none pending
        bool last = false;       // the callback asked to stop after this buffer
        heard_ = Clock::now();
        Clock::time_point asked = heard_;
        pa_operation* question = nullptr;
        while (running_.load()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                NoteAudioStreamError(true);
                break;
            }
            const size_t writable = pa_stream_writable_size(stream_);
            if (writable == static_cast<size_t>(-1)) {
                NoteAudioStreamError(true);
                break;
            }
            const size_t room = writable - writable % frameBytes;
            if (room > 0) {
                if (written == bytes) {
                    if (last) break;
                    last = callback_(buffer.data(), nullptr, frames_, streamTime, 0, userData_) != 0;
                    streamTime += period;
                    written = 0;
                }
                const size_t n = std::min(room, bytes - written);
                if (pa_stream_write(stream_, reinterpret_cast<const char*>(buffer.data()) + written, n, nullptr, 0,
                                    PA_SEEK_RELATIVE) < 0) {
                    NoteAudioStreamError(true);
                    break;
                }
                written += n;
                heard_ = Clock::now();
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (now - heard_ > kPulseStallLimit) {
                stalled_.store(true);
                break;
            }
            if (now - asked >= kPulseTimingQuestion &&
                (!question || pa_operation_get_state(question) != PA_OPERATION_RUNNING)) {
                if (question) pa_operation_unref(question);
                question = pa_stream_update_timing_info(stream_, &PulseAudioBackend::OnTimingAnswer, this);
                asked = now;
            }
            if (pa_mainloop_prepare(loop_, 50000) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                break;
            PublishLatency();
        }
        if (question) {
            if (pa_operation_get_state(question) == PA_OPERATION_RUNNING) pa_operation_cancel(question);
            pa_operation_unref(question);
        }
        running_.store(false);
    }

    // The server answered a timing question: it is alive (stream thread).
    static void OnTimingAnswer(pa_stream*, int success, void* user) {
        if (success) static_cast<PulseAudioBackend*>(user)->heard_ = std::chrono::steady_clock::now();
    }

    void PublishLatency() {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) != 0) return;
        const uint64_t frames = negative ? 0 : latency * static_cast<uint64_t>(rate_) / 1000000u;
        latencyFrames_.store(static_cast<int32_t>(std::min<uint64_t>(frames, INT32_MAX)));
    }

    pa_mainloop* loop_ = nullptr;  // the stream thread's alone while it runs
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int32_t channels_ = 2, rate_ = 48000;
    uint32_t frames_ = 512;
    AudioStreamCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::string openDescription_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int32_t> latencyFrames_{-1};
    std::atomic<bool> moved_{false};
    std::mutex movedMutex_;
    std::string movedTo_;
    std::chrono::steady_clock::time_point heard_;  // the server's last word (stream thread)
    std::thread thread_;
};

} // namespace

std::unique_ptr<AudioBackend> MakePulseAudioBackend() { return std::make_unique<PulseAudioBackend>(); }

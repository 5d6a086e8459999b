// The null device: one output that plays nothing, driven by a thread that
// calls the stream callback at real-time pace. It keeps the transport moving
// on a machine without a sound card, and lets tests run the whole device
// path without one.
//
// While the stream hands back silence nothing changes by calling on time,
// so the thread wakes once per kQuietBuffers buffers and renders the ones
// that fell due meanwhile, as a device with a deeper queue asks for them; a
// buffer that carries sound puts it back on the buffer's own pace at once.
// An idle program then wakes a few dozen times a second, not a hundred.
#include "engine/AudioDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr const char* kNullName = "Null Output";
constexpr int kQuietBuffers = 4;

class NullAudioBackend final : public AudioBackend {
public:
    ~NullAudioBackend() override { Stop(); }
    int32_t Api() const override { return kAudioApiNull; }
    std::vector<AudioBackendDevice> ListDevices() override {
        AudioBackendDevice d;
        DeviceInfo(AudioDeviceIdFromName(kNullName), d);
        return {d};
    }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        if (id != AudioDeviceIdFromName(kNullName)) return false;
        out.id = id;
        out.name = kNullName;
        out.outputChannels = 12;
        out.isDefault = true;
        out.sampleRates = {44100, 48000, 88200, 96000, 192000};
        out.preferredRate = 48000;
        return true;
    }
    uint32_t DefaultOutputDevice() override { return AudioDeviceIdFromName(kNullName); }
    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>&) override {
        if (deviceId != AudioDeviceIdFromName(kNullName) || channels < 1 || channels > 12 || rate < 1) return false;
        Stop();
        channels_ = channels;
        rate_ = rate;
        frames_ = bufferFrames > 0 ? bufferFrames : 512;
        bufferFrames = frames_;
        callback_ = callback;
        userData_ = userData;
        open_ = true;
        return true;
    }
    bool StartStream() override {
        if (!open_) return false;
        Stop();
        running_.store(true);
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void StopStream() override { Stop(); }
    void CloseStream() override {
        Stop();
        open_ = false;
    }
    bool IsStreamOpen() override { return open_; }
    bool IsStreamRunning() override { return running_.load(); }
    int32_t StreamLatency() override { return static_cast<int32_t>(frames_); }
    int32_t HardwareRate() override { return 0; }

private:
    void Stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    void Run() {
        std::vector<float> buffer(static_cast<size_t>(channels_) * frames_);
        const auto period = std::chrono::duration<double>(static_cast<double>(frames_) / rate_);
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        auto next = std::chrono::steady_clock::now();
        double streamTime = 0.0;
        while (running_.load()) {
            callback_(buffer.data(), nullptr, frames_, streamTime, 0, userData_);
            streamTime += period.count();
            next += step;
            // A buffer already due is rendered at once.
            if (next <= std::chrono::steady_clock::now()) continue;
            const bool quiet = std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; });
            std::this_thread::sleep_until(quiet ? next + (kQuietBuffers - 1) * step : next);
        }
    }

    int32_t channels_ = 2, rate_ = 48000;
    uint32_t frames_ = 512;
    AudioStreamCallback callback_ = nullptr;
    void* userData_ = nullptr;
    bool open_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<AudioBackend> MakeNullAudioBackend() { return std::make_unique<NullAudioBackend>(); }

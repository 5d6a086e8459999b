// The device layer's state machine against a fake back-end: opening the
// default device and choosing the stream rate, refusals and fallbacks,
// an unplugged device, crashes and their recoveries, the fourth crash, a
// fault in the stream callback, and the null device keeping the transport
// moving when there is no sound card.
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "support/ForwardingBackend.h"
#include "support/PlaybackFixtures.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kFakeApi = 7;
constexpr int32_t kOtherApi = 8;

// What the fake back-ends of one test do; shared by every instance made.
struct FakeWorld {
    std::map<int32_t, std::vector<AudioBackendDevice>> devices;  // per API
    std::vector<std::string> refused;                           // device names that refuse to open
    std::vector<int32_t> refusedRates;
    bool throwOnList = false;
    bool throwOnOpen = false;
    bool unplugged = false;
    int opens = 0;
    std::string lastOpened;
    int32_t lastRate = 0, lastChannels = 0;
    std::vector<int32_t> lastRoles;  // what the last stream opened was told its channels carry
    int32_t hardwareRate = 0;  // what the system reports it runs the output at
    int32_t maxOpenChannels = 64;  // the most channels the back-end opens, whatever the device lists
    uint32_t movedTo = 0;  // the device the system moved the open stream to, once
};
FakeWorld* gWorld = nullptr;

AudioBackendDevice Device(const std::string& name, int32_t channels, bool isDefault = false) {
    AudioBackendDevice d;
    d.name = name;
    d.id = AudioDeviceIdFromName(name);
    d.outputChannels = channels;
    d.isDefault = isDefault;
    d.sampleRates = {44100, 48000};
    d.preferredRate = 44100;
    return d;
}

class FakeBackend final : public AudioBackend {
public:
    explicit FakeBackend(int32_t api) : api_(api) {}
    int32_t Api() const override { return api_; }
    std::vector<AudioBackendDevice> ListDevices() override {
        if (gWorld->throwOnList) throw AudioDriverFault{0xC0000005u, "fault"};
        return gWorld->devices[api_];
    }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        for (const auto& d : gWorld->devices[api_])
            if (d.id == id) return out = d, true;
        return false;
    }
    uint32_t DefaultOutputDevice() override {
        for (const auto& d : gWorld->devices[api_])
            if (d.isDefault) return d.id;
        return 0;
    }
    bool OpenStream(uint32_t id, int32_t channels, int32_t rate, uint32_t& frames, AudioStreamCallback, void*,
                    const std::vector<int32_t>& roles) override {
        if (gWorld->throwOnOpen) throw std::runtime_error("driver fell over");
        AudioBackendDevice d;
        if (!DeviceInfo(id, d)) return false;
        if (std::find(gWorld->refused.begin(), gWorld->refused.end(), d.name) != gWorld->refused.end()) return false;
        if (std::find(gWorld->refusedRates.begin(), gWorld->refusedRates.end(), rate) != gWorld->refusedRates.end())
            return false;
        if (channels > d.outputChannels || channels > gWorld->maxOpenChannels) return false;
        ++gWorld->opens;
        gWorld->lastOpened = d.name;
        gWorld->lastRate = rate;
        gWorld->lastChannels = channels;
        gWorld->lastRoles = roles;
        open_ = true;
        frames = frames ? frames : 256;
        return true;
    }
    bool StartStream() override { return running_ = open_; }
    void StopStream() override { running_ = false; }
    void CloseStream() override { open_ = running_ = false; }
    bool IsStreamOpen() override { return open_; }
    bool IsStreamRunning() override { return running_ && !gWorld->unplugged; }
    int32_t StreamLatency() override { return 0; }
    int32_t HardwareRate() override { return open_ ? gWorld->hardwareRate : 0; }
    uint32_t TakeStreamMove() override { return std::exchange(gWorld->movedTo, 0u); }

private:
    int32_t api_;
    bool open_ = false, running_ = false;
};

class AudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        gWorld = &world_;
        gAudioBackendFactory = [](int32_t api) -> std::unique_ptr<AudioBackend> {
            if (api == kAudioApiNull) return MakeNullAudioBackend();
            return std::make_unique<FakeBackend>(api);
        };
        gAudioApiList = [] { return std::vector<int32_t>{kFakeApi, kOtherApi, kAudioApiNull}; };
        gAudioApiDisplayName = [](int32_t api) {
            return api == kFakeApi ? std::string("Fake") : api == kOtherApi ? std::string("Other") : std::string("None");
        };
        world_.devices[kFakeApi] = {Device("Mono jack", 1), Device("Speakers", 2, true), Device("Studio 12", 12)};
    }
    void TearDown() override {
        ReleaseAudioBackend(ctx_);
        gWorld = nullptr;
        gAudioBackendFactory = nullptr;
        gAudioApiList = nullptr;
        gAudioApiDisplayName = nullptr;
    }
    void Init() {
        InitAudio(ctx_, [](float* l, float* r, int32_t f) { std::fill_n(l, f, 0.0f), std::fill_n(r, f, 0.0f); },
                  &playing_, 48000, [](float* o, int32_t c, int32_t f) { std::fill_n(o, c * f, 0.0f); });
    }
    int32_t IndexOf(const std::string& name) {
        for (size_t i = 0; i < ctx_.devices.size(); ++i)
            if (ctx_.devices[i].name == name) return static_cast<int32_t>(i);
        return -1;
    }

    FakeWorld world_;
    AudioDeviceContext ctx_;
    std::atomic<bool> playing_{false};
};

TEST_F(AudioDeviceTest, OpensTheDefaultDeviceAtTheEngineRateAndListsOnlyStereoOrWider) {
    Init();
    EXPECT_TRUE(ctx_.streamOpen.load());
    EXPECT_EQ(ctx_.message, "");
    EXPECT_EQ(world_.lastOpened, "Speakers");
    EXPECT_EQ(world_.lastRate, 48000) << "the device lists the engine rate";
    ASSERT_EQ(ctx_.devices.size(), 2u) << "one-channel outputs are not offered";
    EXPECT_EQ(ctx_.bufferFrames, 512u);
    ChangeSampleRate(ctx_, 96000);  // not listed: the device's preferred rate, converted
    EXPECT_EQ(world_.lastRate, 44100);
    EXPECT_EQ(ctx_.engineRate, 96000);
    EXPECT_EQ(ctx_.deviceRate, 44100);
}

TEST_F(AudioDeviceTest, RefusalsKeepThePreviousDeviceRateAndSizeWithTheirMessages) {
    Init();
    playing_.store(true);
    world_.refused = {"Studio 12"};
    ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
    EXPECT_EQ(ctx_.message, "Could not open \"Studio 12\" - staying on the previous device");
    EXPECT_EQ(world_.lastOpened, "Speakers");
    EXPECT_TRUE(playing_.load()) << "playback resumes after the reopen";
    world_.refusedRates = {96000, 44100};
    ChangeSampleRate(ctx_, 96000);
    EXPECT_EQ(ctx_.message, "The audio device refused this sample rate");
    EXPECT_EQ(ctx_.engineRate, 48000);
    EXPECT_EQ(SnapBufferSize(96), 64u) << "half-way snaps to the smaller";
    EXPECT_EQ(SnapBufferSize(5000), 2048u);
    EXPECT_EQ(SnapBufferSize(700), 512u);
}

// The system runs the output at another rate than the stream's (a stand-in
// for the PulseAudio sink's or the ALSA card's figure): a warning, and the
// stream still plays. The same outcome twice counts twice.
TEST_F(AudioDeviceTest, AHardwareRateOtherThanTheStreamsIsAWarning) {
    const struct {
        int32_t hardware;
        const char* message;
    } cases[] = {
        {44100, "Device is running at 44100 Hz, not 48000 Hz - the system is resampling. Set the device to 48000 Hz for "
                "a clean path."},
        {48000, ""},
        {0, ""},  // unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        world_.hardwareRate = c.hardware;
        testing::internal::CaptureStdout();
        Init();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ctx_.streamOpen.load());
        EXPECT_EQ(ctx_.message, c.message);
        EXPECT_EQ(ctx_.hardwareRate, c.hardware);
        EXPECT_EQ(log.find("[Audio] Rate mismatch: stream opened at 48000 Hz, hardware mix format is 44100 Hz (OS-side "
                           "sample-rate conversion is active).") != std::string::npos,
                  c.hardware == 44100)
            << log;
        ReleaseAudioBackend(ctx_);
    }
    world_.hardwareRate = 44100;
    Init();
    ChangeSampleRate(ctx_, 44100);  // the stream now runs at the hardware's rate: no warning
    EXPECT_EQ(ctx_.message, "");
    world_.hardwareRate = 0;
    world_.refusedRates = {48000};
    const uint32_t before = ctx_.messageCount;
    ChangeSampleRate(ctx_, 48000);
    ChangeSampleRate(ctx_, 48000);
    EXPECT_EQ(ctx_.message, "The audio device refused this sample rate");
    EXPECT_EQ(ctx_.messageCount, before + 2) << "each refusal is an outcome of its own";
}

TEST_F(AudioDeviceTest, SwitchingToAnApiWithoutOutputsStaysOnThePreviousOne) {
    Init();
    EXPECT_FALSE(SwitchAudioDevice(ctx_, kOtherApi));
    EXPECT_EQ(ctx_.message, "No usable output on Other - staying on Fake");
    EXPECT_EQ(ctx_.api, kFakeApi);
    EXPECT_TRUE(ctx_.streamOpen.load());
}

TEST_F(AudioDeviceTest, AnUnpluggedDeviceFallsBackToTheDefaultAtTheNextHealthCheck) {
    Init();
    ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
    ASSERT_EQ(world_.lastOpened, "Studio 12");
    world_.unplugged = true;
    world_.devices[kFakeApi] = {Device("Speakers", 2, true)};
    TickAudioHealth(ctx_, 1.0f);
    EXPECT_EQ(world_.lastOpened, "Studio 12") << "not before 2.5 s";
    world_.unplugged = false;
    gWorld->unplugged = true;
    TickAudioHealth(ctx_, 1.6f);
    EXPECT_EQ(ctx_.message, "Audio device disconnected - switched to default");
    EXPECT_EQ(world_.lastOpened, "Speakers");
}

// The system moves the stream playing twelve channels to another device
// (the twelve-channel one was removed): the next health check opens it
// there with no more channels than that device has, and says where
// playback went; a device that refuses the stream is a lost device.
TEST_F(AudioDeviceTest, AStreamTheSystemMovedIsFollowedWithNoMoreChannelsThanItsDevice) {
    const struct {
        const char* to;
        int32_t channels;
        const char* opened;
        const char* message;
        const char* playsOn;
    } cases[] = {
        {"Mono jack", 1, "Mono jack", "The sound server moved playback to \"Mono jack\"", "Mono jack"},
        {"Speakers", 2, "Speakers", "The sound server moved playback to \"Speakers\"", "Speakers"},
        {"Locked 8", 2, "Speakers", "Audio device disconnected - switched to default", "Speakers"},
        // Room for every channel: the stream plays on there as it is, not
        // opened again.
        {"Big 16", 12, "Studio 12", "The sound server moved playback to \"Big 16\"", "Big 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        world_.devices[kFakeApi] = {Device("Mono jack", 1), Device("Speakers", 2, true), Device("Studio 12", 12),
                                    Device("Locked 8", 8), Device("Big 16", 16)};
        world_.refused = {"Locked 8"};
        Init();
        ctx_.requestedChannels = 12;
        ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
        ASSERT_EQ(world_.lastChannels, 12);
        world_.devices[kFakeApi].erase(world_.devices[kFakeApi].begin() + 2);
        world_.movedTo = AudioDeviceIdFromName(c.to);
        CheckAudioHealth(ctx_);
        EXPECT_EQ(ctx_.message, c.message);
        EXPECT_EQ(world_.lastOpened, c.opened);
        EXPECT_EQ(world_.lastChannels, c.channels);
        EXPECT_EQ(ctx_.channels, c.channels);
        EXPECT_TRUE(ctx_.streamOpen.load());
        EXPECT_EQ(ctx_.deviceId, AudioDeviceIdFromName(c.playsOn));
        ReleaseAudioBackend(ctx_);
    }
}

// The device is lost with nothing to take its place: the null device keeps
// the clock, and the device layer asks for the lost device again every few
// seconds, off the window thread, until it is back: then it plays there
// (the lost device by name, else the default) at the same request, and says
// so once. A device the user picks meanwhile ends the asking.
TEST_F(AudioDeviceTest, ALostDeviceIsAskedForAgainUntilItIsBackUnlessTheUserPicksAnother) {
    const struct {
        const char* what;
        std::vector<AudioBackendDevice> back;  // what the API lists again
        bool userPicks;
        const char* message;
        const char* opened;
    } cases[] = {
        {"the lost device", {Device("Speakers", 2, true), Device("Studio 12", 12)}, false, "Sound is back on \"Studio 12\"", "Studio 12"},
        {"only the default", {Device("Speakers", 2, true)}, false, "Sound is back on \"Speakers\"", "Speakers"},
        {"the user picks another API", {Device("Studio 12", 12)}, true, "", "Other speakers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_.devices[kFakeApi] = {Device("Speakers", 2, true), Device("Studio 12", 12)};
        world_.devices[kOtherApi] = {Device("Other speakers", 2, true)};
        Init();
        ctx_.requestedChannels = 12;
        ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
        ASSERT_EQ(world_.lastOpened, "Studio 12");
        playing_.store(true);
        world_.unplugged = true;
        world_.devices[kFakeApi].clear();
        CheckAudioHealth(ctx_);
        ASSERT_TRUE(ctx_.onNullDevice());
        EXPECT_EQ(ctx_.message, "Audio device lost - could not reopen");
        world_.unplugged = false;

        // Nothing is there yet: each attempt finds nothing.
        TickAudioHealth(ctx_, 2.0f);
        EXPECT_FALSE(AudioRecoveryRunning(ctx_)) << "not before a few seconds";
        TickAudioHealth(ctx_, 1.2f);
        EXPECT_TRUE(AudioRecoveryRunning(ctx_));
        ASSERT_TRUE(WaitFor(10, [&] {
            TickAudioHealth(ctx_, 0.01f);
            return !AudioRecoveryRunning(ctx_);
        }));
        EXPECT_TRUE(ctx_.onNullDevice());
        EXPECT_EQ(ctx_.message, "Audio device lost - could not reopen");

        if (c.userPicks) {
            EXPECT_TRUE(SwitchAudioDevice(ctx_, kOtherApi));
            TickAudioHealth(ctx_, 0.01f);
        }
        const uint32_t told = ctx_.messageCount;
        world_.devices[kFakeApi] = c.back;
        WaitFor(10, [&] {
            TickAudioHealth(ctx_, 0.5f);
            return c.userPicks || (!ctx_.onNullDevice() && !AudioRecoveryRunning(ctx_) && ctx_.messageCount != told);
        });
        for (int i = 0; c.userPicks && i < 10; ++i)
            TickAudioHealth(ctx_, 0.5f);
        EXPECT_EQ(world_.lastOpened, c.opened);
        EXPECT_TRUE(ctx_.streamOpen.load());
        EXPECT_FALSE(AudioRecoveryRunning(ctx_));
        if (c.userPicks) {
            EXPECT_EQ(ctx_.api, kOtherApi) << "what the user picked stays";
            EXPECT_EQ(ctx_.messageCount, told);
            ReleaseAudioBackend(ctx_);
            continue;
        }
        EXPECT_EQ(ctx_.api, kFakeApi);
        EXPECT_EQ(ctx_.message, c.message);
        EXPECT_EQ(ctx_.messageCount, told + 1) << "told once";
        EXPECT_EQ(world_.lastChannels, std::min<int32_t>(12, c.back.back().outputChannels));
        EXPECT_TRUE(playing_.load()) << "playback goes on";
        EXPECT_EQ(ctx_.devices.size(), c.back.size());
        EXPECT_EQ(ctx_.devices[static_cast<size_t>(ctx_.selectedDevice)].name, c.opened);
        for (int i = 0; i < 4; ++i)
            TickAudioHealth(ctx_, 1.0f);
        EXPECT_EQ(ctx_.messageCount, told + 1) << "nothing more is asked or said";
        ReleaseAudioBackend(ctx_);
    }
}

TEST_F(AudioDeviceTest, CrashesAreAbandonedRecoveredThreeTimesThenAudioStaysOff) {
    Init();
    for (int crash = 1; crash <= 4; ++crash) {
        world_.throwOnOpen = true;
        ChangeSampleRate(ctx_, crash % 2 ? 44100 : 96000);
        EXPECT_EQ(ctx_.instance, nullptr) << crash;
        EXPECT_TRUE(ctx_.crashNotePending);
        EXPECT_EQ(ctx_.message, "The audio driver crashed (0xE06D7363)");
        world_.throwOnOpen = false;
        CheckAudioHealth(ctx_);
        if (crash <= 3) {
            EXPECT_EQ(ctx_.message, "The audio driver crashed (0xE06D7363)") << "the crash stays visible";
            EXPECT_TRUE(ctx_.streamOpen.load()) << crash;
            EXPECT_EQ(ctx_.api, kFakeApi);
        } else {
            EXPECT_EQ(ctx_.message, "The audio driver crashed (0xE06D7363) - audio is off until Quillfen restarts");
            EXPECT_FALSE(ctx_.streamOpen.load());
        }
    }
}

TEST_F(AudioDeviceTest, ACrashWhileListingReportsItsCodeAndRecoveryFindsNothing) {
    Init();
    world_.throwOnList = true;
    EXPECT_FALSE(SwitchAudioDevice(ctx_, kOtherApi));
    EXPECT_EQ(ctx_.message, "The audio driver crashed (0xC0000005)");
    world_.throwOnList = false;
    world_.devices[kFakeApi].clear();
    CheckAudioHealth(ctx_);
    EXPECT_EQ(ctx_.message, "The audio driver crashed (0xC0000005) - and no audio device could be reopened");
    EXPECT_TRUE(ctx_.onNullDevice()) << "the null device keeps the transport's clock";
}

TEST_F(AudioDeviceTest, AFaultInTheCallbackIsReportedAndTheDeviceReopened) {
    Init();
    ctx_.callbackCrashCode.store(0xE06D7363u);
    ctx_.callbackCrashed.store(true);
    CheckAudioHealth(ctx_);
    EXPECT_EQ(ctx_.message, "The audio callback crashed (0xE06D7363)");
    EXPECT_TRUE(ctx_.streamOpen.load());
    EXPECT_FALSE(ctx_.callbackCrashed.load()) << "the reopened stream plays again";
}

TEST_F(AudioDeviceTest, AStreamErrorFromTheLibraryReopensAtTheNextCheck) {
    Init();
    const int before = world_.opens;
    ctx_.resetRequested.store(true);
    CheckAudioHealth(ctx_);
    EXPECT_EQ(world_.opens, before + 1);
    EXPECT_TRUE(ctx_.streamOpen.load());
}

// No sound card opens: the null device keeps the transport moving, and the
// message says that playback is silent and what to do. Where the null device
// is all that was asked for (--null-audio) it is no failure: no message.
TEST_F(AudioDeviceTest, WithoutASoundCardTheProgramSaysSoAndTheTransportStillMoves) {
    const struct {
        const char* what;
        std::vector<int32_t> apis;
        const char* message;
    } cases[] = {
        {"no device on any API", {kFakeApi, kOtherApi, kAudioApiNull},
         "Could not open audio device - playback is silent. Start the sound server or pick a device in Settings"},
        {"only the null device asked for", {kAudioApiNull}, ""},
    };
    world_.devices.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gAudioApiList = [apis = c.apis] { return apis; };
        auto engine = MakePlayingEngine();
        engine->cacheReady.store(false);  // nothing rendered yet: the playhead still runs
        InitAudio(ctx_, [&](float* l, float* r, int32_t f) { engine->Render(l, r, f); }, &engine->playing, 48000,
                  [&](float* o, int32_t c, int32_t f) { engine->RenderInterleaved(o, c, f); });
        EXPECT_EQ(ctx_.message, c.message);
        EXPECT_TRUE(ctx_.onNullDevice());
        EXPECT_TRUE(ctx_.streamOpen.load());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (engine->playhead.load() < 2400 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(engine->playhead.load(), 2400);
        ReleaseAudioBackend(ctx_);
    }
}

TEST_F(AudioDeviceTest, MonitorFormatsAskForTheirChannelsAndFallBackOnNarrowDevices) {
    Init();
    auto engine = MakePlayingEngine();
    ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
    EXPECT_TRUE(ApplyMonitorFormat(*engine, ctx_, 2));
    EXPECT_EQ(world_.lastChannels, 12);
    EXPECT_EQ(engine->playback->monitorLayout.load(), 2u);
    EXPECT_TRUE(ApplyMonitorFormat(*engine, ctx_, 3));
    EXPECT_TRUE(engine->playback->binaural.load());
    EXPECT_EQ(world_.lastChannels, 12) << "headphones: the device's own count";
    ChangeAudioDevice(ctx_, IndexOf("Speakers"));
    EXPECT_TRUE(ApplyMonitorFormat(*engine, ctx_, 1));
    EXPECT_EQ(world_.lastChannels, 2) << "5.1 on a stereo device opens 2 channels";
    EXPECT_EQ(engine->playback->monitorLayout.load(), 0u) << "and falls back to stereo";
    EXPECT_EQ(ctx_.message, "Could not open 6 channels on \"Speakers\" for 5.1 - monitoring in stereo");
}

// A device that lists twelve outputs on a back-end that opens fewer: what
// the device offers is opened, the layout that fits it plays, the message
// says what is heard, and the stream is told what each of its channels
// carries: the playing layout's speakers, or for stereo on more than two
// channels nothing (the device's own channels, where the routing puts left
// and right).
TEST_F(AudioDeviceTest, ASurroundLayoutTheBackEndCannotOpenPlaysWhatItOffersAndSaysSo) {
    Init();
    auto engine = MakePlayingEngine();
    ChangeAudioDevice(ctx_, IndexOf("Studio 12"));
    const std::vector<int32_t> stereo = {0, 1}, bed = {0, 1, 2, 3, 4, 5}, sevenOne = {0, 1, 2, 3, 6, 7, 4, 5},
                               full = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const struct {
        int32_t maxOpen, format;
        int32_t channels;
        uint32_t layout;
        const char* message;
        std::vector<int32_t> roles;
    } cases[] = {
        {12, 2, 12, 2u, "", full},
        {11, 2, 8, 4u, "Could not open 12 channels on \"Studio 12\" for 7.1.4 - monitoring in 7.1", sevenOne},
        {6, 2, 6, 1u, "Could not open 12 channels on \"Studio 12\" for 7.1.4 - monitoring in 5.1", bed},
        {4, 2, 2, 0u, "Could not open 12 channels on \"Studio 12\" for 7.1.4 - monitoring in stereo", stereo},
        {4, 1, 2, 0u, "Could not open 6 channels on \"Studio 12\" for 5.1 - monitoring in stereo", stereo},
        {8, 1, 6, 1u, "", bed},
        {12, 0, 12, 0u, "", {}},
        {8, 0, 8, 0u, "", {}},
        {4, 0, 2, 0u, "", stereo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxOpen) + " open, format " + std::to_string(c.format));
        world_.maxOpenChannels = c.maxOpen;
        EXPECT_TRUE(ApplyMonitorFormat(*engine, ctx_, c.format));
        EXPECT_EQ(ctx_.channels, c.channels);
        EXPECT_EQ(world_.lastOpened, "Studio 12") << "the device stays the one chosen";
        EXPECT_EQ(engine->playback->monitorLayout.load(), c.layout);
        EXPECT_EQ(ctx_.message, c.message);
        EXPECT_EQ(world_.lastRoles, c.roles);
    }
}

} // namespace

// The null device on its own: a silent stream is rendered a few buffers per
// wake, a sounding one a buffer per wake; both keep real-time pace.
TEST(NullAudioDevice, ASilentStreamWakesSeldomAndBothKeepPace) {
    struct Calls {
        std::atomic<bool> loud{false};
        std::atomic<int> count{0};
        std::atomic<int> wakes{0};  // callbacks more than half a buffer after the last one
        std::chrono::steady_clock::time_point last{};
        double streamTime = 0.0;
    };
    for (const bool loud : {false, true}) {
        Calls calls;
        calls.loud = loud;
        auto device = MakeNullAudioBackend();
        uint32_t frames = 512;
        const auto callback = [](void* out, void*, unsigned int n, double time, unsigned int, void* user) {
            auto& c = *static_cast<Calls*>(user);
            auto* samples = static_cast<float*>(out);
            std::fill_n(samples, 2 * n, c.loud ? 0.25f : 0.0f);
            const auto now = std::chrono::steady_clock::now();
            if (c.count.load() == 0 || now - c.last > std::chrono::microseconds(5333)) ++c.wakes;
            c.last = now;
            c.streamTime = time;
            ++c.count;
            return 0;
        };
        ASSERT_TRUE(device->OpenStream(device->DefaultOutputDevice(), 2, 48000, frames, callback, &calls, {0, 1}));
        ASSERT_EQ(frames, 512u);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(device->StartStream());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        device->StopStream();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int count = calls.count.load(), wakes = calls.wakes.load();
        // Real-time pace: the stream's clock is where the wall clock is,
        // give or take the buffers of one wake.
        EXPECT_NEAR(calls.streamTime, elapsed, 0.2) << (loud ? "sounding" : "silent");
        EXPECT_NEAR(count * 512.0 / 48000.0, elapsed, 0.2) << (loud ? "sounding" : "silent");
        if (loud)
            EXPECT_GT(wakes, count / 2) << "a sounding stream is asked for a buffer at a time";
        else
            EXPECT_LE(wakes, count / 3 + 1) << "a silent stream is asked for several buffers per wake";
    }
}

namespace {

// A back-end whose thread asks for buffers as soon as the stream is opened,
// before it is started, as PulseAudio's does through the library. The first
// buffer is asked for before OpenStream returns.
class EagerBackend final : public ForwardingBackend {
public:
    EagerBackend() : ForwardingBackend(MakeNullAudioBackend()) {}
    ~EagerBackend() override { Stop(); }
    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>& roles) override {
        Stop();
        if (!inner_->OpenStream(deviceId, channels, rate, bufferFrames, callback, userData, roles)) return false;
        open_ = true;
        stop_.store(false);
        first_.store(-1.0f);
        thread_ = std::thread([this, channels, frames = bufferFrames, callback, userData] {
            std::vector<float> out(static_cast<size_t>(channels) * frames, -1.0f);
            while (!stop_.load()) {
                callback(out.data(), nullptr, frames, 0.0, 0, userData);
                float expected = -1.0f;
                first_.compare_exchange_strong(expected, out[0]);
                if (started_.load()) last_.store(out[0]);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        while (first_.load() == -1.0f) std::this_thread::yield();
        return true;
    }
    bool StartStream() override { return open_ && (started_.store(true), true); }
    void StopStream() override { Stop(); }
    void CloseStream() override { Stop(); }
    bool IsStreamOpen() override { return open_; }
    bool IsStreamRunning() override { return started_.load(); }

    std::atomic<float> first_{-1.0f}, last_{-1.0f};

private:
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        started_.store(false);
        open_ = false;
    }
    bool open_ = false;
    std::atomic<bool> stop_{false}, started_{false};
    std::thread thread_;
};

} // namespace

// A stream whose back-end calls back before it is started: those buffers are
// silence, and the device layer sizes its FIFOs without the back-end's thread
// reading them meanwhile (a ThreadSanitizer build reports one that does);
// once started, the render is heard.
TEST(EagerAudioDevice, BuffersAskedForBeforeTheFifosAreSizedAreSilent) {
    EagerBackend* made = nullptr;
    gAudioBackendFactory = [&](int32_t) {
        auto backend = std::make_unique<EagerBackend>();
        made = backend.get();
        return std::unique_ptr<AudioBackend>(std::move(backend));
    };
    AudioDeviceContext ctx;
    ctx.planarRender = [](float* l, float* r, int32_t f) {
        std::fill_n(l, f, 0.5f);
        std::fill_n(r, f, 0.5f);
    };
    ctx.engineRate = 48000;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(CreateAudioBackend(ctx, kAudioApiNull));
        ASSERT_TRUE(OpenStream(ctx, ctx.devices[0].id, 48000)) << ctx.message;
        EXPECT_EQ(made->first_.load(), 0.0f) << "a buffer before the FIFOs were sized plays silence";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (made->last_.load() != 0.5f && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_EQ(made->last_.load(), 0.5f) << "the started stream plays the render";
    }
    ReleaseAudioBackend(ctx);
    gAudioBackendFactory = nullptr;
}

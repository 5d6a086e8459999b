// What the playback render keeps between device buffers: the reverb and its
// send and return arrays, the meters, the preview voice, the monitor format
// and channel map, the multichannel and binaural monitors' buffers and the
// transport's pending seek. One per playing engine, made by InitMixerReverb
// on the UI thread before the stream opens (offline engines have none, and a
// render without it is silent). Every array is fixed in size, so the audio
// thread never allocates.
#pragma once

#include "engine/Binaural.h"
#include "engine/Reverb.h"
#include "engine/SpeakerLayout.h"
#include "model/ReverbParams.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

inline constexpr int32_t kRenderChunk = 4096;  // frames rendered per pass; longer buffers loop
inline constexpr int32_t kMaxMonitorChannels = 12;

// A mono sample buffer played on top of everything, also while stopped.
// Handed over without a lock: the caller sets length 0, fills the inactive
// buffer, sets the rate, flips the index, sets position 0 and length last.
struct PreviewVoice {
    std::vector<float> buffers[2];
    std::atomic<uint32_t> activeIndex{0};
    std::atomic<uint32_t> position{0};
    std::atomic<int32_t> length{0};
    std::atomic<uint32_t> sourceRate{48000};
};

struct DiffuseFilter {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float z1 = 0, z2 = 0;
};

struct PlaybackState {
    // [reverb] the params are written by the UI thread word by word
    ReverbParams reverbParams;
    FdnReverb reverb;
    std::array<float, kRenderChunk> sendLeft{}, sendRight{}, returnLeft{}, returnRight{};
    std::array<float, kRenderChunk> interleaveLeft{}, interleaveRight{};
    std::array<float, kRenderChunk> blockGain{};  // one block's per-frame gain in the current buffer

    // [monitor format]
    std::atomic<uint32_t> monitorLayout{0};  // 0 stereo, 1 5.1, 2 7.1.4, 4 7.1
    std::atomic<bool> binaural{false};
    std::atomic<int32_t> monitorChannelMap[kMaxMonitorChannels];
    bool mixerInitialised = false;
    std::atomic<float> spatialAmount{0.0f};   // preference "spatialAmount"
    std::atomic<float> spatialDiffuse{0.0f};  // preference "spatialDiffuse"

    // [comparison switch] audio thread only
    bool bypassInEffect = false;
    float switchRamp = 1.0f;

    // [transport] a seek asked while sound plays waits for the fade to reach 0
    std::atomic<int64_t> pendingSeek{-1};

    // [meters] written per buffer by the audio thread
    std::atomic<float> outputPeakLeft{0.0f}, outputPeakRight{0.0f};
    std::atomic<float> busPeakLeft[16], busPeakRight[16];

    PreviewVoice preview;

    // [multichannel monitor]
    // Rows padded by a cache line, so the same frame of every speaker does
    // not fall into one cache set.
    std::array<std::array<float, kRenderChunk + 16>, kMaxMonitorChannels> speakers{};
    std::array<float, kRenderChunk> frameGain{}, framePeak{};  // per-frame fade and limiter gains, frame peaks
    std::array<float, kRenderChunk> diffuseLeft{}, diffuseRight{};
    std::array<std::array<float, kRenderChunk>, 8> taps{};
    std::vector<float> gains[6];
    std::vector<float> sourceRows;  // 12 rows x 12 gains of a block with its own channels
    // A block's speaker gains depend only on its placement, the amount and
    // the layout, which rarely change while it plays: remembered per block
    // index (direct-mapped) so the panners run once, not every buffer.
    struct SpeakerGainMemo {
        float azimuth = 0, width = 0, elevation = 0, amount = 0;
        uint8_t stereo = 0, hasPlacement = 0;
        int32_t layoutIndex = -1;  // -1: empty
        float left[kMaxMonitorChannels] = {}, right[kMaxMonitorChannels] = {};
    };
    std::array<SpeakerGainMemo, 1024> speakerGainMemo{};
    // A monitor layout with what the render derives from it: the B-format
    // decode and the reverb's eight lines on its speakers.
    struct PreparedLayout {
        SpeakerLayout layout;
        std::vector<float> decode;
        float tapGains[8][kMaxMonitorChannels] = {};
    };
    // Every layout monitorLayout can name (GetSpeakerLayout's index: 4 is
    // 7.1, which a 7.1.4 format plays on eight channels), made by
    // InitMixerReverb, so a format change only moves layoutIndex on the
    // audio thread.
    std::array<PreparedLayout, 5> layouts;
    int32_t layoutIndex = -1;  // the one the last buffer used
    SpeakerScratch panScratch;  // the panners' working space, reserved by InitMixerReverb
    DiffuseFilter diffuseFilter[2];
    int32_t diffuseRate = 0;
    // Audio thread: a seek came (every play starts with one); the reverb
    // starts afresh when it next runs (TakeSeekForTheRoom).
    bool reverbRestartPending = false;
    SpeakerDiffuser diffusers[2][kMaxMonitorChannels];
    std::atomic<int32_t> identRequested{-1};
    int32_t identCurrent = -1;
    float identLevel = 0.0f;
    uint32_t identState = 0x1234567u;
    float pink[3] = {};

    // [binaural monitor]
    std::atomic<int32_t> virtualSpeakers{12};
    std::vector<float> binauralScratch;
    BinauralBands bands;
    BinauralReflections reflections;
    float binauralEnvelope = 0.0f;
    float lookAheadLeft[48] = {}, lookAheadRight[48] = {};
    int32_t lookAheadPos = 0;

    PlaybackState();
};

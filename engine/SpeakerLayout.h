// Speakers and layouts: the program's channel roles, the monitor and
// delivery layouts, and the laws that place a sound on them (role routing,
// pairwise pans over the ear and top layers, the height blend, the
// first-order ambisonic encode and decode, the diffuse send). The playback
// monitor and the export's delivery mixes share these.
//
// Angles are radians, positive to the left, 0 straight ahead. Top-layer
// speakers sit 36 degrees above the ear layer.
#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>
#include <string>
#include <vector>

enum ChannelRole : int32_t {
    kRoleFrontLeft = 0, kRoleFrontRight = 1, kRoleCentre = 2, kRoleLfe = 3,
    kRoleLeftSurround = 4, kRoleRightSurround = 5, kRoleLeftRear = 6, kRoleRightRear = 7,
    kRoleTopFrontLeft = 8, kRoleTopFrontRight = 9, kRoleTopRearLeft = 10, kRoleTopRearRight = 11,
    kRoleBFormat = 12,
};

struct SpeakerLayout {
    std::string name;
    uint32_t channelMask = 3;
    std::vector<int32_t> roles;
    uint8_t bFormat = 0;
    uint8_t secondFlag = 1;
};

inline constexpr float kTopLayerElevation = 0.62831855f;

// 1 "5.1", 2 "7.1.4", 3 "AmbiX", 4 "7.1", any other "Stereo". A layout with
// a channel mask lists its roles in the mask's channel order (7.1: front
// left, right, centre, LFE, rear left, right, surround left, right).
SpeakerLayout GetSpeakerLayout(int32_t index);

// Whether a role has a speaker position, its azimuth and whether it is on
// the top layer.
bool RoleHasPosition(int32_t role);
float RoleAzimuth(int32_t role);
bool RoleIsTop(int32_t role);
bool LayoutHasTopLayer(const SpeakerLayout& layout);

// Gains for one source channel of a known role (resized to the layout).
void RouteChannelRole(int32_t role, const SpeakerLayout& layout, std::vector<float>& gains);

// Adds a pairwise pan of `amount` at `azimuth` into gains (one per channel;
// must already hold the layout's channel count).
void PanSpeakerGains(float azimuth, const SpeakerLayout& layout, bool topLayer, float amount, std::vector<float>& gains);

// Resizes gains to the layout, clears it and pans over both layers.
void SpatialPanGains(float azimuth, float elevation, const SpeakerLayout& layout, std::vector<float>& gains);

// Working space of the panners. The audio thread's copy lives in its
// playback state, reserved for 12 speakers by ReserveSpeakerScratch before
// the stream opens, so panning there never allocates.
struct SpeakerScratch {
    std::vector<float> baseL, baseR, placedL, placedR, height;
};
void ReserveSpeakerScratch(SpeakerScratch& scratch);

// Turns gains toward a top-layer pan at the azimuth by the elevation,
// keeping their energy. The overload without scratch allocates its own.
void ApplyHeightBlend(std::vector<float>& gains, float azimuth, float elevation, const SpeakerLayout& layout,
                      std::vector<float>& scratch);
void ApplyHeightBlend(std::vector<float>& gains, float azimuth, float elevation, const SpeakerLayout& layout);

// First-order encode (ACN order, SN3D): W, Y, Z, X.
void EncodeAmbisonicGains(float azimuth, float elevation, float out[4]);

// First-order decode matrix: 4 values (W, Y, Z, X) per layout channel.
void DecodeSpatial(const SpeakerLayout& layout, std::vector<float>& matrix);

float DiffuseSendGain(float amount, float weight, float depth);

// The room on speakers: the gain of the reverb's line `tap` (of `tapCount`
// separate lines) on each layout channel (resized to the layout). Line k
// sits at azimuth 22.5, -22.5, 67.5, -67.5, ... 157.5 degrees and elevation
// 12 or 28 degrees, panned over both layers (or encoded, for a B-format
// layout), times sqrt(2 / tapCount): 0.5 for the eight lines. The speaker
// monitor and the delivered mixes both place the room by this rule.
void ReverbTapGains(int32_t tap, int32_t tapCount, const SpeakerLayout& layout, std::vector<float>& gains);

// Speaker gains of one mono or stereo block at placement amount m.
// Allocates nothing when the gains and the scratch hold the layout's channel
// count already.
void PushBusToSpeakers(const CacheBlock& block, bool stereo, const SpeakerLayout& layout, float amount,
                       std::vector<float>& gainsLeft, std::vector<float>& gainsRight, SpeakerScratch& scratch);

// Moves the first n routing rows of a block toward its placement.
void BlendBlockToSpeakers(std::vector<std::vector<float>>& rows, const CacheBlock& block, int32_t channelCount,
                          const SpeakerLayout& layout, float amount, float elevation, bool enabled);

// One gain row per block channel (centre for mono; front left and right for
// stereo), blended toward the block's placement, plus the LFE send.
std::vector<std::vector<float>> BuildChannelGainRows(const CacheBlock& block, bool stereo, const SpeakerLayout& layout,
                                                     float spatialAmount, float lfeSend);

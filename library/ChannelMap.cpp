// Channel roles: the file's own map first (WAVE_FORMAT_EXTENSIBLE mask, CAF
// layout, ...), then defaults by channel count.
#include "library/ChannelMap.h"

#include <algorithm>
#include <span>

namespace {

int32_t RoleOfSfChannel(int code) {
    switch (code) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return kSourceRoleLeft;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return kSourceRoleRight;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return kSourceRoleCentre;
        case SF_CHANNEL_MAP_LFE: return kSourceRoleLfe;
        case SF_CHANNEL_MAP_SIDE_LEFT: return kSourceRoleSideLeft;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return kSourceRoleSideRight;
        case SF_CHANNEL_MAP_REAR_LEFT: return kSourceRoleRearLeft;
        case SF_CHANNEL_MAP_REAR_RIGHT: return kSourceRoleRearRight;
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return kSourceRoleTopFrontLeft;
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return kSourceRoleTopFrontRight;
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: return kSourceRoleTopRearLeft;
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return kSourceRoleTopRearRight;
        default: return kSourceRoleUnknown;
    }
}

bool IsBFormatChannel(int code) {
    return code == SF_CHANNEL_MAP_AMBISONIC_B_W || code == SF_CHANNEL_MAP_AMBISONIC_B_X ||
           code == SF_CHANNEL_MAP_AMBISONIC_B_Y || code == SF_CHANNEL_MAP_AMBISONIC_B_Z;
}

// Reads the file's map into map; true when it decided the roles.
bool ApplyFileMap(SNDFILE* file, int32_t channels, int32_t interpretMode, ClipChannelMap& map) {
    std::vector<int> codes(static_cast<size_t>(channels), SF_CHANNEL_MAP_INVALID);
    bool hasMap = sf_command(file, SFC_GET_CHANNEL_MAP_INFO, codes.data(),
                             static_cast<int>(codes.size() * sizeof(int))) == SF_TRUE;
    // A WAVE_FORMAT_EXTENSIBLE file declares B-format by its subformat GUID;
    // libsndfile then reports no channel map at all.
    bool bFormat = (hasMap && std::any_of(codes.begin(), codes.end(), IsBFormatChannel)) ||
                   sf_command(file, SFC_WAVEX_GET_AMBISONIC, nullptr, 0) == SF_AMBISONIC_B_FORMAT;
    if (bFormat && interpretMode != 1) {
        map.ambisonic = true;
        map.fromFile = true;
        return true;
    }
    if (!hasMap) return false;
    bool anyKnown = false;
    for (size_t i = 0; i < codes.size(); ++i) {
        map.roles[i] = RoleOfSfChannel(codes[i]);
        anyKnown |= map.roles[i] != kSourceRoleUnknown;
    }
    if (!anyKnown) return false;
    // Six channels L R C LFE with a back pair and no side pair (mask 0x3F)
    // are 5.1 as much as the side-pair form (0x60F): the back pair is its
    // surround pair.
    const auto has = [&](int32_t role) { return std::find(map.roles.begin(), map.roles.end(), role) != map.roles.end(); };
    if (channels == 6 && has(kSourceRoleRearLeft) && has(kSourceRoleRearRight) && !has(kSourceRoleSideLeft) &&
        !has(kSourceRoleSideRight) && has(kSourceRoleLeft) && has(kSourceRoleRight) && has(kSourceRoleCentre) &&
        has(kSourceRoleLfe))
        for (int32_t& role : map.roles) role = role == kSourceRoleRearLeft    ? kSourceRoleSideLeft
                                               : role == kSourceRoleRearRight ? kSourceRoleSideRight
                                                                              : role;
    map.rolesKnown = true;
    map.fromFile = true;
    return true;
}

} // namespace

ClipChannelMap ResolveChannelMap(SNDFILE* file, int32_t channels, int32_t channelOrderFallback,
                                 int32_t interpretMode) {
    ClipChannelMap map;
    if (channels <= 0) return map;
    map.roles.assign(static_cast<size_t>(channels), kSourceRoleUnknown);
    if (channels == 1) {
        map.roles[0] = kSourceRoleCentre;
        map.rolesKnown = true;
        return map;
    }
    if (interpretMode == 2) {
        map.multiMono = true;
        return map;
    }
    if (interpretMode == 3) {
        map.ambisonic = true;
        return map;
    }
    if (channels == 2) {
        map.roles = {kSourceRoleLeft, kSourceRoleRight};
        map.rolesKnown = true;
        return map;
    }
    if (file && ApplyFileMap(file, channels, interpretMode, map)) return map;
    if (interpretMode != 1 && (channels == 9 || channels == 16)) {
        map.ambisonic = true;
        return map;
    }
    if (channels == 4) {
        map.roles = {kSourceRoleLeft, kSourceRoleRight, kSourceRoleSideLeft, kSourceRoleSideRight};
        map.rolesKnown = true;
        return map;
    }

    // Default orders by channel count: film order (L C R ...) or the
    // WAVE order (L R C LFE ...). Constant arrays, never destroyed: a scan
    // still running at exit reads them after other statics are gone.
    static constexpr int32_t kFilm3[] = {0, 2, 1};
    static constexpr int32_t kFilm5[] = {0, 2, 1, 4, 5};
    static constexpr int32_t kFilm6[] = {0, 2, 1, 4, 5, 3};
    static constexpr int32_t kFilm8[] = {0, 2, 1, 4, 5, 6, 7, 3};
    static constexpr int32_t kWave3[] = {0, 1, 2};
    static constexpr int32_t kWave5[] = {0, 1, 2, 4, 5};
    std::span<const int32_t> order;
    bool film = channelOrderFallback == 1;
    switch (channels) {
        case 3: order = film ? std::span<const int32_t>(kFilm3) : std::span<const int32_t>(kWave3); break;
        case 5: order = film ? std::span<const int32_t>(kFilm5) : std::span<const int32_t>(kWave5); break;
        case 6: if (film) order = kFilm6; break;
        case 8: if (film) order = kFilm8; break;
        default: break;
    }
    if (!order.empty()) {
        map.roles.assign(order.begin(), order.end());
        map.rolesKnown = true;
    } else if (!film && (channels == 6 || channels == 8 || channels == 10 || channels == 12)) {
        for (int32_t i = 0; i < channels; ++i) map.roles[static_cast<size_t>(i)] = i;
        map.rolesKnown = true;
    }
    return map;
}

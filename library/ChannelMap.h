// Channel roles of a sound file: from the file's own channel map when it has
// one, else a default layout for its channel count and the user's preferred
// channel order. Used by the sound analysis, the format summary and the
// readers that fold or route channels.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <vector>

// Role of one channel of a sound file (12: no known role). The same codes as
// the speaker roles of engine/SpeakerLayout.h, where 12 is a B-format channel.
enum SourceChannelRole : int32_t {
    kSourceRoleLeft = 0,
    kSourceRoleRight = 1,
    kSourceRoleCentre = 2,
    kSourceRoleLfe = 3,
    kSourceRoleSideLeft = 4,
    kSourceRoleSideRight = 5,
    kSourceRoleRearLeft = 6,
    kSourceRoleRearRight = 7,
    kSourceRoleTopFrontLeft = 8,
    kSourceRoleTopFrontRight = 9,
    kSourceRoleTopRearLeft = 10,
    kSourceRoleTopRearRight = 11,
    kSourceRoleUnknown = 12,
};

// How one source's channels are to be understood. A new map has no roles and
// every flag clear.
struct ClipChannelMap {
    std::vector<int32_t> roles; // one per channel
    bool ambisonic = false;  // B-format: declared by the file, or 9/16 channels not read as surround
    bool rolesKnown = false; // roles come from the file's map or a default layout
    bool fromFile = false;   // the roles (or the B-format flag) came from the file's own map
    bool multiMono = false;  // the channels are independent mono signals
};

// Resolves the roles of a file's channels. `file` may be null (then only the
// defaults apply). `channelOrderFallback` is the preference (1 film order
// L C R ..., otherwise L R C LFE ...); `interpretMode` the file's channel
// interpretation (0 auto, 1 surround, 2 discrete, 3 ambisonic). Never fails:
// an unknown layout leaves every role kSourceRoleUnknown and rolesKnown false.
ClipChannelMap ResolveChannelMap(SNDFILE* file, int32_t channels, int32_t channelOrderFallback,
                                 int32_t interpretMode);

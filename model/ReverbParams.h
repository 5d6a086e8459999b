// Reverb settings of the playback engine as plain data: the engine holds one
// instance, and the project file saves and restores it.
#pragma once

constexpr int kReverbSendCount = 16;
// A bus's reverb send when it is new or its layout was applied.
constexpr float kDefaultBusSend = 0.2f;

struct ReverbParams {
    float size = 0.5f;
    float decay = 0.5f;
    float damping = 0.3f;
    float preDelay = 0.015f;  // seconds
    float diffusion = 0.7f;
    float modulation = 0.5f;
    bool enabled = true;
    // Reverb send level of bus 0 to 15.
    float groupSends[kReverbSendCount] = {kDefaultBusSend, kDefaultBusSend, kDefaultBusSend, kDefaultBusSend,
                                          kDefaultBusSend, kDefaultBusSend, kDefaultBusSend, kDefaultBusSend,
                                          kDefaultBusSend, kDefaultBusSend, kDefaultBusSend, kDefaultBusSend,
                                          kDefaultBusSend, kDefaultBusSend, kDefaultBusSend, kDefaultBusSend};
    // Not stored in project files: comes back as 0.65 after an open.
    float width = 0.65f;
    // The mixer's single room control (0..1); kept in the preferences, not
    // in project files. The processor does not read it.
    float macro = 0.65f;
};

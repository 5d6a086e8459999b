// The rate the sound system really runs an output at, read where Linux
// gives it, for the device layer's resampling warning: the PulseAudio
// server's sinks (through libpulse) and an ALSA card's open playback
// stream (its hw_params under /proc/asound). Each answers 0 when it cannot
// tell. UI thread; the PulseAudio query waits for the server at most half
// a second (SetPulseQueryWait).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// How long a PulseAudio query waits for the server: half a second unless
// set (a test on a loaded machine or under a sanitizer waits longer). When
// the server does not answer in time the rate is not known (0).
void SetPulseQueryWait(std::chrono::milliseconds wait);

// What the PulseAudio server says of itself and its sinks.
struct PulseSinkInfo {
    std::string name;         // the server's name for it ("qf_null")
    std::string description;  // what users see ("Null Output")
    int32_t rate = 0;
    std::vector<int32_t> positions;  // its channel map (pa_channel_position_t, one per channel)
};
struct PulseServerState {
    bool answered = false;  // false: no server, or no answer in time
    int32_t serverRate = 0;
    std::string defaultSink;
    std::vector<PulseSinkInfo> sinks;
};
// Asks the server libpulse finds (PULSE_SERVER, the user's runtime folder;
// it is never started for this), waiting at most `wait`.
PulseServerState QueryPulseServer(std::chrono::milliseconds wait);
// How long PulseSinkRate waits (SetPulseQueryWait).
std::chrono::milliseconds PulseQueryWait();

// The sample rate of the PulseAudio sink whose description is
// `description` (as RtAudio names its PulseAudio outputs); the default
// sink's when none has that description; the server's own sample spec when
// no sink can be read. The server is the one libpulse finds (PULSE_SERVER,
// the user's runtime folder); it is never started for this.
int32_t PulseSinkRate(const std::string& description);

// The rate of the ALSA playback stream behind device `deviceName` as it
// reads under procRoot ("/proc/asound" on a running system): for a
// "hw:" or "plughw:" name, card (its number, id or name) and device as
// named, substream 0; for any other name ("default", "dmix", a plugin) the
// first open playback stream of any card. 0 when that stream is closed or
// nothing can be read.
int32_t AlsaPlaybackRate(const std::string& deviceName, const std::string& procRoot = "/proc/asound");

// Returned AAF sessions for tests and fuzz seeds, written with our own AAF
// layer in the shapes other programs write: master-mob chains, nested gain
// groups, channel combiners, transitions, other data definitions, extension
// classes, several compositions, video-rate tracks over 48 kHz masters,
// embedded essence. A builder makes the pieces; the caller puts them together.
#pragma once

#include "interchange/AafFile.h"
#include "interchange/ReturnedSession.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ReturnedAafTrack {
    std::string name;          // "" writes no slot name
    AafRational rate{48000, 1};
    AafObject* segment = nullptr;
    uint32_t slotId = 0;       // 0: the track's 1-based number
};

struct ReturnedAafTimecode {
    int64_t startFrame = 0;
    uint16_t fps = 24;
    bool drop = false;
    AafRational slotRate{48000, 1};
};

class ReturnedAafBuilder {
public:
    explicit ReturnedAafBuilder(const std::string& path);

    AafFile& file() { return *file_; }
    AafObject* sound() const { return sound_; }

    // A file source mob with a WAVE descriptor (summary optional) of length
    // frames at rate, and a network locator when url is not empty.
    AafObject* SourceMob(const std::string& name, const std::string& url, int64_t frames = 480000,
                         AafRational rate = {48000, 1}, bool waveSummary = true);
    // Essence embedded for a source mob (bytes as given).
    void EmbedEssence(AafObject* sourceMob, const std::vector<uint8_t>& bytes);
    // A master mob whose slot 1 (at rate) holds one clip of target at start.
    AafObject* MasterMob(const std::string& name, AafObject* target, int64_t start = 0, AafRational rate = {48000, 1});
    AafObject* Clip(AafObject* mob, int64_t length, int64_t start = 0, const AafAuid& classId = kAafClassSourceClip);
    AafObject* Filler(int64_t length);
    AafObject* Transition(int64_t length);
    AafObject* Sequence(const std::vector<AafObject*>& components);
    // An operation group of operation around inputs, with parameters.
    AafObject* Group(const AafAuid& operation, const std::vector<AafObject*>& inputs, const std::vector<AafObject*>& parameters,
                     int64_t length);
    AafObject* Constant(const AafAuid& parameter, AafRational value);
    // Tagged Int32 values in a component's attribute list.
    void Tag(AafObject* component, const std::vector<std::pair<std::u16string, int32_t>>& values);
    AafObject* Varying(const AafAuid& parameter, const std::vector<AafRational>& points);
    // A composition of tracks and an optional timecode slot (after the tracks).
    AafObject* Composition(const std::string& name, const std::vector<ReturnedAafTrack>& tracks,
                           const ReturnedAafTimecode* timecode = nullptr);
    // Saves; "" on success, else the failure.
    std::string Save();

private:
    std::string path_;
    AafFilePtr file_;
    AafObject* sound_ = nullptr;
    AafObject* timecodeDef_ = nullptr;
    AafObject* linear_ = nullptr;
};

// Operations other programs put around clips that are not gains.
constexpr AafAuid kFixtureOpWarp = MakeAafAuid(0x5A11F0C1, 0x0001, 0x0001, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x11);
constexpr AafAuid kFixtureOpPan = MakeAafAuid(0x5A11F0C1, 0x0001, 0x0002, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x12);
constexpr AafAuid kFixtureParamRate = MakeAafAuid(0x5A11F0C2, 0x0001, 0x0001, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x21);
// An "EditRate" property a file of its own adds to its sequences.
constexpr AafAuid kFixturePropEditRate = MakeAafAuid(0x5A11F0C3, 0x0001, 0x0001, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x31);
constexpr AafAuid kFixtureParamPan = MakeAafAuid(0x5A11F0C2, 0x0001, 0x0002, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x22);

// A returned session as our AAF layer writes it: one composition "Reel",
// one track per track name (in the order first met), one master mob per
// clip over a file source mob whose locator names the clip's media, fillers
// between clips and transitions where one overlaps its predecessor; a
// timecode slot at startSeconds, counted at frameRate. A clip whose speed
// is not 1 plays under a speed change ("Audio Warp" with its speed ratio):
// its length on the track, length x speed of its source. groupsAround, when
// given, says how many gain groups of gain 1 to nest around each clip.
// timecodeRate, when given, is the timecode slot's edit rate as written
// (2997/25 for 119.88, as some workstations round it), the start frame
// counted at it; else the exact rate of frameRate. "" on success, else the
// failure.
std::string WriteReturnedAaf(const std::string& path, const std::vector<ReturnedClip>& clips,
                             double startSeconds, double frameRate = 25.0,
                             const std::function<int(const ReturnedClip&)>& groupsAround = {},
                             AafRational timecodeRate = {0, 0});

// A few returned sessions of the shapes above, written into dir (fuzz seeds).
void WriteReturnedAafSeeds(const std::string& dir);

// The AAF session reader over files written with our own layer in the shapes
// other programs write, each compared with its expected clips as a whole
// table; start timecodes, composition choice, gains that are gains, mob
// chains, and files that are damaged.
#include "interchange/AafSessionReader.h"
#include "interchange/SessionTextReader.h"
#include "support/AafFixtures.h"
#include "support/PythonTools.h"
#include "support/ReturnedAafFixtures.h"
#include "support/SharedData.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <tuple>

namespace {

// One clip as a table row: track, position, length, offset, gain, channel,
// group, clip name, source name.
std::vector<std::string> Rows(const AafImportSession& session) {
    // Rows keep the order of session.clips, so a table comparison also fixes the reading order.
    // Positions, lengths and starts are printed in full, but the gain only to four significant
    // digits: 1995262/1000000 shows as 1.995 and 1/8192 as 0.0001221.
    std::vector<std::string> rows;
    for (const ReturnedClip& c : session.clips) {
        // snprintf never writes past the buffer; a row longer than 511 characters would be cut, so
        // fixture names have to stay short for two rows to compare by their whole text.
        char line[512];
        std::snprintf(line, sizeof line, "%s|%lld|%lld|%lld|%.4g|%d|%lld|%s|%s", c.trackName.c_str(),
                      static_cast<long long>(c.position), static_cast<long long>(c.length),
                      static_cast<long long>(c.sourceOffset), c.gain, c.channelIndex, static_cast<long long>(c.channelGroup),
                      c.clipName.c_str(), c.sourceName.c_str());
        rows.push_back(line);
    }
    return rows;
}

// Matches a part of a line, so a test can pin the telling words of a diagnostic without fixing the
// names or counts around them.
bool HasLine(const AafImportSession& session, const std::string& part) {
    for (const std::string& line : session.diagnostics)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// One row of the shape table. `build` gets a fresh builder and must leave a complete composition
// in it, since ShapeTest saves the file straight afterwards; `rows` is what Rows() must give, in
// the same order.
struct ShapeCase {
    const char* name;
    std::function<void(ReturnedAafBuilder&)> build;
    std::vector<std::string> rows;
    const char* diagnostic = nullptr;  // a line the reader must say, when set
};

// A composition of a clip of 300 under `groups` nested gain groups after a
// filler of 10, one in eight of the groups halving the level, so the gain
// shows every group was applied once.
AafObject* NestedComposition(ReturnedAafBuilder& b, int groups) {
    AafObject* item = b.Clip(b.MasterMob("Hit", b.SourceMob("hit.wav", "")), 300);
    // The clip is wrapped from the inside out, so i = 0 is the innermost group. Halvings fall at i
    // = 0, 8, 16 and so on: 32 groups hold 4 of them, a gain of 1/16 = 0.0625, and 100 groups hold
    // 13 (the last at i = 96), a gain of 1/8192. A group skipped or applied twice at one of those
    // levels changes the row.
    for (int i = 0; i < groups; ++i) {
        const AafRational g = i % 8 == 0 ? AafRational{1, 2} : AafRational{1, 1};
        item = b.Group(kAafOpMonoAudioGain, {item}, {b.Constant(kAafParamAmplitude, g)}, 300);
    }
    // The composition is returned so a caller can still change it before Save(), as the comparison
    // with the independent reader does with its usage code. The filler of 10 puts the clip at
    // position 10 whatever the depth.
    return b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(10), item})}});
}

// `groups` is captured by value because the lambda outlives this call: it is stored in the static
// table and runs only when its test does.
ShapeCase NestedCase(const char* name, int groups, std::vector<std::string> rows, const char* diagnostic = nullptr) {
    return {name, [groups](ReturnedAafBuilder& b) { NestedComposition(b, groups); }, std::move(rows), diagnostic};
}

// A warp whose input is [filler 12, clip 36 from 48] at rate, over 48 units
// of that rate, after 4800 samples of filler on a 48 kHz track.
ShapeCase WarpCase(const char* name, AafRational rate, bool speedValue) {
    // The division has to come out whole for the expected row to be exact, and it does for the
    // rates used here: 48000/1 gives 1, 30/1 gives 1600, 25/1 gives 1920 and 24000/1001 gives
    // 48000 * 1001 / 24000 = 2002. A rate without a whole number of samples per unit would be cut
    // down here and give a wrong row.
    const int64_t k = int64_t{48000} * rate.denominator / rate.numerator;  // samples per inner unit
    char row[128];
    // Position, length and start are all scaled by k. At 24000/1001 the clip lies at 4800 + 12 *
    // 2002 = 28824, runs 36 * 2002 = 72072 samples and starts 48 * 2002 = 96096 samples into its
    // source.
    std::snprintf(row, sizeof row, "FX|%lld|%lld|%lld|1|-1|-1|Run|run.wav", static_cast<long long>(4800 + 12 * k),
                  static_cast<long long>(36 * k), static_cast<long long>(48 * k));
    return {name,
            [k, speedValue](ReturnedAafBuilder& b) {
                // The source is a minute long, 2880000 samples, so no row here is shortened by the
                // rule that cuts a clip at the end of its source.
                AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
                std::vector<AafObject*> parameters;
                // A stated speed of 1/1 says the input plays unchanged, so 48 inner units against
                // 48 * k samples can only be a difference of units. Without the value the reader
                // has just the two lengths to go by.
                if (speedValue) parameters.push_back(b.Constant(kFixtureParamRate, {1, 1}));
                AafObject* warp = b.Group(kFixtureOpWarp, {b.Sequence({b.Filler(12), b.Clip(master, 36, 48)})}, parameters, 48 * k);
                b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(4800), warp})}});
            },
            {row}};
}

// The table is a function-local static, built on the first call, so it is ready when the suite
// below asks for its size. Building it writes no file: each `build` runs inside its own test.
const std::vector<ShapeCase>& ShapeCases() {
    static const std::vector<ShapeCase> cases = {
        {"master chain with a print reference",
         [](ReturnedAafBuilder& b) {
             // The starts along the chain add up: 10 in the clip, 0 in the outer mob and 100 in
             // the inner one give 110. The clip is expected under the inner mob's name, because
             // that is the one carrying the print reference.
             AafObject* source = b.SourceMob("src.wav", "");
             AafObject* inner = b.MasterMob("Door Slam ~QF0123ABCD.wav", source, 100);
             AafObject* outer = b.MasterMob("Door Slam", inner, 0);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(1000), b.Clip(outer, 2400, 10)})}});
         },
         {"FX|1000|2400|110|1|-1|-1|Door Slam ~QF0123ABCD.wav|src.wav"}},
        {"a print reference with a letter outside the alphabet",
         [](ReturnedAafBuilder& b) {
             AafObject* inner = b.MasterMob("Door Slam ~QF0123ABCI.wav", b.SourceMob("src.wav", ""), 0);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(b.MasterMob("Door Slam", inner), 50)})}});
         },
         {"FX|0|50|0|1|-1|-1|Door Slam|src.wav"}},
        {"nested gain groups",
         [](ReturnedAafBuilder& b) {
             AafObject* clip = b.Clip(b.MasterMob("Hit", b.SourceMob("hit.wav", "")), 300);
             // The amplitude is an unreduced fraction with large terms, 171798690/85899345, and
             // must still come out as exactly 2. The outer group's automation has no points and
             // leaves the level alone, so the product stays 2.
             AafObject* inner = b.Group(kAafOpMonoAudioGain, {clip}, {b.Constant(kAafParamAmplitude, {2 * 85899345, 85899345})}, 300);
             AafObject* outer = b.Group(kAafOpMonoAudioGain, {inner}, {b.Varying(kAafParamAmplitude, {})}, 300);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({outer})}});
         },
         {"FX|0|300|0|2|-1|-1|Hit|hit.wav"}},
        {"channel combiner over clip, filler, clip",
         [](ReturnedAafBuilder& b) {
             AafObject* left = b.MasterMob("Amb", b.SourceMob("amb.L.wav", ""));
             AafObject* right = b.MasterMob("Amb", b.SourceMob("amb.R.wav", ""));
             // The gain group sits inside one combiner input, so the half applies to the right
             // channel only: the rows show 1 for the left and 0.5 for the right.
             AafObject* gained = b.Group(kAafOpMonoAudioGain, {b.Clip(right, 500)}, {b.Constant(kAafParamAmplitude, {1, 2})}, 500);
             // The channel index is the input's place in the combiner, and a filler keeps its
             // place: the left clip is 0, the filler 1 and the right clip 2. Both clips share the
             // group 4294967296, which is 1 << 32, and both start at 10, where the combiner does.
             AafObject* combiner = b.Group(kAafOpAudioChannelCombiner, {b.Clip(left, 500), b.Filler(500), gained}, {}, 500);
             b.Composition("Edit", {{"Amb", {48000, 1}, b.Sequence({b.Filler(10), combiner})}});
         },
         {"Amb|10|500|0|1|0|4294967296|Amb|amb.L.wav", "Amb|10|500|0|0.5|2|4294967296|Amb|amb.R.wav"}},
        {"a transition steps back",
         [](ReturnedAafBuilder& b) {
             AafObject* a = b.MasterMob("A", b.SourceMob("a.wav", ""));
             AafObject* bb = b.MasterMob("B", b.SourceMob("b.wav", ""));
             // A transition overlaps its two neighbours, so the next clip starts earlier by its
             // length: 100 - 20 = 80. The first clip keeps its full 100.
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(a, 100), b.Transition(20), b.Clip(bb, 50)})}});
         },
         {"FX|0|100|0|1|-1|-1|A|a.wav", "FX|80|50|0|1|-1|-1|B|b.wav"}},
        {"the LegacySound data definition and an unnamed track",
         [](ReturnedAafBuilder& b) {
             AafObject* sequence = b.Sequence({b.Clip(b.MasterMob("Old", b.SourceMob("old.wav", "")), 70)});
             // The data definition is replaced on the finished sequence, so the track is found as
             // sound only if the reader accepts the legacy definition beside the usual one.
             AafSetWeakRef(sequence, kPidComponentDataDefinition, AafLookupDataDef(b.file(), kAafDataDefLegacySound));
             // The made-up name counts the track's place among the tracks: the first track has
             // only a filler and gives no row, yet the unnamed one is still "Track 2".
             b.Composition("Edit", {{"Named", {48000, 1}, b.Sequence({b.Filler(5)})}, {"", {48000, 1}, sequence}});
         },
         {"Track 2|0|70|0|1|-1|-1|Old|old.wav"}},
        {"an extension class of source clip",
         [](ReturnedAafBuilder& b) {
             // The class is entered in the file's own dictionary with source clip as its parent.
             // The reader has to follow that parent to see that the object is a clip; matching the
             // class id alone would lose the row.
             AafRegisterClassDef(b.file(), kFixtureClipClass, u"FixtureClip", kAafClassSourceClip, true);
             AafObject* master = b.MasterMob("Ext", b.SourceMob("ext.wav", ""));
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(7), b.Clip(master, 90, 3, kFixtureClipClass)})}});
         },
         {"FX|7|90|3|1|-1|-1|Ext|ext.wav"}},
        {"a video-rate track over masters at 48 kHz",
         [](ReturnedAafBuilder& b) {
             // The master's start of 9600 counts at 48 kHz, which is 0.2 seconds or 5 frames on
             // the 25 fps track. Added to the clip's own 10 frames it gives the 15 in the row;
             // position and length stay in track units.
             AafObject* master = b.MasterMob("Pic", b.SourceMob("pic.wav", ""), 9600, {48000, 1});
             b.Composition("Edit", {{"V", {25, 1}, b.Sequence({b.Filler(50), b.Clip(master, 25, 10)})}});
         },
         {"V|50|25|15|1|-1|-1|Pic|pic.wav"}},
        {"a warp and a pan are not gains; flat automation is",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("W", b.SourceMob("w.wav", ""));
             // Both the warp and the pan carry a constant rational just as a gain group does. Only
             // the operation tells them apart, so taking any constant for an amplitude would show
             // here as gains of 0.8333 and 0.25.
             AafObject* warp = b.Group(kFixtureOpWarp, {b.Clip(master, 10)}, {b.Constant(kFixtureParamRate, {5, 6})}, 10);
             AafObject* pan = b.Group(kFixtureOpPan, {b.Clip(master, 10)}, {b.Constant(kFixtureParamPan, {1, 4})}, 10);
             // The automation's points share one value, so the curve is as good as a constant and
             // is read as a gain of 1.995.
             AafObject* flat = b.Group(kAafOpMonoAudioGain, {b.Clip(master, 10)},
                                       {b.Varying(kAafParamAmplitude, {{1995262, 1000000}, {1995262, 1000000}, {1995262, 1000000}})}, 10);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({warp, pan, flat})}});
         },
         {"FX|0|10|0|1|-1|-1|W|w.wav", "FX|10|10|0|1|-1|-1|W|w.wav", "FX|20|10|0|1.995|-1|-1|W|w.wav"}},
        {"a source descriptor's length in its mob's own edit units",
         [](ReturnedAafBuilder& b) {
             // 250 frames at 25 fps: ten seconds, not 250 samples.
             AafObject* source = b.SourceMob("lvl.wav", "", 250, {48000, 1});
             // Only the slot's rate is changed, while the descriptor still counts at 48 kHz. Taken
             // as samples, 250 would end before the clip's start at 4800 and the clip would be
             // cut; at 25 fps the source is 480000 samples long and the clip fits.
             AafSetRational(AafGetSlots(source)[0], kPidTimelineMobSlotEditRate, {25, 1});
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(b.MasterMob("Lvl", source), 2400, 4800)})}});
         },
         {"FX|0|2400|4800|1|-1|-1|Lvl|lvl.wav"}},
        {"a gain inside a sub-clip's composition",
         [](ReturnedAafBuilder& b) {
             AafObject* source = b.SourceMob("sub.wav", "");
             AafObject* sub = b.MasterMob("Sub", source, 0);
             AafObject* gained = b.Group(kAafOpMonoAudioGain, {b.Clip(source, 100, 30)},
                                         {b.Constant(kAafParamAmplitude, {1, 2})}, 100);
             // The master's slot gets a new segment, so the clip is resolved through the sequence
             // and the gain group inside it, and its start of 30 is found there. The half belongs
             // to the sub-clip's mob and not to the track, and the row keeps a gain of 1.
             AafSetStrongRef(AafGetSlots(sub)[0], kPidMobSlotSegment, b.Sequence({gained}));
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(sub, 100)})}});
         },
         {"FX|0|100|30|1|-1|-1|Sub|sub.wav"}},
        // A warp's input on a timeline of its own: a sequence at a film or
        // video rate inside a 48 kHz track, or a speed change at the track's
        // rate. Its clips fill the warp's extent on the track; their start
        // times count at the input's rate.
        WarpCase("a warp at the track's own rate", {48000, 1}, true),
        WarpCase("a 30 fps sequence inside a 48 kHz warp", {30, 1}, true),
        WarpCase("a 25 fps sequence inside a 48 kHz warp without a speed value", {25, 1}, false),
        WarpCase("a 24000/1001 sequence inside a 48 kHz warp", {24000, 1001}, true),
        {"a speed change at the track's rate: 121 source samples play in 100",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             // The warp takes 100 samples on the track whatever its input holds, so the next clip
             // lies at 50 + 100 = 150, not at 50 + 121. The start of 300 is not scaled by the
             // speed, since the input counts at the track's rate.
             AafObject* warp = b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(master, 121, 300)})},
                                       {b.Constant(kFixtureParamRate, {121, 100})}, 100);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(50), warp, b.Clip(master, 20)})}});
         },
         {"FX|50|100|300|1|-1|-1|Run|run.wav", "FX|150|20|0|1|-1|-1|Run|run.wav"}},
        {"double speed over a 30 fps sequence",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             // The speed has to be divided out before the lengths tell the rate: 60 units at
             // double speed last as long as 30 units played normally, over one second, hence 30
             // fps. The start of 30 frames is then 30 * 1600 = 48000 samples; without the division
             // it would be taken at 60 fps and come out as 24000.
             AafObject* warp = b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(master, 60, 30)})},
                                       {b.Constant(kFixtureParamRate, {2, 1})}, 48000);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({warp})}});
         },
         {"FX|0|48000|48000|1|-1|-1|Run|run.wav"}},
        // Each group counts one level: up to 100 between the slot and its
        // clip are read, as independent readers read them (deeper: below).
        NestedCase("32 nested gain groups", 32, {"FX|10|300|0|0.0625|-1|-1|Hit|hit.wav"}),
        NestedCase("64 nested gain groups", 64, {"FX|10|300|0|0.003906|-1|-1|Hit|hit.wav"}),
        NestedCase("80 nested gain groups", 80, {"FX|10|300|0|0.0009766|-1|-1|Hit|hit.wav"}),
        NestedCase("100 nested gain groups", 100, {"FX|10|300|0|0.0001221|-1|-1|Hit|hit.wav"}),
        {"a speed change no parameter states: 121 source samples play in 100 from 5428",
         [](ReturnedAafBuilder& b) {
             // An operation the file does not mark as a time warp and with no
             // speed value: its clip's start still counts at the track rate.
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             // The lengths 121 and 100 must not be read as a different rate: scaling the start by
             // 100/121 would give about 4486 instead of 5428. The pan operation stands in for one
             // that says nothing of time.
             AafObject* change = b.Group(kFixtureOpPan, {b.Sequence({b.Clip(master, 121, 5428)})}, {}, 100);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(50), change})}});
         },
         {"FX|50|100|5428|1|-1|-1|Run|run.wav"}},
        {"a speed change stated at 121/100 over a clip from 5428",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             // The same numbers with the speed stated, and with the clip directly under the warp
             // instead of in a sequence: both ways must leave the start at 5428.
             AafObject* warp = b.Group(kFixtureOpWarp, {b.Clip(master, 121, 5428)},
                                       {b.Constant(kFixtureParamRate, {121, 100})}, 100);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({warp})}});
         },
         {"FX|0|100|5428|1|-1|-1|Run|run.wav"}},
        {"a warp whose inner sequence states its rate: 33 frames at 30 fps play in a second",
         [](ReturnedAafBuilder& b) {
             // The lengths alone say 33 units a second, no known rate: the
             // sequence's own "EditRate" says frames, so the clip's start
             // of 15 frames is 24000 samples into its source.
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             AafObject* inner = b.Sequence({b.Clip(master, 33, 15)});
             // The property is registered in the file's dictionary first, and the id that comes
             // back is the one the value has to be stored under. The reader can know it by its
             // name and class, not by a fixed id.
             const uint16_t pid = AafRegisterOptionalProperty(b.file(), kAafClassSequence, kFixturePropEditRate,
                                                              u"EditRate", kAafTypeRational);
             AafSetRational(inner, pid, {30, 1});
             AafObject* warp = b.Group(kFixtureOpWarp, {inner}, {}, 48000);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(100), warp})}});
         },
         {"FX|100|48000|24000|1|-1|-1|Run|run.wav"}},
        // The inner rate as tagged values of the warped clip, or of the
        // group around a sequence: 6514 units at 57.6 kHz are 5428 samples,
        // whatever the speed value makes of the lengths.
        {"a warped clip that states its inner rate in tagged values",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             AafObject* clip = b.Clip(master, 121, 6514);
             b.Tag(clip, {{u"_MIXMATCH_RATE_NUM", 57600}, {u"_MIXMATCH_RATE_DENOM", 1}});
             // Speed and lengths alone give 121 / 1.21 = 100 units in 100 samples, the track's own
             // rate, which would leave the start at 6514. The tagged rate has to win: 6514 * 48000
             // / 57600 = 5428.33, rounded to 5428.
             AafObject* warp = b.Group(kFixtureOpWarp, {clip}, {b.Constant(kFixtureParamRate, {121, 100})}, 100);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(50), warp})}});
         },
         {"FX|50|100|5428|1|-1|-1|Run|run.wav"}},
        {"a warp that states its sequence's rate in tagged values: 33 frames at 30 fps play in a second",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             AafObject* warp = b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(master, 33, 15)})}, {}, 48000);
             // The tagged rate is written unreduced, 30000/1000, and must count as 30: the start
             // of 15 frames becomes 15 * 1600 = 24000 samples. Here the tags hang on the group,
             // not on the clip.
             b.Tag(warp, {{u"_MIXMATCH_RATE_NUM", 30000}, {u"_MIXMATCH_RATE_DENOM", 1000}});
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(100), warp})}});
         },
         {"FX|100|48000|24000|1|-1|-1|Run|run.wav"}},
        {"a sub-clip whose composition runs at 30 fps",
         [](ReturnedAafBuilder& b) {
             AafObject* master = b.MasterMob("Run", b.SourceMob("run.wav", "", 48000 * 60));
             // 36000 samples in: 22.5 frames, 7.5 frames into the clip that
             // starts at frame 15 and plays its source from frame 6.
             AafObject* sub = b.Composition("Sub", {{"", {30, 1}, b.Sequence({b.Filler(15), b.Clip(master, 90, 6)})}});
             // The half frame has to survive the change of rate: 6 + 7.5 = 13.5 frames into the
             // source, times 1600, is 21600 samples. Rounding to whole frames on the way would
             // land 800 samples off. The row takes its clip name from the composition used as a
             // sub-clip.
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(sub, 9600, 36000)})}});
         },
         {"FX|0|9600|21600|1|-1|-1|Sub|run.wav"}},
    };
    return cases;
}

// The parameter is an index into ShapeCases(), so test names carry a number; the assertions add
// shape.name to say which shape failed.
class ShapeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ShapeTest, ReadsToTheExpectedTable) {
    const ShapeCase& shape = ShapeCases()[GetParam()];
    ScopedTempDir dir("qf-aafread");
    const std::string path = dir / "returned.aaf";
    ReturnedAafBuilder builder(path);
    shape.build(builder);
    // Save() gives an empty string on success and otherwise the reason, which this comparison
    // prints. The import below opens the written file by its path, so it has to come after.
    ASSERT_EQ(builder.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(path, dir / "media", session)) << shape.name;
    // The whole table is compared at once, so a missing, extra or reordered clip fails as surely
    // as a wrong field.
    EXPECT_EQ(Rows(session), shape.rows) << shape.name;
    if (shape.diagnostic) {
        EXPECT_TRUE(HasLine(session, shape.diagnostic)) << shape.name;
    }
    // The table's main compositions are named "Edit". The last case also holds a composition
    // "Sub", which "Edit" refers to, so this checks that the reader does not take the sub-clip for
    // the session.
    EXPECT_EQ(session.sessionName, "Edit");
    EXPECT_EQ(session.sourcePath, path);
}

// The range stops before its end value, so the indices run from 0 to size() - 1, and a case added
// to the table becomes a test with no change here.
INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest, ::testing::Range<size_t>(0, ShapeCases().size()));

// A clip under more nested groups than are read is told, by name while the
// file was decoded that deep and without one past that, with the reason;
// it never refuses the file: the clips beside it on its track and on the
// next track are read.
TEST(AafSessionReader, AClipNestedTooDeepIsToldAndTheRestIsRead) {
    // 101 is one past the deepest nesting the shape table reads, while 118 and 130 lie on either
    // side of the depth to which the file is decoded. Beyond that the clip object itself is not
    // there to give its name, so an empty name is expected.
    const struct {
        int groups;
        const char* name;    // "" when the file is not decoded that deep
        const char* reason;
    } cases[] = {{101, "Deep", "under more than 100 nested groups"},
                 {118, "Deep", "under more than 100 nested groups"},
                 {130, "", "deeper than the 128 levels"},
                 {190, "", "deeper than the 128 levels"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups);
        ScopedTempDir dir("qf-aafread");
        const std::string path = dir / "returned.aaf";
        ReturnedAafBuilder b(path);
        AafObject* item = b.Clip(b.MasterMob("Deep", b.SourceMob("deep.wav", "")), 300);
        // The amplitudes are 1/1 so that nothing but the depth sets these files apart from ones
        // that can be read.
        for (int i = 0; i < c.groups; ++i)
            item = b.Group(kAafOpMonoAudioGain, {item}, {b.Constant(kAafParamAmplitude, {1, 1})}, 300);
        AafObject* near = b.MasterMob("Near", b.SourceMob("near.wav", ""));
        // The unread item still takes up its 300 samples: the clip after it must lie at 10 + 300 =
        // 310, not slide back to 10.
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(10), item, b.Clip(near, 50)})},
                               {"FX 2", {48000, 1}, b.Sequence({b.Clip(near, 70)})}});
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(path, dir / "media", session));
        EXPECT_EQ(Rows(session), (std::vector<std::string>{"FX|310|50|0|1|-1|-1|Near|near.wav",
                                                            "FX 2|0|70|0|1|-1|-1|Near|near.wav"}));
        // The size is asserted before the entry is indexed, so a reader that reports nothing fails
        // here instead of reading past the end of the vector.
        ASSERT_EQ(session.unreadClips.size(), 1u);
        EXPECT_EQ(session.unreadClips[0].trackName, "FX");
        EXPECT_EQ(session.unreadClips[0].clipName, c.name);
        EXPECT_NE(session.unreadClips[0].reason.find(c.reason), std::string::npos) << session.unreadClips[0].reason;
        // The track's summary line names the limit of 100 in all four cases, also where the clip's
        // own reason is the 128 levels.
        EXPECT_TRUE(HasLine(session, "track \"FX\": 1 clip(s) under more than 100 nested groups or sequences not read"));
    }
}

// Both readers read a clip under 64, 80 and 100 nested groups at its place.
TEST(AafSessionReader, NestedGroupsAreReadAsDeepAsTheIndependentReaderReadsThem) {
    // The comparison needs a script from the shared data; where that is missing the test is
    // skipped with the reason rather than failed.
    if (auto why = SharedDataMissing("tools/aaf-check/check.py")) GTEST_SKIP() << *why;
    for (const int groups : {64, 80, 100}) {
        SCOPED_TRACE(groups);
        ScopedTempDir dir("qf-aafread");
        const std::string path = dir / "returned.aaf";
        ReturnedAafBuilder b(path);
        // NestedComposition leaves the usage code unset, so the composition is marked as top-level
        // here, before Save() writes it out.
        AafSetAuid(NestedComposition(b, groups), kPidMobUsageCode, kAafUsageTopLevel);
        ASSERT_EQ(b.Save(), "");
        std::string report;
        std::vector<AafCheckClip> rows;
        // The checker's clips arrive in `rows` and its own words in `report`, which is streamed
        // into the assertions so that a failed run shows what it said.
        ASSERT_EQ(RunAafCheck(path, report, rows), 0) << report;
        ASSERT_EQ(rows.size(), 1u) << report;
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(path, dir / "media", session));
        ASSERT_EQ(session.clips.size(), 1u);
        EXPECT_TRUE(session.unreadClips.empty());
        // Place, length and start are compared with the other reader; the gain is not, since the
        // shape table already fixes it for 64, 80 and 100 groups.
        EXPECT_EQ(session.clips[0].position, rows[0].position);
        EXPECT_EQ(session.clips[0].length, rows[0].length);
        EXPECT_EQ(session.clips[0].sourceOffset, rows[0].start);
    }
}

// An edit rate is read as the file writes it, a rounded NTSC form (2997/25
// for 119.88, 2997/100) included: the file's positions count in it, as
// independent readers take them.
TEST(AafSessionReader, EditRatesAreReadAsWritten) {
    // Rounded and exact forms of a rate are kept apart on purpose: at 432000 labels, 2997/25 gives
    // 3603.6036 seconds and 120000/1001 gives 3603.6, about 173 samples apart at 48 kHz. Snapping
    // one to the other would move the clips that far.
    const struct {
        AafRational written;
        double rate;
    } cases[] = {{{2997, 25}, 119.88},
                 {{2997, 100}, 29.97},
                 {{120000, 1001}, 120000.0 / 1001.0},
                 {{120, 1}, 120.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written.numerator << "/" << c.written.denominator);
        ScopedTempDir dir("qf-aafread");
        const std::string path = dir / "returned.aaf";
        ReturnedAafBuilder b(path);
        AafObject* master = b.MasterMob("Pic", b.SourceMob("pic.wav", ""), 0, {48000, 1});
        // 432000 labels an hour or so in, whichever rate counts them.
        b.Composition("Edit", {{"V", c.written, b.Sequence({b.Filler(432000), b.Clip(master, 10)})}});
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(path, dir / "media", session));
        ASSERT_EQ(session.clips.size(), 1u);
        // Equality without a tolerance holds because one rounded division of 2997 by 25 gives the
        // same double as the literal 119.88. A reader that replaced the rate by a near one fails
        // here.
        EXPECT_EQ(session.clips[0].editRate, c.rate);
        EXPECT_EQ(session.clips[0].position, 432000);
        EXPECT_NEAR(static_cast<double>(session.clips[0].position) / session.clips[0].editRate, 432000 / c.rate, 1e-9);
    }
}

TEST(AafSessionReader, NamesTracksItMadeUpAndSkipsNonGainOperationsByName) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    AafObject* master = b.MasterMob("W", b.SourceMob("w.wav", ""));
    AafObject* warp = b.Group(kFixtureOpWarp, {b.Clip(master, 10)}, {b.Constant(kFixtureParamRate, {5, 6})}, 10);
    // A second warp with the same operation on the same track, there to show that the diagnostic
    // is given once and not for each group.
    AafObject* warp2 = b.Group(kFixtureOpWarp, {b.Clip(master, 10)}, {b.Constant(kFixtureParamRate, {5, 6})}, 10);
    b.Composition("Edit", {{"Named", {48000, 1}, b.Sequence({warp, warp2})}, {"", {48000, 1}, b.Sequence({b.Filler(1)})}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    // The unnamed track holds only a filler, yet it is listed. Made-up names are also kept in a
    // set of their own, so later code can tell them from names the file gave.
    EXPECT_EQ(session.trackNames, (std::vector<std::string>{"Named", "Track 2"}));
    EXPECT_EQ(session.generatedTrackNames, (std::set<std::string>{"Track 2"}));
    int warpLines = 0;
    // The comparison binds tighter than +=, so each line adds 0 or 1 and the sum is the number of
    // lines that mention the operation.
    for (const std::string& line : session.diagnostics) warpLines += line.find("\"Audio Warp\" around a clip is not a gain") != std::string::npos;
    EXPECT_EQ(warpLines, 1);
}

TEST(AafSessionReader, TwoTracksWithCombinersGetDistinctGroups) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    AafObject* master = b.MasterMob("M", b.SourceMob("m.wav", ""));
    // Each call builds a combiner of its own over the shared master, so the two tracks differ in
    // nothing but their name and place.
    auto track = [&](const char* name) {
        return ReturnedAafTrack{name, {48000, 1}, b.Sequence({b.Group(kAafOpAudioChannelCombiner, {b.Clip(master, 10)}, {}, 10)})};
    };
    b.Composition("Edit", {track("One"), track("Two")});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 2u);
    // The group ids step by 1 << 32 from one track to the next, so clips of combiners on different
    // tracks cannot be taken for one group. The braces make the shifted value 64 bits wide;
    // shifting a plain int by 32 is undefined.
    EXPECT_EQ(session.clips[0].channelGroup, int64_t{1} << 32);
    EXPECT_EQ(session.clips[1].channelGroup, int64_t{2} << 32);
}

// Start timecodes, and every clip moved by the start (positions from zero).
TEST(AafSessionReader, StartTimecodesAreCountedAsTheWorkstationCountsThem) {
    // The expected seconds are the start frame divided by the slot's rate: 107892 * 1001 / 30000 =
    // 3599.9964 and 107892 / 30 = 3596.4. The first case has its slot at 48 kHz, where the
    // timecode's own 24 frames a second count instead: 86400 / 24 = 3600.
    struct Case {
        ReturnedAafTimecode timecode;
        double seconds;
    } cases[] = {
        {{86400, 24, false, {48000, 1}}, 3600.0},
        {{107892, 30, true, {30000, 1001}}, 3599.9964},
        {{108000, 30, false, {30000, 1001}}, 3603.6},
        {{90000, 25, false, {25, 1}}, 3600.0},
        // A drop-frame flag on a slot at the whole rate only labels the frames.
        {{107892, 30, true, {30, 1}}, 3596.4},
        {{215784, 60, true, {60, 1}}, 3596.4},
        {{431568, 120, true, {120, 1}}, 3596.4},
        {{0, 25, false, {25, 1}}, 0.0},
    };
    for (const Case& c : cases) {
        ScopedTempDir dir("qf-aafread");
        ReturnedAafBuilder b(dir / "r.aaf");
        AafObject* master = b.MasterMob("M", b.SourceMob("m.wav", ""));
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(480), b.Clip(master, 10)})}}, &c.timecode);
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
        EXPECT_NEAR(session.startSeconds, c.seconds, 1e-6) << c.timecode.startFrame;
        ASSERT_EQ(session.clips.size(), 1u);
        // The start is rounded to a sample once and the filler added after that. For 3599.9964
        // seconds this is 172799827.2, so 172799827 + 480.
        EXPECT_EQ(session.clips[0].position, 480 + std::llround(c.seconds * 48000)) << c.timecode.startFrame;
    }
}

TEST(AafSessionReader, ADeliveryAtOneHourReadsBackAbsolute) {
    ScopedTempDir dir("qf-aafread");
    AafFixtureSpec spec;
    spec.tracks = 2;
    spec.clipsPerTrack = 3;
    // This file comes from the delivery fixture writer and not from ReturnedAafBuilder, so the
    // reader is checked here against the shape of our own deliveries.
    ASSERT_EQ(WriteAafFixture(dir / "delivery.aaf", spec), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "delivery.aaf", dir / "media", session));
    EXPECT_DOUBLE_EQ(session.startSeconds, 3600.0);
    // The delivery's timeline places clip k at the lead filler plus k clips
    // less k cross-fades; the combiner item of track 2 follows the last.
    std::vector<int64_t> expected;
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 3; ++k) expected.push_back(kFixtureLeadFiller + k * (kFixtureClipLength - kFixtureFadeLength));
        // Three clips overlap in two cross-fades, so they end at three lengths less two fades. No
        // cross-fade leads into the combiner, which is why its place is not the loop's formula
        // with k = 3.
        if (t == 1) expected.push_back(kFixtureLeadFiller + 3 * kFixtureClipLength - 2 * kFixtureFadeLength);
    }
    std::vector<int64_t> positions;
    // Positions come back with the session start in them, so the hour of 3600 * 48000 samples is
    // taken off before comparing with places on the timeline.
    for (const ReturnedClip& clip : session.clips) positions.push_back(clip.position - 3600 * 48000);
    EXPECT_EQ(positions, expected);
}

TEST(AafSessionReader, ChoosesTheCompositionAndSaysWhich) {
    // The top-level mark is tried first, then whether another mob refers to the composition. In
    // the last case neither decides, as both are unreferenced, and the one with the lower mob id
    // is expected.
    struct Case {
        bool topLevelOnSecond;
        bool firstReferenced;
        const char* expected;
        const char* why;
    } cases[] = {
        {true, false, "Second", "the top-level one"},
        {false, true, "Second", "the one no other mob uses"},
        {false, false, "First", "the one no other mob uses"},
    };
    for (const Case& c : cases) {
        ScopedTempDir dir("qf-aafread");
        ReturnedAafBuilder b(dir / "r.aaf");
        AafObject* master = b.MasterMob("M", b.SourceMob("m.wav", ""));
        AafObject* first = b.Composition("First", {{"A", {48000, 1}, b.Sequence({b.Clip(master, 10)})}});
        std::vector<AafObject*> seq = {b.Clip(master, 20)};
        // The reference to First is added last, so seq.back() is that clip when the ids are put in
        // order below.
        if (c.firstReferenced) seq.push_back(b.Clip(first, 5));
        AafObject* second = b.Composition("Second", {{"B", {48000, 1}, b.Sequence(seq)}});
        if (c.topLevelOnSecond) AafSetAuid(second, kPidMobUsageCode, kAafUsageTopLevel);
        // Ids are random: order them so "First" is first by mob id.
        AafMobId a = AafGetMobID(first), bId = AafGetMobID(second);
        // Swapping the ids also changes what a reference by id means: the clip in Second still
        // holds First's old id, which is now Second's own. It has to be set to bId, or Second
        // would refer to itself and First would look unused.
        if (bId < a) {
            AafSetMobIdValue(first, kPidMobMobID, bId);
            AafSetMobIdValue(second, kPidMobMobID, a);
            if (c.firstReferenced) AafSetMobIdValue(seq.back(), kPidSourceReferenceSourceID, bId);
        }
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
        EXPECT_EQ(session.sessionName, c.expected) << c.why;
        EXPECT_TRUE(HasLine(session, c.why)) << c.why;
    }
}

TEST(AafSessionReader, MobChainsEndAtEightHops) {
    // The source mob counts as a hop too: seven masters and the source make 8 and are followed to
    // the end, while eight masters make 9 and are given up before the source name is reached. The
    // clip itself is kept either way.
    for (int masters : {7, 8}) {
        ScopedTempDir dir("qf-aafread");
        ReturnedAafBuilder b(dir / "r.aaf");
        AafObject* mob = b.SourceMob("deep.wav", "");
        for (int i = 0; i < masters; ++i) mob = b.MasterMob("Level " + std::to_string(i), mob);
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(mob, 10)})}});
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
        ASSERT_EQ(session.clips.size(), 1u);
        EXPECT_EQ(session.clips[0].sourceName.empty(), masters == 8) << masters;
        EXPECT_EQ(HasLine(session, "mob chain deeper than 8 hops - gave up"), masters == 8) << masters;
    }
}

TEST(AafSessionReader, AMobCycleEndsAtEightHops) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    AafObject* first = b.MasterMob("First", b.SourceMob("never.wav", ""));
    AafObject* second = b.MasterMob("Second", first);
    // First now points back at Second.
    AafSetMobIdValue(AafGetSegment(AafLookupSlot(first, 1)), kPidSourceReferenceSourceID, AafGetMobID(second));
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(second, 10)})}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 1u);
    // The hop limit is what ends the walk. The clip stays in the session with its place and length
    // but without media, and the diagnostic says why.
    EXPECT_EQ(session.clips[0].mediaPath, "");
    EXPECT_TRUE(HasLine(session, "mob chain deeper than 8 hops - gave up"));
}

TEST(AafSessionReader, AClipPastItsSourceIsCutAtTheFileEnd) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    AafObject* master = b.MasterMob("Short", b.SourceMob("short.wav", "", 1000));
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(master, 900, 400)})}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 1u);
    // The source holds 1000 samples and the clip starts at 400, so 600 of its 900 remain. The clip
    // is shortened and reported, not dropped.
    EXPECT_EQ(session.clips[0].length, 600);
    EXPECT_TRUE(HasLine(session, "runs past the end of its source"));
}

TEST(AafSessionReader, FourKilobyteSectorsReadTheSame) {
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    ScopedTempDir dir("qf-aafread");
    WriteReturnedAafSeeds(dir.str());
    std::string report;
    // The tool writes the same content again in a container with 4096-byte sectors, so a
    // difference between the two reads can come only from how the container is walked.
    ASSERT_EQ(RunTestTool("cfb_rewrite_4k.py", {dir / "returned.aaf", dir / "returned4k.aaf"}, report), 0) << report;
    AafImportSession small, large;
    ASSERT_TRUE(ImportAafSession(dir / "returned.aaf", dir / "m1", small));
    ASSERT_TRUE(ImportAafSession(dir / "returned4k.aaf", dir / "m2", large));
    // Two empty tables would compare equal, so the first read must have found clips for the
    // comparisons below to mean something.
    EXPECT_FALSE(small.clips.empty());
    EXPECT_EQ(Rows(small), Rows(large));
    EXPECT_EQ(small.trackNames, large.trackNames);
}

TEST(AafSessionReader, DamagedFilesGiveAMessageNeverACrash) {
    ScopedTempDir dir("qf-aafread");
    WriteReturnedAafSeeds(dir.str());
    std::ifstream in(dir / "returned.aaf", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Makes sure the file is large enough for the cuts at 100 and 512 bytes to remove something
    // and for the flips, which begin at byte 512, to hit real content.
    ASSERT_GT(bytes.size(), 4096u);
    AafImportSession missing;
    EXPECT_FALSE(ImportAafSession(dir / "none.aaf", dir / "media", missing));
    // at(0) throws when there is no diagnostic, so a silent failure is reported as a failed test
    // instead of reading an empty vector.
    EXPECT_EQ(missing.diagnostics.at(0), "could not open AAF: " + (dir / "none.aaf"));
    // A FIFO named as the returned file is refused at once, not waited on,
    // and a link to an endless device is not read: each says why.
    ASSERT_EQ(::mkfifo((dir / "fifo.aaf").c_str(), 0600), 0);
    // /dev/zero never reports an end, so a reader that loads a file until its end would go on
    // until memory runs out.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.aaf");
    for (const char* odd : {"fifo.aaf", "zero.aaf"}) {
        AafImportSession session;
        EXPECT_FALSE(ImportAafSession(dir / odd, dir / "media", session)) << odd;
        EXPECT_FALSE(session.diagnostics.empty()) << odd;
    }
    // Truncations and scattered byte flips: each read ends, true or false.
    for (size_t cut : {size_t{0}, size_t{100}, size_t{512}, bytes.size() / 2, bytes.size() - 1}) {
        // The temporary stream is closed at the end of the statement, so the shortened file is
        // fully written before the import opens it. The stream truncates on opening, so nothing is
        // left of the previous, perhaps longer, cut.
        std::ofstream(dir / "cut.aaf", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
        AafImportSession session;
        if (!ImportAafSession(dir / "cut.aaf", dir / "media", session)) {
            EXPECT_FALSE(session.diagnostics.empty()) << cut;
        }
    }
    for (size_t step : {size_t{97}, size_t{331}, size_t{1021}}) {
        std::vector<char> copy = bytes;
        // The flips begin after the first 512 bytes: the header stays valid, and the damage
        // reaches the structures behind it instead of being refused at once. XOR with a value
        // other than zero changes each byte it meets.
        for (size_t i = 512; i < copy.size(); i += step) copy[i] = static_cast<char>(copy[i] ^ 0x5A);
        std::ofstream(dir / "flip.aaf", std::ios::binary).write(copy.data(), static_cast<std::streamsize>(copy.size()));
        AafImportSession session;
        // The result is not looked at, as damaged content may or may not still be readable. The
        // test passes when the call returns.
        ImportAafSession(dir / "flip.aaf", dir / "media", session);
    }
}

// A hostile file may put any object into the mob set under a mob's id: a
// clip referencing it resolves to nothing instead of walking a non-mob.
TEST(AafSessionReader, ANonMobInTheMobSetIsNoMob) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    // A filler is given a mob id and put into the mob set, so a lookup by id finds it. The reader
    // has to check what kind of object it found before treating it as a mob.
    AafObject* impostor = b.Filler(5);
    AafMobId id;
    ASSERT_TRUE(NewAafMobId(id));
    AafSetMobIdValue(impostor, kPidMobMobID, id);
    AafAddMob(b.file(), impostor);
    AafObject* clip = b.Clip(b.MasterMob("M", b.SourceMob("m.wav", "")), 10);
    // The clip is built on a proper master and then pointed at the filler's id. The clip is still
    // read, and the diagnostic is the one for an id that is not in the file.
    AafSetMobIdValue(clip, kPidSourceReferenceSourceID, id);
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({clip})}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 1u);
    EXPECT_TRUE(HasLine(session, "a clip references a mob outside this file - essence unresolved"));
}

// The defaults are what a reader leaves when the file says nothing: a gain of 1, 48 kHz, and -1
// for channel and group, which the tables above show for clips outside a combiner.
TEST(ReturnedSession, DefaultsAndMoves) {
    const ReturnedClip clip;
    EXPECT_EQ(clip.editRate, 48000.0);
    EXPECT_EQ(clip.gain, 1.0);
    EXPECT_EQ(clip.channelIndex, -1);
    EXPECT_EQ(clip.channelGroup, -1);
    EXPECT_FALSE(clip.embedded);
    // The global is set to a fresh session first, so whatever an earlier test left in it cannot
    // count here.
    gAafImportSession = AafImportSession{};
    gAafImportSession.sessionName = "Returned";
    gAafImportSession.trackNames = {"A"};
    gAafImportSession.generatedTrackNames = {"Track 1"};
    gAafImportSession.clips.resize(3);
    gAafImportSession.diagnostics = {"x"};
    gAafImportSession.startSeconds = 3600.0;
    const AafImportSession taken = std::move(gAafImportSession);
    EXPECT_EQ(taken.clips.size(), 3u);
    EXPECT_EQ(taken.startSeconds, 3600.0);
    // Taking the session by a move must leave the lists and the name of the global empty, or the
    // next one to look would find the same session again.
    EXPECT_TRUE(gAafImportSession.trackNames.empty() && gAafImportSession.clips.empty() &&
                gAafImportSession.diagnostics.empty() && gAafImportSession.generatedTrackNames.empty() &&
                gAafImportSession.sessionName.empty());
}

} // namespace

// Transitions beside fillers are fades, between clips cross-fades; every
// field lands in the comparison rows, and the same edit read from an AAF
// and from a session text gives the same positions to the sample.
TEST(AafSessionReader, FadesAndComparisonRows) {
    ScopedTempDir dir("qf-aafread");
    ReturnedAafBuilder b(dir / "r.aaf");
    AafObject* a = b.MasterMob("A", b.SourceMob("a.wav", ""));
    AafObject* c = b.MasterMob("B", b.SourceMob("b.wav", ""));
    ReturnedAafTimecode timecode{90000, 25, false, {25, 1}};
    // The transition of 5 steps back over the filler, so A lies at 48965 - 5 = 48960 samples after
    // the start of one hour: 172800000 + 48960 = 172848960, as in the row below. B then starts at
    // 48960 + 960 - 20 = 49900.
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(48965), b.Transition(5), b.Clip(a, 960, 7), b.Transition(20),
                                                          b.Clip(c, 50), b.Transition(8), b.Filler(8)})}},
                  &timecode);
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 2u);
    // The transition of 20 between the clips counts for both, as A's fade-out and B's fade-in.
    // Those of 5 and 8 have a filler on one side and belong to one clip each.
    EXPECT_EQ(session.clips[0].fadeIn, 5);
    EXPECT_EQ(session.clips[0].fadeOut, 20);
    EXPECT_EQ(session.clips[1].fadeIn, 20);
    EXPECT_EQ(session.clips[1].fadeOut, 8);
    const std::vector<std::string> rows = ReturnedClipRows(session);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "Edit\t3600.000000000\t48000.000000\t48000.000000\t0\tFX\tA\t172848960\t172848960\t960\t960\t7\t7\t"
                       "1.000000\t5\t20\t-1\t-1\ta.wav\t\t0");
    const std::string header = ReturnedClipHeader();
    // Header and row are put together separately, so counting their tabs catches a column added to
    // one and not the other.
    EXPECT_EQ(std::count(header.begin(), header.end(), '\t'), std::count(rows[0].begin(), rows[0].end(), '\t'));

    // The same clip A as a session text, in timecode and in samples.
    for (const char* start : {"01:00:01:00.50", "48960"}) {
        // The first character tells the two forms apart, "0" for timecode, so that end and
        // duration are written in the same unit as the start. 01:00:01:01.00 and 49920 are the
        // same instant.
        const std::string text = std::string("SESSION NAME:\tEdit\nSAMPLE RATE:\t48000\nSESSION START TIMECODE:\t01:00:00:00\n"
                                             "TIMECODE FORMAT:\t25 Frame\nT R A C K  L I S T I N G\nTRACK NAME:\tFX\n"
                                             "CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\n1\t1\tA\t") +
                                 start + "\t" + (start[0] == '0' ? "01:00:01:01.00" : "49920") + "\t" +
                                 (start[0] == '0' ? "00:00:00:00.50" : "960") + "\n";
        const std::string path = dir / "s.txt";
        std::ofstream(path) << text;
        AafImportSession fromText;
        ASSERT_TRUE(ReadProToolsSessionText(path, fromText)) << start;
        ASSERT_EQ(fromText.clips.size(), 1u) << start;
        EXPECT_EQ(fromText.clips[0].position, session.clips[0].position) << start;
        EXPECT_EQ(fromText.clips[0].length, session.clips[0].length) << start;
    }
}

// One edit exported four ways at every timecode rate a session runs at: as
// an AAF (its timecode slot as the workstation writes it) and as session
// text in timecode, in samples and in min:sec. A clip a whole number of
// frames after the start lands on the same sample in all four.
TEST(AafSessionReader, OneEditExportedFourWaysLandsOnOneSample) {
    // At the whole rates five seconds of labels are 240000 samples. At the 1001 rates they last
    // 1001/1000 as long: 120 frames of 2002 samples, or 150 of 1601.6, both 240240 samples or
    // 5.005 seconds. In the last case the AAF starts at 108000 / 30 = 3600 seconds, so the
    // drop-frame label 01:00:00;00 in the text must come out there as well.
    struct Case {
        const char* format;        // TIMECODE FORMAT:
        ReturnedAafTimecode timecode;
        const char* startLabel;    // SESSION START TIMECODE:
        const char* clipLabel;     // the clip's start as timecode
        int64_t afterStart;        // samples from the start to the clip
        const char* minSec;        // the same as min:sec
    } cases[] = {
        {"24 Frame", {86400, 24, false, {24, 1}}, "01:00:00:00", "01:00:05:00", 240000, "0:05.000"},
        {"25 Frame", {90000, 25, false, {25, 1}}, "01:00:00:00", "01:00:05:00", 240000, "0:05.000"},
        {"30 Frame", {108000, 30, false, {30, 1}}, "01:00:00:00", "01:00:05:00", 240000, "0:05.000"},
        {"23.976 Frame", {86400, 24, false, {24000, 1001}}, "01:00:00:00", "01:00:05:00", 240240, "0:05.005"},
        {"29.97 Frame", {108000, 30, false, {30000, 1001}}, "01:00:00:00", "01:00:05:00", 240240, "0:05.005"},
        {"29.97 Drop Frame", {107892, 30, true, {30000, 1001}}, "01:00:00;00", "01:00:05;00", 240240, "0:05.005"},
        {"30 Drop Frame", {108000, 30, true, {30, 1}}, "01:00:00;00", "01:00:05;00", 240000, "0:05.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        ScopedTempDir dir("qf-aafread");
        ReturnedAafBuilder b(dir / "r.aaf");
        AafObject* hit = b.MasterMob("Hit", b.SourceMob("hit.wav", ""));
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(c.afterStart), b.Clip(hit, 4800)})}}, &c.timecode);
        ASSERT_EQ(b.Save(), "");
        AafImportSession fromAaf;
        ASSERT_TRUE(ImportAafSession(dir / "r.aaf", dir / "media", fromAaf));
        ASSERT_EQ(fromAaf.clips.size(), 1u);
        // Samples and min:sec count from the session start, so they hold only the distance to the
        // clip, while the timecode label includes the start.
        const std::string samples = std::to_string(c.afterStart);
        const std::string end = std::to_string(c.afterStart + 4800);
        // Only the samples form fills in an end time; the other two leave it empty and must still
        // give a clip. The timecode length of 2.50 frames is 4800 samples only at 25 fps, and
        // lengths are not compared below.
        for (const auto& [name, start, stop, length] :
             {std::tuple<const char*, std::string, std::string, std::string>{"timecode", c.clipLabel, "", "00:00:00:02.50"},
              {"samples", samples, end, "4800"},
              {"min:sec", c.minSec, "", "0:00.100"}}) {
            SCOPED_TRACE(name);
            const std::string text = std::string("SESSION NAME:\tEdit\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t") +
                                     c.startLabel + "\nTIMECODE FORMAT:\t" + c.format +
                                     "\nT R A C K  L I S T I N G\nTRACK NAME:\tFX\n"
                                     "CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\n1\t1\tHit\t" +
                                     start + "\t" + stop + "\t" + length + "\n";
            const std::string path = dir / "s.txt";
            std::ofstream(path) << text;
            AafImportSession fromText;
            ASSERT_TRUE(ReadProToolsSessionText(path, fromText));
            ASSERT_EQ(fromText.clips.size(), 1u);
            // The start seconds are compared without a tolerance, so both readers have to arrive
            // at the same double for each format, not merely at the same sample.
            EXPECT_EQ(fromText.startSeconds, fromAaf.startSeconds);
            EXPECT_EQ(fromText.clips[0].position, fromAaf.clips[0].position);
        }
    }
}

// The start timecode counts at its slot's edit rate as written, the rate the
// tracks count in (2997/25 for 119.88, 2997/100): a track at that rate puts
// a clip 10 frames in at the start frame + 10, and a 48 kHz track at that
// time. A drop-frame flag on a slot at the whole rate only labels the
// frames; a slot at an audio rate leaves the count to the timecode.
TEST(AafSessionReader, TheStartCountsAtTheRateItsSlotIsWrittenIn) {
    // The rates 2997/25 and 120000/1001 carry the same start frame, 432000, but give 3603.6036 and
    // 3603.6 seconds. The drop-frame flag does not enter the sum: 431568 at 2997/25 is simply
    // 431568 / 119.88.
    const struct {
        AafRational slotRate;
        uint16_t fps;
        bool drop;
        int64_t startFrame;
        double seconds;
    } cases[] = {{{2997, 25}, 120, false, 432000, 432000 / 119.88},
                 {{2997, 25}, 120, true, 431568, 431568 / 119.88},
                 {{120000, 1001}, 120, false, 432000, 3603.6},
                 {{2997, 100}, 30, false, 108000, 108000 / 29.97},
                 {{30, 1}, 30, true, 108000, 3600.0},
                 {{25, 1}, 25, false, 90000, 3600.0},
                 {{48000, 1}, 30, true, 107892, 3599.9964}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slotRate.numerator << "/" << c.slotRate.denominator << " " << c.fps
                                        << (c.drop ? " DF" : ""));
        ScopedTempDir dir("qf-aafread");
        const std::string path = dir / "returned.aaf";
        ReturnedAafBuilder b(path);
        AafObject* master = b.MasterMob("Pic", b.SourceMob("pic.wav", ""), 0, {48000, 1});
        const ReturnedAafTimecode timecode{c.startFrame, c.fps, c.drop, c.slotRate};
        // The first track counts in the slot's rate and the second in samples, with a filler of 10
        // on both. The same number is thus ten frames on one and ten samples on the other.
        b.Composition("Edit",
                      {{"V", c.slotRate, b.Sequence({b.Filler(10), b.Clip(master, 20)})},
                       {"FX", {48000, 1}, b.Sequence({b.Filler(10), b.Clip(master, 20)})}},
                      &timecode);
        ASSERT_EQ(b.Save(), "");
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(path, dir / "media", session));
        EXPECT_NEAR(session.startSeconds, c.seconds, 1e-6);
        ASSERT_EQ(session.clips.size(), 2u);
        // With a slot at 48 kHz the first track counts in samples, while startFrame is in timecode
        // frames, so their sum would mean nothing there. The second track is checked in every
        // case.
        if (c.slotRate.numerator != 48000) {
            EXPECT_EQ(session.clips[0].position, c.startFrame + 10);
        }
        // The start is rounded to the nearest sample before the ten are added: 432000 / 119.88 *
        // 48000 = 172972972.97, so the clip lies at 172972973 + 10.
        EXPECT_EQ(session.clips[1].position, std::llround(c.seconds * 48000) + 10);
    }
}

// A returned 119.88 session whose timecode slot is written at 2997/25, with
// clips under speed changes, reads back with every clip where it was
// written, to the sample.
TEST(AafSessionReader, AReturned11988SessionWithWarpsReadsEveryClipWhereItWasWritten) {
    ScopedTempDir dir("qf-aafread");
    const std::string media = dir / "run.wav";
    // Ten seconds are 480000 samples. The furthest clip starts at 240000 and, at speed 1.5, uses
    // 30000 more, so none is cut at the end of its source.
    ASSERT_TRUE(WriteSine(media, 10.0, 1, 48000, 440.0));
    const double start = 432000 / 119.88;  // 01:00:00:00 at 120 fps labels, counted at 2997/25
    // The rows give places after the start, and `zero` turns them into absolute positions. It is
    // rounded once for all clips, so their distances stay whole.
    const int64_t zero = std::llround(start * 48000);
    std::vector<ReturnedClip> clips;
    // Places such as 1 and 50001 would show any rounding to frames, as a frame at 119.88 is about
    // 400 samples. The speeds use whole numbers of source samples, for example 12000 * 1.21 =
    // 14520.
    const struct {
        const char* track;
        int64_t at, length, offset;
        double speed;
    } rows[] = {{"FX", 4800, 24000, 0, 1.0},     {"FX", 30000, 12000, 48000, 1.21},
                {"FX", 50001, 9600, 96000, 0.8}, {"BG", 1, 96000, 1000, 1.0},
                {"BG", 120000, 20000, 240000, 1.5}};
    for (const auto& r : rows) {
        ReturnedClip clip;
        clip.trackName = r.track;
        clip.position = zero + r.at;
        clip.length = r.length;
        clip.sourceOffset = r.offset;
        clip.speed = r.speed;
        clip.clipName = "Run";
        clip.mediaPath = media;
        clips.push_back(clip);
    }
    const std::string path = dir / "returned.aaf";
    // The session rate is passed as the number 119.88 and the timecode slot's rate as 2997/25. The
    // start was worked out at that same rate, so it must come back to within a billionth of a
    // second.
    ASSERT_EQ(WriteReturnedAaf(path, clips, start, 119.88, {}, {2997, 25}), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(path, dir / "media", session));
    EXPECT_NEAR(session.startSeconds, start, 1e-9);
    ASSERT_EQ(session.clips.size(), clips.size());
    // Clips are matched by index, which works because the rows are listed by track and in time
    // order within each track, the order they must be read back in.
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(session.clips[i].trackName, clips[i].trackName);
        EXPECT_EQ(session.clips[i].position, clips[i].position);
        EXPECT_EQ(session.clips[i].length, clips[i].length);
        EXPECT_EQ(session.clips[i].sourceOffset, clips[i].sourceOffset);
        // Place, length and start have to match to the sample; only the speed gets a tolerance.
        EXPECT_NEAR(session.clips[i].speed, clips[i].speed, 1e-3);
    }
}

// AAF delivery sessions through our AAF layer: 10,000 clips on 64 tracks
// (QF_BENCH_QUICK: 400 clips on 8), each clip with its own SourceMob (WAVE
// descriptor, network locator) and MasterMob, placed with a filler before it
// and, for every fourth clip, wrapped in a constant-gain group; a timecode
// slot first, as the delivery writer builds it.
//
// - WriteSession: build every object and save the file (512-byte sectors).
// - ReadSession: open the file and walk every track to each clip's source
//   mob and its locator, as the session reader does.
// - CopyWithCp: `cp` of the same file to the same folder: the I/O limit.
// - WriteEnvelopes / ReadEnvelopes: 2,000 clips (QF_BENCH_QUICK: 200), each
//   with constant gain and a 64-point gain envelope (about 80 objects per
//   clip), against the limits of 10 s and 1 GB for the write and 5 s for the
//   read; peak heap is reported beside them.
// - ImportEnvelopes: the session reader (ImportAafSession) on the envelope
//   file, as the re-conform reads a returned session: every clip through its
//   gain groups and master mob to its source, the locators looked up, the
//   folder walked once. Goal: under 5 s. Its peers in the same run:
//   AafCheckEnvelopes (tests/tools/aaf_check.py, an independent walker of
//   the whole file in Python) and CatEnvelopes (`cat` of the file).
// Counters: clips per second and the file's bytes per clip; ReadSession also
// reports the peak heap per clip.
#include "interchange/AafFile.h"
#include "interchange/AafSessionReader.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/HeapCounter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The flag defaults to false, so a two-value brace list such as {400, 8} gives a plain session and
// only a third value turns the gain envelopes on.
struct Shape {
    int clips;
    int tracks;
    bool envelopes = false;
};

// WriteSession deals clips to tracks in turn, so the counts need not divide evenly: 10,000 clips
// on 64 tracks put 157 on the first 16 tracks and 156 on the rest.
Shape SessionShape() { return BenchQuick() ? Shape{400, 8} : Shape{10000, 64}; }
Shape EnvelopeShape() { return BenchQuick() ? Shape{200, 8, true} : Shape{2000, 64, true}; }

// Built on the first call and shared by all later ones, so the benchmarks of one run find each
// other's files in the same folder.
const BenchTempDir& Folder() {
    static BenchTempDir folder("qf-aaf-bench");
    return folder;
}

// Fixed names let a reading benchmark reuse the file a writing benchmark left, and write it itself
// only when it is absent.
std::string SessionPath() { return (Folder().path() / "session.aaf").string(); }
std::string EnvelopePath() { return (Folder().path() / "envelopes.aaf").string(); }

// Builds the session in dependency order: definitions first, then per clip a source mob, a master
// mob that points at it and the timeline clip that points at the master, and last the composition,
// whose track lengths are known only once the clips are placed. Returns false with the reason in
// why when the open, save or close fails. The write benchmarks time this function; the others call
// it as untimed setup.
bool WriteSession(const std::string& path, const Shape& shape, std::string& why) {
    AafProductIdentification ident;
    ident.companyName = u"Quillfen";
    ident.productName = u"Quillfen";
    ident.productVersion = {1, 0, 0, 0, 0};
    AafFilePtr file;
    if (AafFileOpenNewModify(path, ident, file) != kAafOk) {
        why = "open failed";
        return false;
    }
    AafObject* sound = AafLookupDataDef(*file, kAafDataDefSound);
    AafObject* tcDef = AafLookupDataDef(*file, kAafDataDefTimecode);
    // The parameter definition has to exist before the operation definition below, which lists it
    // as its parameter. Both are registered once and shared by the gain groups.
    AafObject* amplitude =
        AafRegisterParameterDef(*file, kAafParamAmplitude, u"Amplitude", u"Gain amplitude parameter", kAafTypeRational);
    AafOperationDefSpec gainSpec{kAafOpMonoAudioGain, u"Mono Audio Gain", u"A mono audio gain adjustment", sound,
                                 false, 1, false, 0, {amplitude}};
    AafObject* gain = AafRegisterOperationDef(*file, gainSpec);
    AafObject* linear = AafRegisterInterpolationDef(*file, kAafInterpLinear, u"LinearInterp", u"Linear interpolation");
    const AafRational rate{48000, 1};
    // Lengths count samples at the 48000 edit rate, so a clip lasts 1 s and the filler before it
    // 0.1 s.
    constexpr int64_t kClip = 48000, kGap = 4800;

    // Wraps a segment in a timeline slot at the sample edit rate. The strong reference makes the
    // slot the segment's owner, so a segment goes into one slot only. The timecode slot overrides
    // the rate afterwards.
    auto slotWith = [&](uint32_t id, const std::u16string& name, AafObject* segment) {
        AafObject* slot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
        AafSetUInt32(slot, kPidMobSlotSlotID, id);
        AafSetString(slot, kPidMobSlotSlotName, name);
        AafSetRational(slot, kPidTimelineMobSlotEditRate, rate);
        AafSetStrongRef(slot, kPidMobSlotSegment, segment);
        return slot;
    };
    std::vector<AafObject*> sequences;
    // One sequence per track, indexed like trackEnd. The length starts at 0 and is filled in after
    // the clip loop, when the total is known.
    for (int t = 0; t < shape.tracks; ++t) {
        AafObject* sequence = AafCreateInstance(*file, kAafClassSequence);
        AafInitializeComponent(sequence, sound, 0);
        sequences.push_back(sequence);
    }
    std::vector<int64_t> trackEnd(static_cast<size_t>(shape.tracks), 0);
    for (int c = 0; c < shape.clips; ++c) {
        // The clip number makes the name unique. Both mobs and the locator take the same name, so
        // a clip can be matched to its file by any of them.
        const std::string name = "Door slam " + std::to_string(c) + "~QF0123ABCD.wav";
        AafObject* source = AafCreateInstance(*file, kAafClassSourceMob);
        AafSetMobName(source, AafUtf16(name));
        AafObject* descriptor = AafCreateInstance(*file, kAafClassWAVEDescriptor);
        AafSetRational(descriptor, kPidFileDescriptorSampleRate, rate);
        AafSetInt64(descriptor, kPidFileDescriptorLength, kClip);
        // The 12 listed bytes are followed by 32 zeros, because the language zero-fills the rest
        // of the array.
        const uint8_t summary[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
        AafSetBytes(descriptor, kPidWAVEDescriptorSummary, summary, sizeof summary);
        AafObject* locator = AafCreateInstance(*file, kAafClassNetworkLocator);
        AafSetString(locator, kPidNetworkLocatorURLString, AafUtf16("file:///Deliveries/Audio%20Files/" + name));
        // The locator hangs on the descriptor, and the descriptor on the source mob. ReadSession
        // follows that path and counts a clip only if it ends in a readable locator.
        AafAppendLocator(descriptor, locator);
        AafSetStrongRef(source, kPidSourceMobEssenceDescription, descriptor);
        AafObject* sourceClip = AafCreateInstance(*file, kAafClassSourceClip);
        AafInitializeComponent(sourceClip, sound, kClip);
        // The slot ID 1 is what the master clip below names as its source slot; the two numbers
        // must change together.
        AafAppendSlot(source, slotWith(1, u"Audio", sourceClip));
        AafAddMob(*file, source);

        AafObject* master = AafCreateInstance(*file, kAafClassMasterMob);
        AafSetMobName(master, AafUtf16(name));
        AafObject* masterClip = AafCreateInstance(*file, kAafClassSourceClip);
        AafInitializeComponent(masterClip, sound, kClip);
        // The link is by mob ID and slot ID, not by pointer, so a reader has to look the source
        // mob up. The timeline clip refers to the master in the same way.
        AafSetMobIdValue(masterClip, kPidSourceReferenceSourceID, AafGetMobID(source));
        AafSetUInt32(masterClip, kPidSourceReferenceSourceMobSlotID, 1);
        // ReadSession looks up slot 1 of the master by number, so this ID is fixed by the reader
        // as well as by the timeline clip's reference.
        AafAppendSlot(master, slotWith(1, u"Audio", masterClip));
        AafAddMob(*file, master);

        // Deals clips out in turn: with 64 tracks, clips 0 to 63 open tracks 0 to 63 and clip 64
        // is the second on track 0.
        const int t = c % shape.tracks;
        AafObject* filler = AafCreateInstance(*file, kAafClassFiller);
        AafInitializeComponent(filler, sound, kGap);
        // Components play in the order they are appended, so the filler must go in before the
        // clip. Clip 64, second on track 0, starts at 52800 + 4800 = 57600 samples, or 1.2 s.
        AafAppendComponent(sequences[static_cast<size_t>(t)], filler);
        AafObject* clip = AafCreateInstance(*file, kAafClassSourceClip);
        AafInitializeComponent(clip, sound, kClip);
        AafSetMobIdValue(clip, kPidSourceReferenceSourceID, AafGetMobID(master));
        AafSetUInt32(clip, kPidSourceReferenceSourceMobSlotID, 1);
        // From here segment names the outermost object around the clip. Each gain group wraps it
        // and takes its place, and only the final one is appended to the track.
        AafObject* segment = clip;
        // Both track counts are multiples of 4, so in a plain session the wrapped clips all land
        // on tracks 0, 4, 8 and so on. With envelopes every clip is wrapped.
        if (c % 4 == 0 || shape.envelopes) {
            segment = AafCreateInstance(*file, kAafClassOperationGroup);
            // The group is as long as the clip it wraps, so wrapping does not move anything later
            // on the track.
            AafInitializeComponent(segment, sound, kClip);
            // A weak reference, since the one gain definition is shared by many groups and owned
            // by none of them.
            AafSetWeakRef(segment, kPidOperationGroupOperation, gain);
            AafAppendInputSegment(segment, clip);
            AafObject* constant = AafCreateInstance(*file, kAafClassConstantValue);
            AafSetAuid(constant, kPidParameterDefinition, kAafParamAmplitude);
            const uint8_t half[8] = {0x51, 0x99, 0x1E, 0x02, 0xA1, 0x3C, 0x1E, 0x05};
            AafSetIndirect(constant, kPidConstantValueValue, kAafTypeRational, half, sizeof half);
            AafAddParameter(segment, constant);
        }
        if (shape.envelopes) {
            AafObject* outer = AafCreateInstance(*file, kAafClassOperationGroup);
            AafInitializeComponent(outer, sound, kClip);
            AafSetWeakRef(outer, kPidOperationGroupOperation, gain);
            // The constant-gain group becomes the input of the envelope group, which gives two
            // levels of nesting. ReadSession must unwrap both to reach the clip.
            AafAppendInputSegment(outer, segment);
            AafObject* varying = AafCreateInstance(*file, kAafClassVaryingValue);
            AafSetAuid(varying, kPidParameterDefinition, kAafParamAmplitude);
            AafSetWeakRef(varying, kPidVaryingValueInterpolation, linear);
            for (int i = 0; i < 64; ++i) {
                AafObject* point = AafCreateInstance(*file, kAafClassControlPoint);
                // Times are fractions of the envelope's length: 0/63 is the start and 63/63 the
                // end, so the 64 points span the whole clip with 63 equal steps.
                AafSetRational(point, kPidControlPointTime, {i, 63});
                // The first byte follows i, so no two points of an envelope hold the same value.
                const uint8_t value[8] = {static_cast<uint8_t>(i), 3, 0, 0, 0xE8, 0x03, 0, 0};
                AafSetIndirect(point, kPidControlPointValue, kAafTypeRational, value, sizeof value);
                AafAddControlPoint(varying, point);
            }
            AafAddParameter(outer, varying);
            segment = outer;
        }
        AafAppendComponent(sequences[static_cast<size_t>(t)], segment);
        // Advances by filler plus clip, 52800 samples, whether or not the clip was wrapped.
        trackEnd[static_cast<size_t>(t)] += kGap + kClip;
    }
    AafObject* composition = AafCreateInstance(*file, kAafClassCompositionMob);
    AafSetMobName(composition, u"Quillfen Timeline");
    AafSetAuid(composition, kPidMobUsageCode, kAafUsageTopLevel);
    AafObject* timecode = AafCreateInstance(*file, kAafClassTimecode);
    AafInitializeComponent(timecode, tcDef, trackEnd[0]);
    // 86400 frames at 24 frames per second are 3600 s, so the timeline starts at one hour.
    AafSetInt64(timecode, kPidTimecodeStart, 86400);
    AafSetUInt16(timecode, kPidTimecodeFPS, 24);
    AafSetBool(timecode, kPidTimecodeDrop, false);
    // ID 100 stays clear of the track slots, which use 1 up to the track count, at most 64 here.
    // Raising the track count to 100 would make two slots share an ID.
    AafObject* tcSlot = slotWith(100, u"TC", timecode);
    // Replaces the sample rate that slotWith set, because the timecode counts frames.
    AafSetRational(tcSlot, kPidTimelineMobSlotEditRate, AafRational{24, 1});
    AafAppendSlot(composition, tcSlot);
    for (int t = 0; t < shape.tracks; ++t) {
        // Replaces the provisional 0 with the real length. On the full plain session, track 0
        // holds 157 clips, which gives 157 * 52800 = 8289600 samples, or 172.7 s.
        AafSetInt64(sequences[static_cast<size_t>(t)], kPidComponentLength, trackEnd[static_cast<size_t>(t)]);
        AafAppendSlot(composition, slotWith(static_cast<uint32_t>(t + 1), AafUtf16("Track " + std::to_string(t + 1)),
                                            sequences[static_cast<size_t>(t)]));
    }
    AafAddMob(*file, composition);
    // The close runs only after a successful save, and the error text is read while the file
    // object is still alive.
    if (AafSave(*file) != kAafOk || AafClose(*file) != kAafOk) {
        why = AafLastError(*file);
        return false;
    }
    return true;
}

// Clips found by walking the composition to each clip's source mob locator.
int ReadSession(const std::string& path, std::string& why) {
    AafFilePtr file;
    // The -1 here and below can never equal a clip count, so callers catch a failed open and a
    // short count with one comparison.
    if (AafFileOpenExistingRead(path, file, why) != kAafOk) return -1;
    const std::vector<AafObject*> compositions = AafGetMobs(*file, AafMobKind::Composition);
    if (compositions.empty()) return -1;
    int clips = 0;
    for (const AafObject* slot : AafGetSlots(compositions[0])) {
        const AafObject* sequence = AafGetSegment(slot);
        for (uint32_t i = 0, n = AafCountComponents(sequence); i < n; ++i) {
            const AafObject* segment = AafGetComponentAt(sequence, i);
            // Peels gain groups off through their first input: none for a bare clip, one for a
            // constant gain, two for an envelope clip. The limit of 4 bounds the walk on deeper
            // nesting; what is still a group after it is passed over by the next test.
            for (int depth = 0; depth < 4 && AafIsA(segment, kAafClassOperationGroup); ++depth)
                segment = AafGetInputSegmentAt(segment, 0);
            // Drops the fillers, which sit before each clip in the sequence.
            if (!AafIsA(segment, kAafClassSourceClip)) continue;
            // Two hops by mob ID: the timeline clip leads to its master mob, and the clip in the
            // master's slot 1 leads to the source mob.
            const AafObject* master = AafResolveRef(*file, segment);
            const AafObject* source = master ? AafResolveRef(*file, AafGetSegment(AafLookupSlot(master, 1))) : nullptr;
            const AafObject* descriptor = AafGetEssenceDescriptor(source);
            std::u16string url;
            if (!AafGetLocators(descriptor).empty() && AafGetLocatorPath(AafGetLocators(descriptor)[0], url)) ++clips;
        }
    }
    AafClose(*file);
    return clips;
}

void SetFileCounters(benchmark::State& state, int clips, const std::string& path = SessionPath()) {
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    // The library multiplies this value by the iterations and divides by the elapsed time, so it
    // must be the clips of one iteration. Three iterations of 10,000 clips in 2 s give 15,000
    // clips/s.
    state.counters["clips/s"] = benchmark::Counter(static_cast<double>(clips), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/clip"] = bytes / clips;
    state.counters["file_MB"] = bytes / 1e6;
}

void BM_WriteSession(benchmark::State& state) {
    const Shape shape = SessionShape();
    std::string why;
    // Each iteration writes to the same path, and the file from the last one stays for the
    // benchmarks that read or copy it.
    for (auto _ : state) {
        if (!WriteSession(SessionPath(), shape, why)) state.SkipWithError(why.c_str());
    }
    SetFileCounters(state, shape.clips);
}

void BM_ReadSession(benchmark::State& state) {
    const Shape shape = SessionShape();
    std::string why;
    // Lets this benchmark run alone under a filter: the file is written only if absent, and before
    // the loop, so the write is not timed.
    if (!std::filesystem::exists(SessionPath()) && !WriteSession(SessionPath(), shape, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    int64_t peak = 0;
    for (auto _ : state) {
        ResetHeapPeak();
        // The baseline leaves out memory already in use before the read. With 5 MB live and a peak
        // of 85 MB, the iteration counts as 80 MB, and the largest iteration is the one reported.
        const int64_t before = HeapLiveBytes();
        if (ReadSession(SessionPath(), why) != shape.clips) state.SkipWithError(("read failed: " + why).c_str());
        peak = std::max(peak, HeapPeakBytes() - before);
    }
    SetFileCounters(state, shape.clips);
    state.counters["peak_heap/clip"] = static_cast<double>(peak) / shape.clips;
}

void BM_WriteEnvelopes(benchmark::State& state) {
    const Shape shape = EnvelopeShape();
    std::string why;
    int64_t peak = 0;
    for (auto _ : state) {
        ResetHeapPeak();
        const int64_t before = HeapLiveBytes();
        if (!WriteSession(EnvelopePath(), shape, why)) state.SkipWithError(why.c_str());
        peak = std::max(peak, HeapPeakBytes() - before);
    }
    SetFileCounters(state, shape.clips, EnvelopePath());
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    // The limits are only printed beside the measured values; nothing here compares them or fails
    // the run.
    state.counters["limit_s"] = 10;
    state.counters["limit_MB"] = 1000;
}

void BM_ReadEnvelopes(benchmark::State& state) {
    const Shape shape = EnvelopeShape();
    std::string why;
    // The file and the count expected below come from the same EnvelopeShape, so they agree in
    // quick and full runs alike.
    if (!std::filesystem::exists(EnvelopePath()) && !WriteSession(EnvelopePath(), shape, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    int64_t peak = 0;
    for (auto _ : state) {
        ResetHeapPeak();
        const int64_t before = HeapLiveBytes();
        if (ReadSession(EnvelopePath(), why) != shape.clips) state.SkipWithError(("read failed: " + why).c_str());
        peak = std::max(peak, HeapPeakBytes() - before);
    }
    SetFileCounters(state, shape.clips, EnvelopePath());
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["limit_s"] = 5;
}

void BM_CopyWithCp(benchmark::State& state) {
    const Shape shape = SessionShape();
    std::string why;
    if (!std::filesystem::exists(SessionPath()) && !WriteSession(SessionPath(), shape, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string target = (Folder().path() / "copy.aaf").string();
    for (auto _ : state) {
        if (!RunPeerProgram({"cp", SessionPath(), target})) state.SkipWithError("cp failed");
    }
    // Uses the same clip count and file as the read and write rows, so the clips/s figures compare
    // directly.
    SetFileCounters(state, shape.clips);
}

// Call it before the timing loop, so that a needed write stays untimed. When it returns false it
// has already marked the benchmark as skipped, and the caller only has to return.
bool HaveEnvelopeFile(benchmark::State& state) {
    std::string why;
    if (!std::filesystem::exists(EnvelopePath()) && !WriteSession(EnvelopePath(), EnvelopeShape(), why)) {
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

void BM_ImportEnvelopes(benchmark::State& state) {
    const Shape shape = EnvelopeShape();
    if (!HaveEnvelopeFile(state)) return;
    const std::string media = (Folder().path() / "media").string();
    for (auto _ : state) {
        // A fresh session per iteration keeps clips of one import from adding to the next count;
        // building and destroying it is part of the measured time.
        AafImportSession session;
        if (!ImportAafSession(EnvelopePath(), media, session) || static_cast<int>(session.clips.size()) != shape.clips)
            state.SkipWithError("the session reader did not read every clip");
        // Keeps the compiler from treating the imported clips as unused.
        benchmark::DoNotOptimize(session.clips.data());
    }
    SetFileCounters(state, shape.clips, EnvelopePath());
    state.counters["limit_s"] = 5;
}

void BM_AafCheckEnvelopes(benchmark::State& state) {
    const std::string tool = SourceToolPath("aaf_check.py");
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Tries the olefile import once before the loop, so a missing Python module is reported as
    // such and not as a failure of the checker.
    if (tool.empty() || !RunPeerProgram({python, "-c", "import olefile"})) {
        state.SkipWithError("aaf_check.py or python3-olefile is missing");
        return;
    }
    if (!HaveEnvelopeFile(state)) return;
    for (auto _ : state) {
        if (!RunPeerProgram({python, tool, EnvelopePath()})) state.SkipWithError("aaf_check.py failed");
    }
    SetFileCounters(state, EnvelopeShape().clips, EnvelopePath());
}

void BM_CatEnvelopes(benchmark::State& state) {
    if (!HaveEnvelopeFile(state)) return;
    for (auto _ : state) {
        if (!RunPeerProgram({"cat", EnvelopePath()})) state.SkipWithError("cat failed");
    }
    SetFileCounters(state, EnvelopeShape().clips, EnvelopePath());
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = BenchQuick() ? 1 : 3;
    // Benchmarks run in the order they are registered, so each write comes before the rows that
    // use its file.
    benchmark::RegisterBenchmark("WriteSession", BM_WriteSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    benchmark::RegisterBenchmark("ReadSession", BM_ReadSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    // No fixed iteration count here: the library chooses how often to repeat the copy.
    benchmark::RegisterBenchmark("CopyWithCp", BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("WriteEnvelopes", BM_WriteEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    benchmark::RegisterBenchmark("ReadEnvelopes", BM_ReadEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    // The session reader and its peers, one read per repetition.
    RepeatWithMinimum(benchmark::RegisterBenchmark("ImportEnvelopes", BM_ImportEnvelopes))->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("AafCheckEnvelopes", BM_AafCheckEnvelopes))->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("CatEnvelopes", BM_CatEnvelopes))->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

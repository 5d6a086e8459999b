/*
 * Builds one project with values in many of its fields, and carries it between a test's fixture
 * and the structures a save reads and an open returns. FillRichProject first writes the source
 * sounds and registers them, because events, bans and layers need the paths and ids; then come
 * layout, user shapes, scenes, events and layers, and last the settings around the document.
 * Layers refer to events by position and one layer to another by serial, so the function relies on
 * a fixture whose lists start empty. Context lends the fixture to a save, and Apply copies an
 * open's results back over it.
 */
#include "support/ProjectFixtures.h"

#include "library/FileIdRegistry.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/SoundFixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A source file with its registered id.
struct Source {
    std::string path;
    std::string id;
};

// The file is on disk before its id is asked for. The registry is the global one, so ids are
// shared with whatever else uses it in the process. A folder that cannot be made throws here,
// since create_directories is called without an error code.
Source MakeSource(const std::string& path, uint32_t seed) {
    fs::create_directories(fs::path(path).parent_path());
    WriteNoise(path, 0.05, 1, 48000, seed);
    return {path, AcquireFileId(gFileIdRegistry, path).fileId};
}

// A straight line over kCurvePoints values, which the caller's array must have room for. With
// scale 0.5 and offset 0.25, point 0 is 0.25 and point 255 is 0.75; a negative scale makes it
// fall.
void FillCurve(float* curve, float scale, float offset) {
    for (int i = 0; i < kCurvePoints; ++i) curve[i] = offset + scale * float(i) / 255.0f;
}

// The weight rises from 0.25 to 0.75 while the intensity falls from 1.0 to 0.25, so two curves
// swapped on the way through a file would not compare equal.
TimelineEvent BaseEvent(ShapeType shape, float time, float duration) {
    TimelineEvent e;
    e.shape = shape;
    e.time = time;
    e.duration = duration;
    e.spread = 0.25f;
    e.weightCenter = 0.4f;
    e.userShapeIdx = -1;
    FillCurve(e.weight, 0.5f, 0.25f);
    FillCurve(e.intensity, -0.75f, 1.0f);
    return e;
}

// The name is the file name without its extension, so the two Hit.wav sources give layers of the
// same name that differ in path and id. Times and tracks are computed from the arguments, not read
// from the event: event 4 gives a start of 5.5 s, and group 2 gives track 4.
Result BaseLayer(const Source& source, int32_t eventIdx, int32_t procMode, int32_t group) {
    Result r;
    r.name = fs::path(source.path).stem().string();
    r.filepath = source.path;
    r.fileId = source.id;
    r.sourceOffset = 0.125f;
    r.sourceDuration = 0.04f;
    r.startTime = 1.5f + float(eventIdx);
    r.duration = 0.75f;
    r.weight = 0.6f;
    r.eventIdx = eventIdx;
    r.track = group * 2;
    r.group = group;
    r.groupTrack = 1;
    r.procMode = procMode;
    r.fmt = 1;
    return r;
}

}  // namespace

// The pointers lead into this fixture, so the context must not outlive it, and later changes to
// the document or the lists show through. Plain numbers, export settings and group gains are
// copied and stay as they were at the call.
ProjectSaveContext ProjectFixture::Context() const {
    ProjectSaveContext ctx;
    ctx.document = &doc;
    ctx.videoPath = &videoPath;
    ctx.videoStartTime = videoStartTime;
    ctx.libraryPaths = &libraryPaths;
    ctx.projectDescription = &description;
    ctx.projectSampleRate = sampleRate;
    ctx.exportWithHandles = true;
    ctx.exportSettings = exportSettings;
    ctx.snapToFrames = false;
    ctx.exportFillVirtual = true;
    ctx.reverb = &reverb;
    ctx.workAreaIn = workAreaIn;
    ctx.workAreaOut = workAreaOut;
    ctx.scenes = &doc.scenes;
    ctx.trace = &trace;
    ctx.opticalDetail = opticalDetail;
    ctx.traceKeepAbove = traceKeepAbove;
    ctx.spatialAmount = spatialAmount;
    ctx.spatialDiffuse = spatialDiffuse;
    ctx.linkedGroups = &linkedGroups;
    ctx.masterGain = masterGain;
    ctx.refGain = refGain;
    for (int i = 0; i < kMaxBusses; ++i) ctx.groupGains[i] = groupGains[i];
    return ctx;
}

// Of the document only the scenes are written here. A test that also replaces doc with the loaded
// one does so before this call, or the scenes set from settings are lost.
void ProjectFixture::Apply(ProjectLoadResult& loaded, const ProjectSettings& settings) {
    videoPath = loaded.videoPath;
    videoStartTime = loaded.videoStartTime;
    libraryPaths = loaded.libraryPaths;
    description = loaded.projectDescription;
    sampleRate = loaded.projectSampleRate;
    // Moved rather than copied, which is why loaded is not const: its trace is not to be read
    // afterwards, nor applied a second time.
    trace = std::move(loaded.trace);
    opticalDetail = loaded.opticalDetail;
    traceKeepAbove = loaded.traceKeepAbove;
    spatialAmount = loaded.spatialAmount;
    spatialDiffuse = loaded.spatialDiffuse;
    linkedGroups = loaded.linkedGroups;
    exportSettings = settings.exportSettings;
    reverb = settings.reverb;
    workAreaIn = settings.workAreaIn;
    workAreaOut = settings.workAreaOut;
    doc.scenes = settings.scenes;
    masterGain = settings.masterGain;
    refGain = settings.refGain;
    for (int i = 0; i < kMaxBusses; ++i) groupGains[i] = settings.groupGains[i];
}

void FillRichProject(ProjectFixture& f, const std::string& sourceFolder, const std::string& projectFolder) {
    // Two different files with one name in separate folders, so a lookup by name alone could not
    // tell them apart. Each source also has its own seed.
    Source hitA = MakeSource(sourceFolder + "/A/Hit.wav", 11);
    Source hitB = MakeSource(sourceFolder + "/B/Hit.wav", 12);
    Source clip = MakeSource(sourceFolder + "/Clip.wav", 13);
    Source bed1 = MakeSource(sourceFolder + "/Bed1.wav", 14);
    Source bed2 = MakeSource(sourceFolder + "/Bed2.wav", 15);
    Source mid = MakeSource(sourceFolder + "/Mid.wav", 16);
    Source high = MakeSource(sourceFolder + "/High.wav", 17);
    Source env = MakeSource(sourceFolder + "/Env.wav", 18);
    Source banned = MakeSource(sourceFolder + "/Banned.wav", 19);
    Source bounce = MakeSource(sourceFolder + "/Bounce.wav", 20);

    Document& d = f.doc;
    d.totalDuration = 95.5f;
    d.fps = 25.0f;
    d.startTC = 3600.0f;
    d.maxEventDuration = 12.0f;
    d.scaleType = 3;
    d.scaleRoot = 7;
    d.pitchShiftProb = 20;
    d.freqShiftIntensity = 10;
    d.reverseProb = 5;
    d.normalizeLUFS = false;
    d.alloyAlgorithm = 1;
    d.alloyTransferDepth = 0.4f;
    d.alloyAttackGraft = 0.05f;
    d.alloyMicroPitch = 0.07f;
    d.alloyFilterBands = 12;

    TrackLayout& layout = d.trackLayout;
    layout.busCount = 5;
    // The last name contains quote marks, which have to survive being written and read back.
    const char* names[5] = {"FX A", "FX B", "FX C", "Crowd", "Dialog \"VO\""};
    // The ids skip 3 and 4, so id and position part ways: Crowd is at position 3 with id 5. Code
    // that mixes up the two gives a different result here.
    const int32_t ids[5] = {0, 1, 2, 5, 6};
    const float lufs[5] = {-16.0f, -25.0f, -48.0f, -20.0f, -30.5f};
    for (int i = 0; i < 5; ++i) {
        SetFixedText(layout.groups[i].name, names[i]);
        layout.groups[i].busId = ids[i];
        layout.groups[i].colorIdx = i + 1;
        layout.groups[i].targetLUFS = lufs[i];
        layout.groups[i].slotCount = 0;
    }
    // Only positions 0 and 3 get slots; the others keep the count of 0 set in the loop. One slot
    // has a label and the other two have none.
    layout.groups[0].slotCount = 2;
    layout.groups[0].slots[0] = TrackSlot{2, 1, {}};
    SetFixedText(layout.groups[0].slots[0].label, "Main");
    layout.groups[0].slots[1] = TrackSlot{1, 2, {}};
    layout.groups[3].slotCount = 1;
    layout.groups[3].slots[0] = TrackSlot{4, 0, {}};
    // These are positions in groups, not ids: 3 and 4 appear here, and no bus has such an id.
    const int32_t order[5] = {0, 3, 1, 2, 4};
    for (int i = 0; i < 5; ++i) layout.busOrder[i] = order[i];
    // One above the highest id in use, 6, so that the next bus cannot collide with an existing
    // one.
    layout.nextBusId = 7;
    // These are bus ids, not positions: 5 and 6 stand for Crowd and the dialog bus, while
    // positions end at 4.
    const int32_t homes[kShapeTypeCount] = {0, 1, 1, 2, 0, 5, 6};
    for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = homes[s];

    // Paths and ids are parallel lists: an entry in one belongs to the entry at the same index in
    // the other.
    d.bannedFiles = {banned.path};
    d.bannedFileIds = {banned.id};

    UserShape shape;
    SetFixedText(shape.name, "Whoosh");
    SetFixedText(shape.keywords, "air swish");
    shape.defaultDuration = 2.5f;
    shape.spread = 0.45f;
    shape.weightCenter = 0.35f;
    shape.intensityScale = 1.25f;
    shape.weightOffset = 0.05f;
    shape.syncOffset = 0.2f;
    FillCurve(shape.weight, 1.0f, 0.0f);
    FillCurve(shape.intensity, -1.0f, 1.0f);
    // Becomes user shape 0, the index the Spot event below refers to.
    d.userShapes.push_back(shape);

    Scene intro;
    SetFixedText(intro.name, "Intro");
    intro.inTime = 0.0f;
    intro.outTime = 10.0f;
    SetFixedText(intro.keywords, "city night");
    Scene chase;
    SetFixedText(chase.name, "Chase");
    chase.inTime = 10.0f;
    chase.outTime = 42.5f;
    // The order matters, because events link to scenes by index: 0 is Intro and 1 is Chase. The
    // scenes meet at 10 s, and Chase has no keywords.
    d.scenes = {intro, chase};

    // 0: a Spot with most optional members set.
    TimelineEvent spot = BaseEvent(ShapeType::Spot, 1.0f, 1.5f);
    SetFixedText(spot.keywords, "door slam +wood -metal");
    spot.userShapeIdx = 0;
    spot.hero = true;
    spot.gain = 0.8f;
    // A bus id, Crowd's; as a position it would lie past the five groups.
    spot.groupOverride = 5;
    spot.fmtOverride = 1;
    spot.pitchVariation = 0.25f;
    spot.scaleTuneOverride = 2;
    spot.reverbSend = 0.4f;
    // Links to Chase although the event's own time, 1 s, lies within Intro, so the link cannot be
    // worked out again from the time.
    spot.sceneLink = 1;
    spot.sceneCrossfade = 12;
    SetFixedText(spot.folder, "Doors");
    SetFixedText(spot.libFilter, "Foley,Impacts");
    SetFixedText(spot.presetName, "Slam");
    d.events.push_back(spot);

    // 1: an alloy Bloom placed by hand, with a trace gain curve.
    TimelineEvent bloom = BaseEvent(ShapeType::Bloom, 4.0f, 4.0f);
    bloom.alloy = true;
    bloom.alloyMorph = 0.6f;
    bloom.panManual = true;
    bloom.panX = -0.5f;
    bloom.panY = 0.25f;
    bloom.panZ = 0.3f;
    bloom.hasTraceGain = true;
    // Runs from 0.6 up to 0.9.
    FillCurve(bloom.traceGain, 0.3f, 0.6f);
    bloom.muted = true;
    bloom.locked = true;
    d.events.push_back(bloom);

    // 2: a Clip.
    TimelineEvent clipEvent = BaseEvent(ShapeType::Clip, 9.0f, 2.0f);
    SetFixedText(clipEvent.pinnedFile, clip.path);
    clipEvent.pinnedFileId = clip.id;
    clipEvent.usePinned = true;
    clipEvent.clipWeight = 0.7f;
    clipEvent.clipSourceOffset = 0.25f;
    clipEvent.clipSourceDuration = 1.5f;
    clipEvent.clipFadeIn = 0.02f;
    clipEvent.clipFadeOut = 0.1f;
    clipEvent.clipPitchRate = 1.25f;
    clipEvent.clipReverse = true;
    d.events.push_back(clipEvent);

    // 3: a Bed with two sounds, the background of scene 0.
    TimelineEvent bed = BaseEvent(ShapeType::Bed, 0.0f, 10.0f);
    // Paths, ids, loop flags and weights are four parallel lists with one entry per sound: the
    // first sound loops at weight 0.7, the second does not loop and has weight -1. A sound added
    // here needs an entry in each.
    bed.pinnedFiles = {bed1.path, bed2.path};
    bed.pinnedFileIds = {bed1.id, bed2.id};
    bed.bedLayerLoop = {1, 0};
    bed.bedLayerWeight = {0.7f, -1.0f};
    bed.usePinned = true;
    bed.exactLayers = true;
    bed.sceneFill = true;
    bed.sceneLink = 0;
    bed.intensityMode = 2;
    d.events.push_back(bed);

    // 4: a Fill made by a bounce, its sources nested two deep.
    TimelineEvent inner = BaseEvent(ShapeType::Spot, 20.5f, 1.0f);
    inner.pinnedFiles = {bounce.path};
    inner.pinnedFileIds = {bounce.id};
    inner.usePinned = true;
    TimelineEvent outer = BaseEvent(ShapeType::Contour, 20.0f, 3.0f);
    // push_back stores a copy, so each level must be complete before it goes into the next: inner
    // into outer, then outer into fill.
    outer.bounceSource.push_back(inner);
    TimelineEvent fill = BaseEvent(ShapeType::Fill, 20.0f, 8.0f);
    fill.fillLayers = 6;
    fill.intensityMode = 2;
    fill.bounceSource.push_back(outer);
    d.events.push_back(fill);

    Result plain = BaseLayer(hitA, 0, 2, 0);
    plain.fadeIn = 0.02f;
    plain.fadeOut = 0.08f;
    plain.audioSyncOffset = 0.01f;
    plain.srcFmt = 0;
    plain.foldPin = 2;  // its partner, the alloy layer below, is set once that exists
    plain.layerGain = 0.9f;
    plain.userVolume = 1.5f;
    plain.normGain = 2.0f;
    plain.pitchShift = 3.0f;
    plain.pitchVarShift = -1.5f;
    plain.deconOffset = 0.01f;
    plain.hasIntGain = true;
    LayerCurve<256>::Points ramp;
    // FillCurve writes kCurvePoints values, so this 256-point curve has to be at least that long.
    // The shorter curves below are filled by loops of their own, scaled to their last index.
    FillCurve(ramp.data(), 1.0f, 0.0f);
    plain.intGain.Set(ramp);
    plain.hasEqGains = true;
    // Gives 0.2, 0.35, 0.5, 0.65 and 0.8, a different gain for each band.
    for (int i = 0; i < 5; ++i) plain.eqGains[i] = 0.2f + 0.15f * float(i);
    plain.hasDeconGain = true;
    LayerCurve<32>::Points decon;
    for (int i = 0; i < 32; ++i) decon[i] = float(i) / 31.0f;
    plain.deconGain.Set(decon);
    d.results.push_back(plain);

    Result fillLayer = BaseLayer(hitB, 4, 1, 2);
    fillLayer.fillLoop = true;
    fillLayer.fillChunks = {{0, 4800, 0}, {1200, 2400, 240}};
    fillLayer.hasFillGain = true;
    LayerCurve<128>::Points fillGain;
    // Rises from 0 to 2 over the 128 points, so the upper half holds gains above 1.
    for (int i = 0; i < 128; ++i) fillGain[i] = 2.0f * float(i) / 127.0f;
    fillLayer.fillGain.Set(fillGain);
    d.results.push_back(fillLayer);

    Result alloyLayer = BaseLayer(hitA, 1, 3, 1);
    alloyLayer.alloyMorph = 0.4f;
    alloyLayer.alloyAlgo = 1;
    alloyLayer.alloyMid = {mid.path, mid.id, 0.1f, 0.3f, "Mid"};
    alloyLayer.alloyHigh = {high.path, high.id, 0.0f, 0.2f, "High"};
    alloyLayer.alloyEnv = {env.path, env.id, 0.05f, 0.25f, "Env"};
    d.results.push_back(alloyLayer);
    // The target is a serial, not an index, and is read from the alloy layer as stored in the
    // list. The list holds a copy of plain, so the change goes to results[0], which is that copy
    // only because it was pushed first.
    d.results[0].foldTarget = static_cast<int32_t>(d.results.back().serial);

    Result clipLayer = BaseLayer(clip, 2, 2, 4);
    clipLayer.muted = true;
    clipLayer.fmt = 0;
    d.results.push_back(clipLayer);

    // Two layers on event 3, one for each of the Bed's sounds, in the order of its pinned lists.
    d.results.push_back(BaseLayer(bed1, 3, 2, 3));
    d.results.push_back(BaseLayer(bed2, 3, 2, 3));
    d.hasBuild = true;

    f.videoPath = projectFolder + "/Picture/ref.mp4";
    // Makes the Picture folder as well. The file only has to exist; it cannot be decoded as video.
    WriteTextFile(f.videoPath, "not really a video");
    f.videoStartTime = 2.5f;
    f.libraryPaths = {"/lib/Foley", "/lib/Ambience"};
    // Holds an ampersand, a multi-byte UTF-8 character and a line break, which a writer or reader
    // could easily damage.
    f.description = "Door & city \xe2\x80\x94 test\nsecond line";
    f.sampleRate = 96000;
    f.reverb.size = 0.6f;
    f.reverb.decay = 0.7f;
    f.reverb.damping = 0.2f;
    f.reverb.preDelay = 0.02f;
    f.reverb.diffusion = 0.5f;
    f.reverb.modulation = 0.3f;
    f.reverb.enabled = false;
    for (int i = 0; i < 5; ++i) f.reverb.groupSends[i] = 0.1f * float(i + 1);
    // From here to refGain each value differs from the fixture's default, so one dropped by a save
    // or an open shows up when compared.
    f.workAreaIn = 4.0f;
    f.workAreaOut = 20.0f;
    f.opticalDetail = 0.5f;
    f.traceKeepAbove = false;
    f.spatialAmount = 0.4f;
    f.spatialDiffuse = 0.6f;
    f.linkedGroups = {"Doors", "Crowd"};
    f.masterGain = 0.9f;
    f.refGain = 0.5f;
    // Fills all kMaxBusses entries, not just the five busses of the layout: 0.5, 0.6, 0.7 and so
    // on.
    for (int i = 0; i < kMaxBusses; ++i) f.groupGains[i] = 0.5f + 0.1f * float(i);

    ExportSettings& e = f.exportSettings;
    e.handleDuration = 2.0f;
    e.handleFullSource = true;
    e.fadeInDuration = 0.02f;
    e.fadeOutDuration = 0.08f;
    e.exportAAFMarkers = true;
    e.exportAAFVolAuto = false;
    e.exportFormatAAF = false;
    e.exportWavMixdown = false;
    e.exportWavStems = true;
    e.exportWavTracks = true;
    e.exportWavClips = true;
    e.exportReverbStem = false;
    e.exportAAFSourceChannels = false;

    TraceResult& t = f.trace;
    t.valid = true;
    t.duration = 12.0f;
    t.fps = 10.0f;
    // Must equal the number of frames pushed below. At 10 frames a second they lie 0.1 s apart, at
    // 0, 0.1 and 0.2 s.
    t.numFrames = 3;
    t.maxCompositeEnergy = 2.5f;
    for (int k = 0; k < 3; ++k) {
        TraceFrame frame;
        frame.time = 0.1f * float(k);
        frame.brightness = 0.5f + 0.01f * float(k);
        frame.brightnessDelta = 0.01f;
        frame.motion = 0.2f;
        frame.histogramDiff = 0.05f;
        frame.colorTemp = -0.25f;
        frame.saturation = 0.4f;
        frame.impact = 0.9f;
        frame.flow = 0.3f;
        frame.composite = 1.75f;
        frame.adaptiveThr = 0.6f;
        t.frames.push_back(frame);
    }
    TraceRecord first;
    first.time = 0.1f;
    first.type = 1;
    first.confidence = 0.8f;
    first.tier = 1;
    first.suggestedDuration = 2.0f;
    first.suggestedShape = 3;
    first.hasCurve = true;
    FillCurve(first.intensityCurve, 1.0f, 0.0f);
    SetFixedText(first.keywords, "crash");
    SetFixedText(first.presetName, "Crash");
    first.accepted = false;
    first.peelLayer = 2;
    // Sets only its time and keeps the defaults otherwise, next to a record that carries a curve,
    // keywords and a preset name.
    TraceRecord second;
    second.time = 0.2f;
    t.events = {first, second};
}

// With the default step of 1 s the 2 s layers overlap: 0 to 2, 1 to 3 and 2 to 4 s. A count of 0
// adds nothing but still marks the document as built.
void AddBuiltToneLayers(Document& doc, const std::string& tone, int32_t count, float step) {
    for (int32_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) * step;
        const int32_t e = AddEvent(doc, t, ShapeType::Spot, 0.5f);
        doc.events[static_cast<size_t>(e)].duration = 2.0f;
        doc.events[static_cast<size_t>(e)].locked = true;
        Result r;
        // The index AddEvent returned, not i, which would point at the wrong event in a document
        // that already had some.
        r.eventIdx = e;
        r.name = "tone";
        r.filepath = tone;
        r.startTime = t;
        r.duration = 2.0f;
        r.sourceDuration = 2.0f;
        r.procMode = 2;
        doc.results.push_back(r);
    }
    doc.hasBuild = true;
}

// An error in making the folder is ignored on purpose: opening the file then fails too, and the
// stream's state reports it. Binary mode keeps line ends as given.
bool WriteTextFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// A missing file and an empty one both give an empty string, so a test that must tell them apart
// has to check that the file exists.
std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

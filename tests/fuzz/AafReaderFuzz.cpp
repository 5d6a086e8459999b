// Fuzzes the AAF reader: the input is written as a file and opened with
// AafFileOpenExistingRead; when it opens, every mob, slot and segment is
// walked through the getters the session reader calls, and embedded essence
// is read. Seeds are files written by our own AAF layer (a composition with
// gain groups, transitions, markers and attributes; one with embedded essence
// and an extension class; the returned sessions of other programs' shapes).
// Then the whole session reader reads it, extracting into a scratch folder.
#include "interchange/AafFile.h"
#include "interchange/AafSessionReader.h"
#include "support/AafFixtures.h"
#include "support/ReturnedAafFixtures.h"

#include "FuzzScratch.h"

#include <fstream>
#include <iterator>

namespace {

void WriteAafSeeds(const std::string& dir) {
    WriteAafFixture(dir + "/plain.aaf", {});
    AafFixtureSpec rich;
    rich.tracks = 3;
    rich.clipsPerTrack = 2;
    rich.embedEssence = true;
    rich.extensionClass = true;
    rich.firstDynamicPid = 0xFFA0;
    WriteAafFixture(dir + "/rich.aaf", rich);
    AafFixtureSpec small;
    small.tracks = 1;
    small.clipsPerTrack = 1;
    WriteAafFixture(dir + "/small.aaf", small);
    WriteReturnedAafSeeds(dir);
}

// The session reader over the same input: positions and lengths it gives are
// whatever the file says, but every clip names a track it read, and every
// extracted file lies in the media folder.
void ReadSession(const std::string& path, size_t size) {
    const std::string media = FuzzScratchDir() + "/media";
    AafImportSession session;
    ImportAafSession(path, media, session);
    for (const ReturnedClip& clip : session.clips) {
        FUZZ_CHECK(clip.trackIndex >= 0 && static_cast<size_t>(clip.trackIndex) < session.trackNames.size());
        FUZZ_CHECK((clip.channelIndex < 0) == (clip.channelGroup < 0));
        if (clip.embedded) FUZZ_CHECK(std::filesystem::path(clip.mediaPath).parent_path() == media);
    }
    FUZZ_CHECK(session.clips.size() <= size);
    std::error_code ec;
    std::filesystem::remove_all(media, ec);
}

void WalkSegment(AafFile& file, const AafObject* segment, int depth) {
    if (!segment || depth > 80) return;
    int64_t length = 0;
    AafGetLength(segment, length);
    AafAuid id;
    if (AafGetDataDefId(segment, id)) (void)AafIsSoundKind(id);
    AafTimecodeValue tc;
    AafGetTimecode(segment, tc);
    for (uint32_t i = 0, n = AafCountComponents(segment); i < n; ++i) {
        const AafObject* component = AafGetComponentAt(segment, i);
        FUZZ_CHECK(component != nullptr);
        WalkSegment(file, component, depth + 1);
    }
    AafGetOperationDefId(segment, id);
    for (uint32_t i = 0, n = AafCountSourceSegments(segment); i < n; ++i)
        WalkSegment(file, AafGetInputSegmentAt(segment, i), depth + 1);
    for (const AafObject* parameter : AafGetParameters(segment)) {
        std::vector<uint8_t> value;
        if (AafGetConstantValue(parameter, value)) FUZZ_CHECK(value.size() < 65536);
    }
    WalkSegment(file, AafGetObject(segment, kPidTransitionOperationGroup), depth + 1);
    AafSourceRef ref;
    if (AafGetSourceReference(segment, ref)) {
        const AafObject* mob = AafResolveRef(file, segment);
        if (mob) FUZZ_CHECK(AafIsA(mob, kAafClassMob));
    }
    AafGetTaggedInt32List(segment, kAafPropComponentAttributeList);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (!dir.empty()) WriteAafSeeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzFile("session.aaf", data, size);
    AafFilePtr file;
    std::string why;
    const AafHr hr = AafFileOpenExistingRead(path, file, why);
    if (hr != kAafOk) {
        FUZZ_CHECK(!file && !why.empty());
        return 0;
    }
    FUZZ_CHECK(file && why.empty());
    for (AafObject* mob : AafGetMobs(*file, AafMobKind::All)) {
        (void)AafGetName(mob);
        const AafMobId id = AafGetMobID(mob);
        FUZZ_CHECK(AafLookupMob(*file, id) != nullptr);
        for (const AafObject* slot : AafGetSlots(mob)) {
            AafRational rate;
            AafGetEditRate(slot, rate);
            (void)AafGetName(slot);
            WalkSegment(*file, AafGetSegment(slot), 0);
            AafGetTaggedInt32List(slot, kAafPropTimelineMobAttributeList);
        }
        if (const AafObject* descriptor = AafGetEssenceDescriptor(mob)) {
            for (const AafObject* locator : AafGetLocators(descriptor)) {
                std::u16string url;
                AafGetLocatorPath(locator, url);
            }
            std::vector<uint8_t> summary;
            AafGetWaveSummary(descriptor, summary);
            AafSoundValues sound;
            AafGetSoundDescriptor(descriptor, sound);
        }
        if (const AafObject* essence = AafLookupEssenceData(*file, id)) {
            uint64_t bytes = 0;
            if (AafEssenceDataSize(essence, bytes)) {
                FUZZ_CHECK(bytes <= size);
                uint8_t chunk[4096];
                const size_t n = AafEssenceDataRead(essence, bytes / 2, chunk, sizeof chunk);
                FUZZ_CHECK(n <= sizeof chunk);
            }
        }
    }
    FUZZ_CHECK(AafClose(*file) == kAafOk);
    ReadSession(path, size);
    return 0;
}

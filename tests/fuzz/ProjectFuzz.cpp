// Fuzzes the project reader: the input is written as a ".qfproj" file and
// opened with LoadProject (with and without the settings block), read by
// ReadProjectSettings, and parsed for ReadProjectSettingsJson. A refused file
// must leave the open document as it was; an accepted one must hold only
// indexes that the rest of the program may use without further checks.
#include "documents/Json.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectSettings.h"
#include "documents/ProjectWriter.h"
#include "support/ProjectFixtures.h"

#include "FuzzScratch.h"

#include <filesystem>
#include <string>

namespace {

void CheckEvent(const TimelineEvent& e, int32_t sceneCount, bool scenesKnown) {
    FUZZ_CHECK(IsValidShapeType(static_cast<int32_t>(e.shape)));
    FUZZ_CHECK(e.pinnedFileIds.size() <= e.pinnedFiles.size());
    FUZZ_CHECK(e.bedLayerLoop.size() <= e.pinnedFiles.size());
    FUZZ_CHECK(e.bedLayerWeight.size() <= e.pinnedFiles.size());
    FUZZ_CHECK(e.sceneLink >= -1);
    if (scenesKnown) FUZZ_CHECK(e.sceneLink < sceneCount);
    for (const TimelineEvent& source : e.bounceSource) CheckEvent(source, sceneCount, scenesKnown);
}

void CheckDocument(const Document& doc, const ProjectSettings* settings) {
    const TrackLayout& layout = doc.trackLayout;
    FUZZ_CHECK(layout.busCount >= 1 && layout.busCount <= kMaxBusses);
    for (int32_t i = 0; i < kMaxBusses; ++i) {
        FUZZ_CHECK(layout.busOrder[i] >= 0 && layout.busOrder[i] < kMaxBusses);
        FUZZ_CHECK(layout.groups[i].slotCount >= 0 && layout.groups[i].slotCount <= kBusSlots);
    }
    FUZZ_CHECK(doc.bannedFiles.size() == doc.bannedFileIds.size());
    const int32_t sceneCount = settings ? static_cast<int32_t>(settings->scenes.size()) : 0;
    for (const TimelineEvent& e : doc.events) {
        CheckEvent(e, sceneCount, settings != nullptr);
        FUZZ_CHECK(e.userShapeIdx < static_cast<int32_t>(doc.userShapes.size()));
    }
    for (const Result& layer : doc.results) {
        FUZZ_CHECK(layer.eventIdx >= 0 && layer.eventIdx < static_cast<int32_t>(doc.events.size()));
        FUZZ_CHECK(layer.group >= 0 && layer.group < layout.busCount);
        FUZZ_CHECK(layer.procMode >= 0 && layer.procMode <= 3);
    }
    FUZZ_CHECK(doc.hasBuild == !doc.results.empty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    // The rich project of the reader's tests; its sound files stay in the
    // scratch folder while fuzzing, so the paths in the seed resolve.
    ProjectFixture fixture;
    const std::string sources = FuzzScratchDir() + "/seed-sources";
    const std::string project = FuzzScratchDir() + "/seed-project";
    std::filesystem::create_directories(sources);
    std::filesystem::create_directories(project);
    FillRichProject(fixture, sources, project);
    const std::string rich = BuildProjectJson(fixture.Context(), ProjectPaths(), fixture.videoPath);
    WriteSeed(dir, "rich", rich);
    // The same document as older versions would have stored it.
    for (const char* version : {"1", "5", "8", "10"}) {
        std::string older = rich;
        const size_t at = older.find("\"version\": ");
        if (at != std::string::npos) older.replace(at, older.find(',', at) - at, std::string("\"version\": ") + version);
        WriteSeed(dir, std::string("rich-v") + version, older);
    }
    // One damaged byte: each of these must be refused, never opened as a
    // project with everything after the damage missing.
    const struct {
        const char* name;
        std::string from;
        std::string to;
    } damages[] = {
        {"damaged-letter", "\"totalDuration\": ", "\"totalDuration\": 1o"},
        {"damaged-nan", "\"totalDuration\": ", "\"totalDuration\": NaN, \"x\": "},
        {"damaged-infinity", "\"totalDuration\": ", "\"totalDuration\": -Infinity, \"x\": "},
        {"damaged-brace", "\"results\":", "\"results\": }"},
        {"damaged-zero", "\"events\":", std::string("\"events\":\0", 10)},
    };
    for (const auto& damage : damages) {
        std::string damaged = rich;
        const size_t at = damaged.find(damage.from);
        if (at == std::string::npos) continue;
        damaged.replace(at, damage.from.size(), damage.to);
        WriteSeed(dir, damage.name, damaged);
    }
    WriteSeed(dir, "small",
              R"({"format": "Quillfen", "version": 9, "events": [{"time": 1, "shape": 3, "sceneLink": 0,
 "pinnedFiles": ["a.wav", "", "b.wav"], "pinnedFileIds": ["0123456789abcdef"], "bounceSource": [{"shape": 1}]}],
 "results": [{"eventIdx": 0, "group": 2, "procMode": 1, "fillChunks": [{"s": 1, "l": 5, "x": 2}]}],
 "scenes": [{"inTime": 0, "outTime": 2}, {"inTime": 3, "outTime": 1}], "trackLayout": {"busCount": 2,
 "group0": {"slots": [{"n": 2, "fmt": 1}]}}, "optical": {"frames": [1,2,3,4,5,6,7,8,9,10,11], "frameStride": 11},
 "bannedFiles": ["x.wav"], "userShapes": [{"name": "u", "weight": [0, 1]}]})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetFileIdRegistry();
    const std::string path = WriteFuzzFile("project.qfproj", data, size);

    // A document with something in it: a refused file must leave it so.
    Document doc;
    doc.events.emplace_back();
    doc.events[0].time = 123.0f;
    ProjectSettings settings;
    ProjectLoadResult result = LoadProject(path, doc, &settings);
    // A text the JSON reader could not read to its end never opens.
    bool readToEnd = false;
    ParseJsonText(std::string(reinterpret_cast<const char*>(data), size), &readToEnd);
    FUZZ_CHECK(readToEnd || !result.ok);
    if (result.ok) {
        CheckDocument(doc, &settings);
    } else {
        FUZZ_CHECK(!result.error.empty());
        FUZZ_CHECK(doc.events.size() == 1 && doc.events[0].time == 123.0f && doc.results.empty());
    }

    Document plain;
    ProjectLoadResult again = LoadProject(path, plain, nullptr);
    FUZZ_CHECK(again.ok == result.ok && again.error == result.error);
    if (again.ok) CheckDocument(plain, nullptr);

    ProjectSettings fromPath = ReadProjectSettings(path);
    ProjectSettings fromJson = ReadProjectSettingsJson(ParseJsonText(std::string(reinterpret_cast<const char*>(data), size)));
    FUZZ_CHECK(fromPath.scenes.size() == fromJson.scenes.size());
    for (const Scene& scene : fromJson.scenes) FUZZ_CHECK(scene.outTime > scene.inTime);
    for (float gain : fromJson.groupGains) FUZZ_CHECK(gain >= 0.0f && gain <= 100.0f);
    FUZZ_CHECK(fromJson.masterGain >= 0.0f && fromJson.masterGain <= 100.0f);
    return 0;
}

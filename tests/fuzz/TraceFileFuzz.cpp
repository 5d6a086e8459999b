// Fuzzes the ".qftrace" reader: the input is written as a trace file and
// loaded over a shown result. A refused file must leave the shown result as
// it was; an accepted one must have read to its end, be valid, readable by
// the timeline's curve reader, and write back as JSON that parses. The seeds
// include traces cut short and with one damaged byte.
#include "documents/Json.h"
#include "video/TraceFile.h"
#include "video/TraceMeasure.h"

#include "FuzzScratch.h"

namespace {

TraceResult ShownResult() {
    TraceResult r;
    r.valid = true;
    r.fps = 10.0f;
    r.duration = 0.2f;
    r.numFrames = 2;
    r.maxCompositeEnergy = 0.5f;
    r.frames.resize(2);
    r.frames[1].composite = 0.5f;
    TraceRecord e;
    e.time = 0.1f;
    r.events.push_back(e);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty())
        return 0;
    TraceSourceInfo source;
    source.videoPath = "/films/reel\t1.mov";
    source.appVersion = "seed";
    source.sourceFps = 25.0f;
    const std::string small = FormatTrace(ShownResult(), TraceParams(), source);
    WriteSeed(dir, "small.qftrace", small);
    // Damage: cut after the first frame row (the parser would close the lists
    // by itself), a row's comma turned into a bracket, a lost comma between
    // rows, a zero byte inside an event.
    WriteSeed(dir, "cut-after-row.qftrace", small.substr(0, small.find("],\n") + 1));
    std::string damaged = small;
    damaged[damaged.find("0.000,") + 5] = ']';
    WriteSeed(dir, "split-row.qftrace", damaged);
    damaged = small;
    damaged[damaged.find("],\n")  + 1] = ' ';
    WriteSeed(dir, "lost-comma.qftrace", damaged);
    damaged = small;
    damaged[damaged.find("\"layer\"")] = '\0';
    WriteSeed(dir, "zero-byte.qftrace", damaged);
    WriteSeed(dir, "minimal.qftrace", "{\"frames\": [[0, 0.5], [0.1, 0.25]], \"events\": [{\"type\": \"Fill\"}]}");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzFile("input.qftrace", data, size);
    TraceResult shown = ShownResult();
    std::string error;
    const bool loaded = LoadTrace(path.c_str(), shown, &error);
    // A damaged input leaves its copy; the next run must find the name free.
    std::remove((path + ".bad").c_str());
    if (!loaded) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(shown.valid && shown.frames.size() == 2 && shown.events.size() == 1);
        FUZZ_CHECK(shown.frames[1].composite == 0.5f);
        return 0;
    }
    bool readToEnd = false;
    ParseJsonText(std::string(reinterpret_cast<const char*>(data), size), &readToEnd);
    FUZZ_CHECK(readToEnd);
    FUZZ_CHECK(shown.valid);
    FUZZ_CHECK(!shown.frames.empty() || !shown.events.empty());
    for (float t : {-1.0f, 0.0f, 0.05f, 1e9f})
        (void)CompositeAt(shown, t);
    for (const TraceRecord& e : shown.events) {
        FUZZ_CHECK(e.type >= 0 && e.type <= 2);
        FUZZ_CHECK(e.layer == 0 || e.layer == 1);
    }
    const std::string text = FormatTrace(shown, TraceParams(), TraceSourceInfo());
    FUZZ_CHECK(ParseJsonText(text).IsObject());
    return 0;
}

// Fuzzes the preset file readers: recipes, chains, the bus template store
// and the legacy delivery templates (the first byte picks the reader, the
// rest is the file's text). Every reader must take any text without a
// crash, keep its fields in range, and write what it read as a document the
// same reader accepts again; a bus template store the writer wrote always
// reads whole. The seeds include stores cut short and with one damaged byte.
#include "documents/Json.h"
#include "model/FixedText.h"
#include "presets/BusTemplates.h"
#include "presets/Chains.h"
#include "presets/DeliveryTemplateMigration.h"
#include "presets/RecipeFiles.h"

#include "FuzzScratch.h"

#include <cstring>

namespace {

void CheckPreset(const EventPreset& p) {
    FUZZ_CHECK(p.shape >= 0 && p.shape <= 6 && p.shape != 4);
    FUZZ_CHECK(p.intensityMode >= 0 && p.intensityMode <= 2);
    FUZZ_CHECK(p.fillLayers >= 0 && p.fillLayers <= 24);
    FUZZ_CHECK(p.fmtOverride >= -1 && p.fmtOverride <= 1);
    FUZZ_CHECK(p.pitchVariation >= 0.0f && p.pitchVariation <= 1.0f);
    FUZZ_CHECK(p.pinnedFileIds.size() == p.pinnedFiles.size());
    FUZZ_CHECK(p.bedLayerLoop.size() <= p.pinnedFiles.size());
    FUZZ_CHECK(p.bedLayerWeight.size() <= p.pinnedFiles.size());
    for (float w : p.bedLayerWeight) FUZZ_CHECK(w == -1.0f || (w >= 0.0f && w <= 1.0f));
    for (const std::string& id : p.pinnedFileIds) FUZZ_CHECK(id.empty() || IsValidFileId(id));
    FUZZ_CHECK(p.name[63] == '\0' && p.keywords[255] == '\0' && p.pinnedFile[511] == '\0' && p.libFilter[511] == '\0');
}

void CheckTemplates() {
    for (const BusTemplate& t : gBusTemplates) {
        FUZZ_CHECK(!t.name.empty());
        FUZZ_CHECK(t.busCount >= 1 && t.busCount <= kMaxBusses);
        for (int i = 0; i < kMaxBusses; ++i) FUZZ_CHECK(t.busOrder[i] >= 0 && t.busOrder[i] < kMaxBusses);
        for (int k = 0; k < kShapeTypeCount; ++k) FUZZ_CHECK(t.shapeHome[k] >= 0 && t.shapeHome[k] < t.busCount);
        for (const BusTemplateBus& bus : t.buses) {
            FUZZ_CHECK(bus.slotCount >= 0 && bus.slotCount <= kBusSlots);
            FUZZ_CHECK(bus.targetLUFS >= -60.0f && bus.targetLUFS <= -6.0f);
            for (int s = 0; s < bus.slotCount; ++s) {
                FUZZ_CHECK(bus.slots[s].n >= 1 && bus.slots[s].n <= 128);
                FUZZ_CHECK(bus.slots[s].fmt >= 0 && bus.slots[s].fmt <= 3);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    EventPreset r;
    SetFixedText(r.name, "Seed");
    r.shape = 5;
    SetFixedText(r.pinnedFile, "/tmp/none.wav");
    r.pinnedFiles = {"/a.wav", "/b.wav"};
    r.pinnedFileIds = {"0123456789abcdef", ""};
    r.bedLayerLoop = {1, 0};
    r.bedLayerWeight = {0.25f, -1.0f};
    WriteSeed(dir, "recipe", "r" + RecipeJsonText(r));
    TimelineEvent bed;
    bed.shape = ShapeType::Bed;
    bed.pinnedFiles = {"/a.wav"};
    bed.pinnedFileIds = {"0123456789abcdef"};
    WriteSeed(dir, "chain", "c" + ChainJsonText("Set", {bed, TimelineEvent()}, {0, 1}));
    const std::string store =
        "{\"qf_bus_templates_version\": 1, \"defaultLayout\": \"A\", \"templates\": [{\"name\": \"A\", "
        "\"busCount\": 2, \"busOrder\": [1, 0], \"shapeHome\": [0, 1, 1, 1, 0, 0, 1], \"buses\": [{\"name\": "
        "\"D\", \"targetLUFS\": -20, \"slots\": [{ \"n\": 2, \"fmt\": 1, \"label\": \"x\" }]}]}, {\"name\": \"B\"}]}";
    WriteSeed(dir, "templates", "t" + store);
    // Damage: cut after a template's closing brace (the parser closes the
    // rest by itself), a key with one byte changed, a comma lost between
    // templates, a zero byte inside.
    WriteSeed(dir, "templates-cut", "t" + store.substr(0, store.find("]}]}") + 4));
    std::string damaged = store;
    damaged[damaged.find("\"name\": \"B\"") + 2] = 'X';
    WriteSeed(dir, "templates-damaged-key", "t" + damaged);
    damaged = store;
    damaged[damaged.find("]}]}, ") + 4] = ' ';
    WriteSeed(dir, "templates-lost-comma", "t" + damaged);
    damaged = store;
    damaged[damaged.find("busOrder")] = '\0';
    WriteSeed(dir, "templates-zero-byte", "t" + damaged);
    WriteSeed(dir, "legacy",
              "l{\"templates\": [{\"name\": \"L\", \"sections\": [{\"n\": 2, \"fmt\": 1}, {\"n\": 6, \"fmt\": 2}], "
              "\"busMap\": [{\"bus\": \"B\", \"section\": 0}]}]}");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ResetFileIdRegistry();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        const EventPreset p = ParseRecipeText(text, "/fuzz/x.qfrecipe");
        CheckPreset(p);
        const std::string written = RecipeJsonText(p);
        FUZZ_CHECK(ParseJsonText(written).IsObject());
        CheckPreset(ParseRecipeText(written, "/fuzz/y.qfrecipe"));
        break;
    }
    case 1: {
        const ChainItem item = ParseChainText(text, "/fuzz/x.qfchain");
        FUZZ_CHECK(item.name[63] == '\0');
        for (const ChainEntry& entry : item.entries) {
            CheckPreset(entry);
            FUZZ_CHECK(entry.EventPreset::syncOffset == 0.0f);
        }
        break;
    }
    case 2: {
        gBusTemplates.clear();
        ParseBusTemplates(text);
        CheckTemplates();
        // Written and read again, the list is the same length.
        const size_t count = gBusTemplates.size();
        const std::string written = BusTemplatesJsonText();
        gBusTemplates.clear();
        FUZZ_CHECK(ParseBusTemplates(written));
        FUZZ_CHECK(gBusTemplates.size() == count);
        CheckTemplates();
        break;
    }
    default:
        gBusTemplates.clear();
        MigrateDeliveryTemplatesText(text);
        CheckTemplates();
        break;
    }
    return 0;
}

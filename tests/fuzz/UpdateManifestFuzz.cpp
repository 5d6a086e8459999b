// Fuzzes the update manifest reader: whatever the server sends, an offer's
// texts hold no control bytes, stay within their caps, and its page address
// is https or empty.
#include "presets/UpdateCheck.h"

#include "FuzzScratch.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const ManifestReading r = ReadUpdateManifest(body, "2026.9.1");
    FUZZ_CHECK(!r.newer || r.understood);
    FUZZ_CHECK(r.newer || r.offer.version.empty());
    FUZZ_CHECK(r.offer.pageUrl.empty() || r.offer.pageUrl.compare(0, 8, "https://") == 0);
    FUZZ_CHECK(r.offer.version.size() <= 32 && r.offer.date.size() <= 64 && r.offer.notes.size() <= 50);
    for (const std::string* text : {&r.offer.version, &r.offer.pageUrl, &r.offer.date})
        for (const char c : *text)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    for (const std::string& note : r.offer.notes) {
        FUZZ_CHECK(note.size() <= 500);
        for (const char c : note)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    return 0;
}

// Provenance block helpers (see ProvenanceText.h).
#include "ledger/ProvenanceText.h"

// Trims payload text, and estimates from parsed JSON how much memory its records would take before
// any of them is built.
std::string_view TrimProvenanceSpace(std::string_view text) {
    const char* kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

#include "documents/Json.h"
#include "documents/ProjectReader.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <algorithm>
#include <cstdint>

static uint64_t CountEventRecords(const JsonValue& events) {
    uint64_t count = 0;
    // Nested events count like outer ones: one event whose bounceSource lists two plain events
    // counts as 3.
    for (const JsonValue& element : events.elements()) count += 1 + CountEventRecords(element["bounceSource"]);
    return count;
}

bool ProvenanceRecordsFit(const JsonValue& events, const JsonValue& results, size_t jsonBytes) {
    const uint64_t bytes = CountEventRecords(events) * sizeof(TimelineEvent) +
                           results.elements().size() * kLayerBytesAtMost;
    // The budget grows with the text but never falls below kMinRecordBudgetBytes, so short texts
    // are not refused for their size alone.
    return bytes <= std::max<uint64_t>(kMinRecordBudgetBytes, uint64_t(jsonBytes) * kMaxRecordBytesPerFileByte);
}

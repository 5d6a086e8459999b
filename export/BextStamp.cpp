// The bext override, stamp and time reference (see BextStamp.h).
#include "export/BextStamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

// Keeps the print's texts in a per-thread record and copies them, with the current UTC date and
// time, into libsndfile's bext record. SetCodingHistory fills the record, ApplyBextStamp reads it
// while the file is being opened for writing, and ClearBwfOverrides empties it. Arming and writing
// must therefore share a thread. BwfTimeReference keeps no state, and Utf8PrefixLength does the
// cutting for ApplyBextStamp.
thread_local BwfOverrides gBwfOverrides;

void SetCodingHistory(const PrintIdentity& identity, const char* operation, const char* appVersion,
                      uint32_t sampleRate, int32_t channels) {
    char text[256];
    std::snprintf(text, sizeof text, "A=PCM,F=%u,W=24,M=%s,T=Quillfen %s %s %s", sampleRate,
                  channels < 2 ? "mono" : "stereo", appVersion ? appVersion : "", operation ? operation : "export",
                  identity.printRef.c_str());
    gBwfOverrides.originatorReference = identity.printToken;
    gBwfOverrides.codingHistory = text;
    // Both texts are stored even for an identity without a print id; this flag alone keeps them
    // out of the file.
    gBwfOverrides.armed = HasPrintId(identity);
}

void ClearBwfOverrides() {
    gBwfOverrides.originatorReference.clear();
    gBwfOverrides.codingHistory.clear();
    gBwfOverrides.armed = false;
}

void ApplyBextStamp(SF_BROADCAST_INFO& bext) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) {
        char date[16], clock[16];
        // The ten characters fill the field exactly, so no NUL is copied; if formatting fails, the
        // field stays as it was.
        if (std::strftime(date, sizeof date, "%Y-%m-%d", &utc) == 10) std::memcpy(bext.origination_date, date, 10);
        if (std::strftime(clock, sizeof clock, "%H:%M:%S", &utc) == 8) std::memcpy(bext.origination_time, clock, 8);
    }
    if (!gBwfOverrides.armed) return;
    const std::string& reference = gBwfOverrides.originatorReference;
    // Zeroed first so that a reference shorter than the field leaves no old bytes behind it.
    std::memset(bext.originator_reference, 0, sizeof bext.originator_reference);
    std::memcpy(bext.originator_reference, reference.data(),
                std::min(reference.size(), sizeof bext.originator_reference));
    // The field keeps a terminating NUL: libsndfile measures it with strlen.
    const size_t n = Utf8PrefixLength(gBwfOverrides.codingHistory, sizeof bext.coding_history - 1);
    std::memset(bext.coding_history, 0, sizeof bext.coding_history);
    std::memcpy(bext.coding_history, gBwfOverrides.codingHistory.data(), n);
    bext.coding_history_size = static_cast<uint32_t>(n);
}

uint64_t BwfTimeReference(double startSeconds, int32_t sampleRate) {
    if (sampleRate <= 0 || !std::isfinite(startSeconds) || startSeconds <= 0.0) return 0;
    const double samples = startSeconds * static_cast<double>(sampleRate);
    // Keeps llround inside the range of a 64-bit integer; 1.5 s at 48,000 Hz gives 72,000.
    if (samples >= 9.0e18) return 0;
    return static_cast<uint64_t>(std::llround(samples));
}

size_t Utf8PrefixLength(std::string_view text, size_t limit) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0) break;
        size_t length = 1;
        // ASCII, stray continuation bytes and impossible leads such as 0xC0 or 0xF5 keep length 1.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
        // A sequence cut short or with a bad continuation counts its lead
        // byte alone, so the cut never lands inside a valid character.
        for (size_t k = 1; k < length; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
        // With limit 2, "aé" stops here at i = 1, since 1 + 2 > 2, and returns 1.
        if (i + length > limit) break;
        i += length;
    }
    return i;
}

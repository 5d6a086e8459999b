/*
 * Answers two kinds of question about channels: how wide busses are and where their tracks start,
 * and what a single bus declares. The layout-wide sums take each width from BusWidth, while the
 * per-bus functions read the declared slots directly. Looking up a track's layout code and naming
 * the track share one slot search, so both agree on which slot holds a channel.
 */
#include "model/BusChannels.h"

#include "model/TrackLayout.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

int32_t ChannelCountForLayout(int32_t code) {
    switch (code) {
        case 0: return 1;
        case 2: return 6;
        case 3: return 8;
        default: return 2;
    }
}

int32_t TemplateBusChannels(const TrackGroup& group) {
    const int32_t count = std::min(group.slotCount, kBusSlots);
    int64_t sum = 0;  // wide: a corrupt declaration must not overflow
    for (int32_t s = 0; s < count; ++s) sum += group.slots[s].n;
    // The 64-bit sum saturates at the int32_t limits instead of wrapping.
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

uint32_t TotalBusChannels(const TrackLayout& layout) {
    uint32_t sum = 0;
    for (int32_t g = 0; g < layout.busCount; ++g) sum += static_cast<uint32_t>(BusWidth(layout, g));
    return sum;
}

int32_t GroupFirstTrack(const TrackLayout& layout, int32_t group) {
    int32_t first = 0;
    const int32_t count = std::min(layout.busCount, kMaxBusses);
    for (int32_t k = 0; k < count; ++k) {
        int32_t bus = layout.busOrder[k];
        // An order entry that names no existing bus falls back to the bus numbered like its
        // position. With widths 2, 6, 1 and order 2, 0, 1, bus 1 starts at track 1 + 2 = 3.
        if (bus < 0 || bus >= layout.busCount) bus = k;
        if (bus == group) break;
        first += BusWidth(layout, bus);
    }
    return first;
}

namespace {

// The slot holding `channel` and the channel's position within it, walking
// the declared slots with positive n; false beyond the declaration.
bool FindDeclaredSlot(const TrackGroup& group, int64_t channel, int32_t& slot, int64_t& within) {
    if (group.slotCount < 1 || channel < 0) return false;
    const int32_t count = std::min(group.slotCount, kBusSlots);
    int64_t sum = 0;
    for (int32_t s = 0; s < count; ++s) {
        const int32_t n = group.slots[s].n;
        if (n <= 0) continue;
        // With slot sizes 2, 0, 6, channel 3 passes slot 0 (sum 2), skips slot 1 and lands in slot
        // 2, since 2 + 6 > 3, at position 1.
        if (sum + n > channel) {
            slot = s;
            within = channel - sum;
            return true;
        }
        sum += n;
    }
    return false;
}

}  // namespace

bool DeclaredChannelToSubTrack(const TrackGroup& group, int32_t channel, int32_t& code) {
    int32_t slot = 0;
    int64_t within = 0;
    if (!FindDeclaredSlot(group, channel, slot, within)) return false;
    code = std::clamp(group.slots[slot].fmt, 0, 3);
    return true;
}

void DeclaredTrackName(const TrackGroup& group, uint32_t channel, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    // The bounded length lets a name fill its whole array without a terminator; the label below is
    // handled alike.
    const std::string_view busName(group.name, strnlen(group.name, sizeof group.name));
    int32_t slot = 0;
    int64_t within = 0;
    if (FindDeclaredSlot(group, channel, slot, within) && group.slots[slot].label[0] != '\0') {
        const TrackSlot& s = group.slots[slot];
        std::snprintf(buffer, size, "%.*s %.*s %lld", static_cast<int>(busName.size()), busName.data(),
                      static_cast<int>(strnlen(s.label, sizeof s.label)), s.label,
                      static_cast<long long>(within + 1));
        return;
    }
    // Widened before adding 1, so the highest channel number does not wrap to 0.
    std::snprintf(buffer, size, "%.*s %02llu", static_cast<int>(busName.size()), busName.data(),
                  static_cast<unsigned long long>(channel) + 1);
}

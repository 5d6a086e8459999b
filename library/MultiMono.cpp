// Multi-mono grouping (see MultiMono.h).
#include "library/MultiMono.h"

#include "library/SfxLibrary.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

namespace {

// Finds mono files that are the channels of one recording and marks them with a shared groupId and
// a channel slot each. ParseSoundFileName splits a name into base and suffix slot, and
// GroupMultiMonoFiles collects candidates by folder and base, then accepts or rejects each set as
// a whole. The id is a hash of folder and base, so it does not depend on the order of the list.
// Sounds outside a set carry groupId 0 and groupChannel -1.
struct ChannelSuffix {
    std::string_view upper;
    int32_t slot;
};

constexpr ChannelSuffix kSuffixes[] = {
    {"L", 0},   {"R", 1},   {"C", 2},    {"LFE", 3},  {"LS", 4},   {"RS", 5},
    {"LRS", 6}, {"RRS", 7}, {"LTF", 8},  {"RTF", 9},  {"LTR", 10}, {"RTR", 11},
};

// The cast to unsigned char keeps bytes above 0x7F from being sign-extended into the high bits. A
// result of 0 becomes 1, because groupId 0 means ungrouped.
uint64_t GroupKeyHash(const std::string& key) {
    uint64_t hash = 0x14650fb0739d0383ULL;
    for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash == 0 ? 1 : hash;
}

// The path without its last element and without the separators before it.
std::string_view FolderOf(std::string_view path) {
    // "fx//Rain_L.wav" is cut at the second slash to "fx/" and then trimmed to "fx", so doubled
    // separators do not split a set. The result is a view into path and must not outlive it.
    const size_t last = path.find_last_of("/\\");
    if (last == std::string_view::npos)
        return {};
    std::string_view folder = path.substr(0, last);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.remove_suffix(1);
    return folder;
}

// Rounded sample rate and frame count; false when either is not a usable
// positive number (a broken or unmeasured file is never grouped).
bool RoundedShape(const AnalysedSound& sound, int64_t& rate, int64_t& frames) {
    const double sr = static_cast<double>(sound.sampleRate);
    const double length = static_cast<double>(sound.duration) * sr;
    // Tested before rounding, because llround has no defined result for NaN or for values beyond
    // 64 bits. A zero rate or length still passes here and is turned down by GroupMultiMonoFiles.
    // For scale, 2.5 s at 48000 Hz gives 120000 frames.
    if (!std::isfinite(sr) || !std::isfinite(length) || sr > 1e15 || length > 1e15)
        return false;
    rate = std::llround(sr);
    frames = std::llround(length);
    return true;
}

struct Candidate {
    size_t index;
    int32_t slot;
};

} // namespace

int32_t ParseSoundFileName(const std::string& stem, std::string& base) {
    if (stem.empty())
        return -1;
    const size_t p = stem.find_last_of("._-");
    // The separator needs text on both sides: "_L" has no base and "Rain_" has no suffix.
    if (p == std::string::npos || p == 0 || p + 1 == stem.size())
        return -1;
    std::string suffix = stem.substr(p + 1);
    // The longest suffix in the table has three letters. A longer one to be added there needs this
    // limit raised too.
    if (suffix.size() > 3)
        return -1;
    // Upper-cases ASCII letters only, independent of the locale, to match the table's spelling:
    // "Rain_Lfe" gives base "Rain" and slot 3.
    for (char& c : suffix)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    for (const ChannelSuffix& known : kSuffixes) {
        if (suffix == known.upper) {
            base = stem.substr(0, p);
            return known.slot;
        }
    }
    return -1;
}

void GroupMultiMonoFiles(std::vector<AnalysedSound>& files) {
    for (AnalysedSound& sound : files) {
        sound.groupId = 0;
        sound.groupChannel = -1;
    }
    // Keys in first-seen order so the work does not depend on hash order.
    std::unordered_map<std::string, std::vector<Candidate>> sets;
    // Points at the map's own keys. Elements of an unordered_map do not move when it rehashes, so
    // the pointers stay valid as long as nothing is erased.
    std::vector<const std::string*> order;
    std::string base;
    for (size_t i = 0; i < files.size(); ++i) {
        const AnalysedSound& sound = files[i];
        if (sound.channels != 1)
            continue;
        const int32_t slot = ParseSoundFileName(sound.name, base);
        if (slot < 0)
            continue;
        // The line break keeps folder and base apart, so folder "a" with base "bc" differs from
        // "ab" with "c". Case is kept: "rain_L" and "Rain_R" do not pair.
        std::string key(FolderOf(sound.path));
        key.push_back('\n');
        key += base;
        auto [it, inserted] = sets.try_emplace(std::move(key));
        if (inserted)
            order.push_back(&it->first);
        it->second.push_back({i, slot});
    }
    for (const std::string* key : order) {
        const std::vector<Candidate>& members = sets.at(*key);
        if (members.size() < 2)
            continue;
        // The first member sets the shape that the others must equal exactly after rounding.
        int64_t rate = 0, frames = 0;
        if (!RoundedShape(files[members[0].index], rate, frames) || rate < 1 || frames < 1)
            continue;
        bool ok = true;
        uint32_t usedSlots = 0;
        for (const Candidate& member : members) {
            int64_t r = 0, f = 0;
            // One bit per slot, 0 to 11, reveals duplicates. "Rain_L" and "Rain-L" share the base
            // "Rain" and both claim bit 0, which rejects the whole set, including a matching
            // "Rain_R".
            const uint32_t bit = 1u << member.slot;
            if (!RoundedShape(files[member.index], r, f) || r != rate || f != frames ||
                (usedSlots & bit) != 0) {
                ok = false;
                break;
            }
            usedSlots |= bit;
        }
        if (!ok)
            continue;
        // Reached only when each member has passed, so a set is never marked in part.
        const uint64_t id = GroupKeyHash(*key);
        for (const Candidate& member : members) {
            files[member.index].groupId = id;
            files[member.index].groupChannel = member.slot;
        }
    }
}

void RegroupLibraryFiles(std::vector<AnalysedSound>& files, bool groupingDisabled) {
    if (!groupingDisabled) {
        GroupMultiMonoFiles(files);
        return;
    }
    // Clears marks left by an earlier grouping, so switching it off takes effect on sounds that
    // are already loaded.
    for (AnalysedSound& sound : files) {
        sound.groupId = 0;
        sound.groupChannel = -1;
    }
}

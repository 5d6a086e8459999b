// Track list import: see TrackListImport.h.
#include "interchange/TrackListImport.h"

#include "interchange/SessionTextReader.h"
#include "model/BusTemplate.h"
#include "model/FixedText.h"
#include "model/TrackLayout.h"

#include <algorithm>
#include <cctype>

namespace {

// Format words in brackets or as a name suffix.
int32_t SuffixFormat(const std::string& lower) {
    // Wider layouts fold into four codes: LCR up to 6.1 counts as 2, and 7.0 up to 9.1.6 as 3. The
    // match is exact on lower-cased text, so callers lower and trim first.
    static const std::pair<const char*, int32_t> kWords[] = {
        {"mono", 0}, {"stereo", 1}, {"lcr", 2},   {"quad", 2},  {"5.0", 2},   {"5.1", 2},   {"6.0", 2},  {"6.1", 2},
        {"7.0", 3},  {"7.1", 3},    {"7.1.2", 3}, {"7.1.4", 3}, {"9.1.4", 3}, {"9.1.6", 3}};
    for (const auto& [word, code] : kWords)
        if (lower == word) return code;
    return -1;
}

// Format words of a plain list's second column.
int32_t ListFormat(const std::string& lower) {
    // This set is narrower than SuffixFormat's: a word such as "quad" gives -1 here, which leaves
    // the format open for ReadEntry.
    if (lower == "mono") return 0;
    if (lower == "stereo") return 1;
    if (lower == "5.1") return 2;
    if (lower == "7.1") return 3;
    return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Turns one track name into an entry by peeling from the end: a bracketed format, then a format
// word after the last separator, else a channel suffix and number.
TrackListEntry ReadEntry(std::string name, const std::string& listFormat) {
    TrackListEntry entry;
    int32_t fmt = -1;
    name = SplitTrackFormatSuffix(name, fmt);
    if (name.empty()) return entry;
    // A bracketed format in the name wins; the list's second column is consulted only when there
    // was none.
    if (fmt == -1) fmt = ListFormat(LowerAscii(listFormat));
    const size_t sep = name.find_last_of(" _-");
    if (sep != std::string::npos && sep != 0 && sep + 1 < name.size()) {
        const int32_t c = SuffixFormat(LowerAscii(name.substr(sep + 1)));
        // The last word is dropped only if it repeats the known format, or is "mono" with no
        // format known. "Bed_Mono" gives "Bed" with fmt 0, while "Pad Stereo" with no other format
        // keeps its whole name and stays at -1.
        if (c >= 0 && (c == fmt || (c == 0 && fmt == -1))) {
            std::string base = TrimBlanks(name.substr(0, sep));
            while (!base.empty() && (base.back() == ' ' || base.back() == '_' || base.back() == '-')) base.pop_back();
            if (!base.empty()) {
                entry.name = base;
                entry.fmt = fmt == -1 ? c : fmt;
                return entry;
            }
        }
    }
    int32_t channel = -1;
    const std::string base = SplitChannelSuffix(name, channel);
    // A name made only of digits, such as "12", strips down to nothing, so the full name is kept
    // instead.
    entry.name = base.empty() ? name : base;
    entry.channel = channel;
    entry.fmt = fmt;
    return entry;
}

} // namespace

int FindTrackNameKey(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // Must be lower case, since the line's characters are lowered before comparing.
    static const char kKey[] = "track name:";
    const size_t n = sizeof kKey - 1;
    // Keeps line[at + i] below within the line; at never exceeds line.size(), so the subtraction
    // cannot wrap.
    if (line.size() - at < n) return -1;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[at + i])) != kKey[i]) return -1;
    return static_cast<int>(at + n);
}

// Lets headings match however they are spaced or punctuated: "T R A C K  L I S T I N G" becomes
// "TRACKLISTING", and the hyphen of "PLUG-INS" disappears.
std::string LettersUpper(const std::string& line) {
    std::string out;
    for (char c : line)
        if (std::isalpha(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string SplitTrackFormatSuffix(const std::string& raw, int32_t& fmt) {
    const std::string text = TrimBlanks(raw);
    if (text.size() < 3 || text.back() != ')') return text;
    const size_t open = text.rfind('(');
    // A bracket at the very start would leave no name, so such text is returned whole.
    if (open == std::string::npos || open == 0) return text;
    // The length leaves out both brackets: "FX (5.1)" has 8 characters with "(" at 3, so 8 - 3 - 2
    // = 3 characters, "5.1".
    const int32_t code = SuffixFormat(LowerAscii(TrimBlanks(text.substr(open + 1, text.size() - open - 2))));
    // An unknown word, as in "FX (old)", stays part of the name and fmt keeps the caller's value.
    if (code < 0) return text;
    fmt = code;
    return TrimBlanks(text.substr(0, open));
}

std::string SplitChannelSuffix(const std::string& name, int32_t& channel) {
    // The position in this table is the channel index. The leading dot keeps the endings apart:
    // "x.Lrs" does not match ".rs".
    static const char* kSuffixes[] = {".l", ".r", ".c", ".lfe", ".ls", ".rs", ".lrs", ".rrs"};
    channel = -1;
    std::string base = name;
    const std::string lower = LowerAscii(name);
    for (int32_t i = 0; i < 8; ++i) {
        const std::string suffix = kSuffixes[i];
        // The strict size test means a name that is only a suffix, such as ".L", is not split.
        if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
            channel = i;
            base.resize(base.size() - suffix.size());
            break;
        }
    }
    while (!base.empty() && IsDigit(base.back())) base.pop_back();
    while (!base.empty() && (base.back() == ' ' || base.back() == '_' || base.back() == '-' || base.back() == '.')) base.pop_back();
    // Digits go first, then separators, one pass each: "Amb 2.L" becomes "Amb 2", "Amb " and then
    // "Amb", but "FX 1-2" ends as "FX 1".
    return base;
}

// Works in passes: read all lines, find the track listing, parse names into entries, split off
// labels, then group neighbouring entries into busses. A file that cannot be read leaves busses
// empty and found false.
void ImportProToolsTrackLayout(std::vector<TrackListBus>& busses, const std::string& path, bool& found) {
    found = false;
    busses.clear();
    std::vector<std::string> lines;
    if (!ForEachSessionTextLine(path, [&](const std::string& line) {
            lines.push_back(line);
            return true;
        }))
        return;
    size_t start = 0, end = lines.size();
    bool started = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string letters = LettersUpper(lines[i]);
        if (letters == "TRACKLISTING") {
            start = i + 1;
            started = true;
        } else if (started && (letters == "MARKERSLISTING" || letters == "PLUGINSLISTING")) {
            end = i;
            break;
        }
    }
    bool sessionText = false;
    for (size_t i = start; i < end && !sessionText; ++i) sessionText = FindTrackNameKey(lines[i]) >= 0;
    // Without a single "track name:" line in the range, the file is taken as a plain list and read
    // from its first line to its last, whatever headings it holds.
    const size_t from = sessionText ? start : 0, to = sessionText ? end : lines.size();

    std::vector<TrackListEntry> entries;
    for (size_t i = from; i < to; ++i) {
        const std::string& line = lines[i];
        std::string name, listFormat;
        if (sessionText) {
            const int key = FindTrackNameKey(line);
            if (key < 0) continue;
            name = TrimBlanks(line.substr(static_cast<size_t>(key)));
        } else {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) listFormat = TrimBlanks(line.substr(tab + 1));
            // With no tab, tab is npos and substr takes the whole line.
            name = TrimBlanks(line.substr(0, tab));
        }
        // Skips blank names and names starting with "#", in both kinds of file.
        if (name.empty() || name[0] == '#') continue;
        TrackListEntry entry = ReadEntry(name, listFormat);
        if (!entry.name.empty()) entries.push_back(std::move(entry));
    }
    for (TrackListEntry& entry : entries) {
        // back() relies on the pass above having kept no empty name. A name that ends in a digit
        // has no label after its number.
        if (IsDigit(entry.name.back())) continue;
        // Searches backwards for the last space that follows a digit: "FX 1 Boom" becomes name "FX
        // 1" with label "Boom", so "FX 1 Whoosh" right after it joins the same bus. Stopping at 1
        // keeps i - 1 valid.
        for (size_t i = entry.name.size(); i-- > 1;) {
            if (entry.name[i] == ' ' && IsDigit(entry.name[i - 1])) {
                entry.label = TrimBlanks(entry.name.substr(i + 1));
                entry.name = TrimBlanks(entry.name.substr(0, i));
                break;
            }
        }
    }
    // Only neighbouring entries with equal names share a bus; the same name further down starts
    // another one.
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        while (j < entries.size() && entries[j].name == entries[i].name) ++j;
        TrackListBus bus;
        bus.name = entries[i].name;
        const size_t count = j - i;
        auto slot = [](int32_t n, int32_t fmt, const std::string& label) {
            TrackSlot s;
            s.n = std::max(1, n);
            s.fmt = fmt;
            SetFixedText(s.label, label);
            return s;
        };
        // With suffixes but no stated format, the width is inferred from how soon the first
        // entry's channel comes round again.
        if (entries[i].fmt == -1 && entries[i].channel >= 0) {
            // Stays at count when the channel never recurs, so a lone "Amb.L", "Amb.R" pair has
            // period 2.
            size_t period = count;
            for (size_t k = i + 1; k < j; ++k)
                if (entries[k].channel == entries[i].channel) {
                    period = k - i;
                    break;
                }
            const auto n = static_cast<int32_t>(count);
            // L, R, L, R has period 2 and count 4, giving one slot of 2 stereo tracks. An uneven
            // run such as L, R, L, or a period like 3, falls through to mono tracks.
            if (period == 2 && count % 2 == 0) bus.slots.push_back(slot(n / 2, 1, ""));
            else if (period == 6 && count % 6 == 0) bus.slots.push_back(slot(n / 6, 2, ""));
            else if (period == 8 && count % 8 == 0) bus.slots.push_back(slot(n / 8, 3, ""));
            else bus.slots.push_back(slot(n, 0, ""));
        } else {
            for (size_t k = i; k < j;) {
                size_t m = k;
                // An unknown format counts as mono here, so it joins a neighbouring mono run with
                // the same label.
                const int32_t fmt = std::max(0, entries[k].fmt);
                while (m < j && std::max(0, entries[m].fmt) == fmt && entries[m].label == entries[k].label) ++m;
                // Runs beyond kBusSlots are dropped, but k still advances past them.
                if (bus.slots.size() < kBusSlots) bus.slots.push_back(slot(static_cast<int32_t>(m - k), fmt, entries[k].label));
                k = m;
            }
        }
        busses.push_back(std::move(bus));
        i = j;
    }
    found = !busses.empty();
}

bool ApplyTrackListLayout(const std::vector<TrackListBus>& busses, const std::string& templateName, int32_t& pinsReflowed) {
    pinsReflowed = 0;
    // Checked before anything is built: layout.buses is indexed by bus number below, and an early
    // return leaves the document untouched.
    if (busses.empty() || busses.size() > static_cast<size_t>(kMaxBusses)) return false;
    BusTemplate layout;
    layout.name = templateName;
    const auto n = static_cast<int32_t>(busses.size());
    layout.busCount = n;
    for (int32_t i = 0; i < n; ++i) {
        layout.busOrder[i] = i;
        BusTemplateBus& bus = layout.buses[i];
        SetFixedText(bus.name, busses[static_cast<size_t>(i)].name);
        bus.colorIdx = i;
        bus.targetLUFS = -24.0f;
        const std::vector<TrackSlot>& slots = busses[static_cast<size_t>(i)].slots;
        bus.slotCount = static_cast<int32_t>(std::min<size_t>(slots.size(), kBusSlots));
        for (int32_t s = 0; s < bus.slotCount; ++s) bus.slots[s] = slots[static_cast<size_t>(s)];
    }
    // With a single bus this is 0, so every home falls on that bus.
    const int32_t second = std::min(1, n - 1);
    // One entry per shape type, in the order named at the end of the line. Three busses give 0, 1,
    // 1, 2, 0, 0, 2.
    const int32_t homes[kShapeTypeCount] = {0, second, second, n - 1, 0, 0, n - 1};  // Spot Bloom Contour Fill Scatter Clip Bed
    std::copy(std::begin(homes), std::end(homes), layout.shapeHome);
    pinsReflowed = ApplyTrackLayout(layout);
    return true;
}

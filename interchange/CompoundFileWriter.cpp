// Compound file layout, in this order after the 512-byte header:
//   big streams (4096 bytes and more), the mini stream (the small streams in
//   64-byte mini sectors, itself a chain of the root entry), the mini FAT,
//   the directory, the FAT, and DIFAT sectors when the FAT needs more than
//   the header's 109 entries.
// Each storage's children form a binary search tree ordered by name length,
// then by upper-cased name; it is built balanced and coloured so that it is
// a valid red-black tree (the deepest level red when it is not full).
#include "interchange/CompoundFileWriter.h"

#include "interchange/LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// The whole layout is built on version 3's 512-byte sectors; the header fields written at the end
// must agree with these sizes.
constexpr uint32_t kSector = 512;
constexpr uint32_t kMiniSector = 64;
constexpr uint32_t kMiniCutoff = 4096;
// kFreeSect and kNoStream share a value but not a use: one marks free table slots, the other a
// missing link in the directory.
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Overwrites bytes in place, so the string must already reach past at + 1.
void PutU16(std::string& out, size_t at, uint16_t v) {
    out[at] = static_cast<char>(v);
    out[at + 1] = static_cast<char>(v >> 8);
}
void PutU32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}
void AppendU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Folds only a to z; other characters are compared as they are.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Length counts before spelling, so "Zz" comes before "abc". Readers search the tree by this same
// rule, and another order would make them miss entries.
bool NameLess(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return Upper(a[i]) < Upper(b[i]);
    return false;
}

// Names that differ only in the case of a to z count as equal.
bool NameEqual(const std::u16string& a, const std::u16string& b) { return !NameLess(a, b) && !NameLess(b, a); }

// Each byte becomes one UTF-16 unit, with no UTF-8 decoding. The loop variable is unsigned so that
// bytes from 0x80 up are not sign-extended.
std::u16string Ascii16(const std::string& name) {
    std::u16string out;
    for (unsigned char c : name) out += static_cast<char16_t>(c);
    return out;
}

// One per tree node, at the same index. The defaults already describe an empty stream: size 0 and
// a start at the end of chain.
struct DirEntry {
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    uint8_t colour = 1;  // 0 red, 1 black
    uint32_t start = kEndOfChain;
    uint64_t size = 0;
};

// Sectors as they are laid out, with their FAT chain.
struct Layout {
    explicit Layout(std::string& o) : body(o) {}
    std::vector<uint32_t> fat;
    std::string& body;  // the file, after its header sector

    // Appends data to the body as consecutive sectors, links them in fat and returns the first
    // one's number. Both grow together, so fat.size() is the number of the next sector. With 5
    // entries present, 1000 bytes become sectors 5 and 6, with the links 6 and end of chain, and
    // 24 zero bytes of padding.
    uint32_t Chain(const uint8_t* data, size_t size) {
        if (size == 0) return kEndOfChain;
        const auto count = static_cast<uint32_t>((size + kSector - 1) / kSector);
        const auto first = static_cast<uint32_t>(fat.size());
        for (uint32_t i = 0; i < count; ++i) fat.push_back(i + 1 < count ? first + i + 1 : kEndOfChain);
        body.append(reinterpret_cast<const char*>(data), size);
        // The outer remainder gives no padding when size is already a multiple of 512.
        body.append((kSector - size % kSector) % kSector, '\0');
        return first;
    }
};

} // namespace

// parent must be the index of an existing storage, and the returned index stays valid because
// nodes are only appended. With a null clsid the node keeps its default one. Names are checked
// later, in BuildCompoundFile.
uint32_t AddCompoundStorage(CompoundTree& tree, uint32_t parent, const std::string& name, const uint8_t clsid[16]) {
    CompoundNode node;
    node.name = Ascii16(name);
    node.storage = true;
    if (clsid) std::memcpy(node.clsid, clsid, 16);
    tree.nodes.push_back(std::move(node));
    const auto index = static_cast<uint32_t>(tree.nodes.size() - 1);
    // The parent is looked up by index after the push_back, which may have moved the nodes; a
    // reference taken earlier would dangle.
    tree.nodes[parent].children.push_back(index);
    return index;
}

// Takes the bytes over by value, so a caller can move them in. The parent must be a storage, since
// BuildCompoundFile links children of storages only.
uint32_t AddCompoundStream(CompoundTree& tree, uint32_t parent, const std::string& name, std::vector<uint8_t> data) {
    CompoundNode node;
    node.name = Ascii16(name);
    node.data = std::move(data);
    tree.nodes.push_back(std::move(node));
    const auto index = static_cast<uint32_t>(tree.nodes.size() - 1);
    tree.nodes[parent].children.push_back(index);
    return index;
}

// A node's index becomes its directory entry number, so node 0 has to be the root storage. Name
// errors return before out is touched; from there on its old content is gone.
bool BuildCompoundFile(const CompoundTree& tree, const uint8_t headerClsid[16], std::string& out, std::string& why) {
    const std::vector<CompoundNode>& nodes = tree.nodes;
    std::vector<DirEntry> dir(nodes.size());

    // Children trees.
    for (uint32_t n = 0; n < nodes.size(); ++n) {
        if (!nodes[n].storage) continue;
        // The directory's name field has 64 bytes: 31 UTF-16 units and a terminator.
        if (nodes[n].name.size() > 31) {
            why = "the compound file name \"" + std::string(nodes[n].name.begin(), nodes[n].name.end()) + "\" is too long";
            return false;
        }
        std::vector<uint32_t> kids = nodes[n].children;
        std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) { return NameLess(nodes[a].name, nodes[b].name); });
        for (size_t i = 0; i < kids.size(); ++i) {
            if (nodes[kids[i]].name.size() > 31) {
                why = "the compound file name \"" +
                      std::string(nodes[kids[i]].name.begin(), nodes[kids[i]].name.end()) + "\" is too long";
                return false;
            }
            // Sorting has put equal names next to each other, so comparing neighbours finds every
            // duplicate.
            if (i > 0 && NameEqual(nodes[kids[i - 1]].name, nodes[kids[i]].name)) {
                why = "two entries named \"" + std::string(nodes[kids[i]].name.begin(), nodes[kids[i]].name.end()) +
                      "\" in one storage";
                return false;
            }
        }
        // Middle-split build; depth of every node for the colouring.
        std::vector<std::pair<uint32_t, int>> depths;
        // Example with five sorted children: 2 is the top, 1 and 4 lie below it, 0 and 3 at depth
        // 2. Halving the range each time fills every level but the deepest.
        std::function<uint32_t(size_t, size_t, int)> build = [&](size_t lo, size_t hi, int depth) -> uint32_t {
            if (lo >= hi) return kNoStream;
            const size_t mid = lo + (hi - lo) / 2;
            const uint32_t node = kids[mid];
            depths.emplace_back(node, depth);
            dir[node].left = build(lo, mid, depth + 1);
            dir[node].right = build(mid + 1, hi, depth + 1);
            return node;
        };
        dir[n].child = build(0, kids.size(), 0);
        int deepest = -1;
        for (const auto& [node, depth] : depths) deepest = std::max(deepest, depth);
        // A tree whose deepest level is d is full with 2^(d+1) - 1 nodes: 7 for depth 2, so the
        // five above are not.
        const bool full = deepest >= 0 && kids.size() == (size_t{1} << (deepest + 1)) - 1;
        // Red nodes thus have black parents and no children, and every path down passes the same
        // number of black nodes. A full tree is all black.
        for (const auto& [node, depth] : depths) dir[node].colour = depth == deepest && !full && deepest > 0 ? 0 : 1;
    }

    // Streams: big ones in sectors, small ones in the mini stream. The file
    // is laid out in out directly, sized once.
    uint64_t bigBytes = 0, miniBytes = 0;
    // Sizes are rounded up here just as the padding will do it later.
    for (const CompoundNode& node : nodes) {
        const uint64_t size = node.data.size();
        if (size >= kMiniCutoff) bigBytes += (size + kSector - 1) / kSector * kSector;
        else miniBytes += (size + kMiniSector - 1) / kMiniSector * kMiniSector;
    }
    // Used for the reservation only; an estimate that is too low costs a reallocation, not a wrong
    // file.
    const uint64_t sectorsEstimate = (bigBytes + miniBytes) / kSector + nodes.size() / 4 + miniBytes / kMiniSector / 128 + 16;
    out.clear();
    out.reserve(kSector + bigBytes + miniBytes + kSector + nodes.size() * 128 + sectorsEstimate / 128 * kSector * 2 +
                miniBytes / kMiniSector * 4 + 4 * kSector);
    out.assign(kSector, '\0');  // the header, filled in at the end
    Layout layout(out);
    std::vector<uint32_t> miniFat;
    std::string mini;
    mini.reserve(miniBytes);
    // Starts at 1 because the root's start and size are those of the mini stream, known only after
    // this loop.
    for (uint32_t n = 1; n < nodes.size(); ++n) {
        if (nodes[n].storage) {
            dir[n].start = 0;
            continue;
        }
        const std::vector<uint8_t>& data = nodes[n].data;
        dir[n].size = data.size();
        if (data.empty()) continue;
        // The test must use the cutoff stored in the header, since a reader picks the FAT or the
        // mini FAT by comparing the size with it.
        if (data.size() >= kMiniCutoff) {
            dir[n].start = layout.Chain(data.data(), data.size());
            continue;
        }
        const auto count = static_cast<uint32_t>((data.size() + kMiniSector - 1) / kMiniSector);
        dir[n].start = static_cast<uint32_t>(miniFat.size());
        // Links count mini sectors, not sectors. If miniFat has 3 entries, a stream of 100 bytes
        // starts at 3, adds the links 4 and end of chain, and is padded by 28 bytes.
        for (uint32_t i = 0; i < count; ++i) miniFat.push_back(i + 1 < count ? dir[n].start + i + 1 : kEndOfChain);
        mini.append(reinterpret_cast<const char*>(data.data()), data.size());
        mini.append((kMiniSector - data.size() % kMiniSector) % kMiniSector, '\0');
    }
    // Without small streams mini is empty, and Chain returns the end-of-chain mark without adding
    // a sector.
    dir[0].start = layout.Chain(reinterpret_cast<const uint8_t*>(mini.data()), mini.size());
    dir[0].size = mini.size();
    uint32_t firstMiniFat = kEndOfChain, miniFatSectors = 0;
    if (!miniFat.empty()) {
        std::string bytes;
        for (uint32_t v : miniFat) AppendU32(bytes, v);
        while (bytes.size() % kSector) AppendU32(bytes, kFreeSect);
        miniFatSectors = static_cast<uint32_t>(bytes.size() / kSector);
        firstMiniFat = layout.Chain(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // Directory.
    std::string entries(((nodes.size() + 3) / 4) * 4 * 128, '\0');
    // Four entries fill a sector, so five nodes give eight slots. The spare ones keep type 0 from
    // the zero fill but need explicit links, since 0 would point to the root.
    for (size_t e = 0; e < entries.size() / 128; ++e) {
        const size_t at = e * 128;
        if (e >= nodes.size()) {
            PutU32(entries, at + 68, kNoStream);
            PutU32(entries, at + 72, kNoStream);
            PutU32(entries, at + 76, kNoStream);
            continue;
        }
        const CompoundNode& node = nodes[e];
        for (size_t i = 0; i < node.name.size(); ++i) PutU16(entries, at + 2 * i, node.name[i]);
        // Counts bytes and includes the terminator: a name of 4 characters gives 10.
        PutU16(entries, at + 64, static_cast<uint16_t>((node.name.size() + 1) * 2));
        entries[at + 66] = static_cast<char>(e == 0 ? 5 : node.storage ? 1 : 2);
        entries[at + 67] = static_cast<char>(dir[e].colour);
        PutU32(entries, at + 68, dir[e].left);
        PutU32(entries, at + 72, dir[e].right);
        PutU32(entries, at + 76, dir[e].child);
        if (node.storage) std::memcpy(&entries[at + 80], node.clsid, 16);
        PutU32(entries, at + 116, dir[e].start);
        PutU32(entries, at + 120, static_cast<uint32_t>(dir[e].size));
        PutU32(entries, at + 124, 0);  // version 3: the size's high half stays 0
    }
    const uint32_t firstDir = layout.Chain(reinterpret_cast<const uint8_t*>(entries.data()), entries.size());

    // FAT and DIFAT: their own sectors count in the FAT.
    const auto used = static_cast<uint32_t>(layout.fat.size());
    constexpr uint32_t kPerSector = kSector / 4;
    uint32_t fatSectors = 0, difatSectors = 0;
    // The FAT also has to describe its own sectors and the DIFAT's, so the counts are repeated
    // until they settle. With 128 sectors used, the first pass gives 1 FAT sector, the second 256
    // / 128 = 2, and the third confirms 2.
    for (;;) {
        const uint32_t fat = (used + fatSectors + difatSectors + kPerSector - 1) / kPerSector;
        // A DIFAT sector lists 127 FAT sectors, its last slot being the link: 236 FAT sectors need
        // one, 237 need two.
        const uint32_t difat = fat > 109 ? (fat - 109 + kPerSector - 2) / (kPerSector - 1) : 0;
        if (fat == fatSectors && difat == difatSectors) break;
        fatSectors = fat;
        difatSectors = difat;
    }
    std::vector<uint32_t> fat = layout.fat;
    // FAT sectors come first and DIFAT sectors after them, the order in which they are appended to
    // out below.
    for (uint32_t i = 0; i < fatSectors; ++i) fat.push_back(kFatSect);
    for (uint32_t i = 0; i < difatSectors; ++i) fat.push_back(kDifSect);
    // Only ever grows the table, as the loop above made room for all entries.
    fat.resize(size_t{fatSectors} * kPerSector, kFreeSect);

    std::string header(kSector, '\0');
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(&header[0], kMagic, 8);
    std::memcpy(&header[8], headerClsid, 16);
    // The version, byte-order mark and sector shifts set here are ones that OpenCompoundFile
    // accepts.
    PutU16(header, 24, 0x003E);
    PutU16(header, 26, 3);
    PutU16(header, 28, 0xFFFE);
    PutU16(header, 30, 9);
    PutU16(header, 32, 6);
    PutU32(header, 40, 0);  // directory sectors: 0 in version 3
    PutU32(header, 44, fatSectors);
    PutU32(header, 48, firstDir);
    PutU32(header, 56, kMiniCutoff);
    PutU32(header, 60, firstMiniFat);
    PutU32(header, 64, miniFatSectors);
    // The DIFAT starts right behind the FAT, whose own first sector is number used.
    PutU32(header, 68, difatSectors ? used + fatSectors : kEndOfChain);
    PutU32(header, 72, difatSectors);
    for (uint32_t i = 0; i < 109; ++i) PutU32(header, 76 + 4 * i, i < fatSectors ? used + i : kFreeSect);

    // The replacement is as long as the reserved sector, so nothing after it shifts.
    out.replace(0, kSector, header);
    // Appended directly and not through Chain, because these sectors are already marked in the
    // table and have no chain of their own.
    for (uint32_t v : fat) AppendU32(out, v);
    for (uint32_t d = 0; d < difatSectors; ++d) {
        for (uint32_t i = 0; i < kPerSector - 1; ++i) {
            // The header covers FAT sectors 0 to 108, so the first DIFAT sector starts at 109 and
            // the second at 109 + 127 = 236.
            const uint32_t k = 109 + d * (kPerSector - 1) + i;
            AppendU32(out, k < fatSectors ? used + k : kFreeSect);
        }
        AppendU32(out, d + 1 < difatSectors ? used + fatSectors + d + 1 : kEndOfChain);
    }
    return true;
}

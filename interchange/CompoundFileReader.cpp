// Compound file reading: header, DIFAT, FAT, directory, mini stream.
#include "interchange/CompoundFileReader.h"

#include "interchange/AafTypes.h"
#include "interchange/LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The highest number a real sector can have; the values above it are markers such as end of chain
// or free.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift, since a top byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Loops because pread may deliver fewer bytes than asked. The end of the file counts as failure,
// so true means the whole buffer is filled.
bool ReadAt(const CompoundFile& file, uint64_t offset, void* buffer, size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = pread(file.file.fd, out, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sectors that exist in the file after the header sector.
uint64_t SectorCount(const CompoundFile& file) {
    // The header takes one full sector, and a partial sector at the end is not counted: 2000 bytes
    // with 512-byte sectors give (2000 - 512) / 512 = 2.
    return file.fileSize <= file.sectorSize ? 0 : (file.fileSize - file.sectorSize) / file.sectorSize;
}

// Sector 0 starts right after the header sector, hence the + 1: sector 3 of 512 bytes lies at
// 2048. The sum is done in 64 bits so that a large sector number cannot wrap.
uint64_t SectorOffset(const CompoundFile& file, uint32_t sector) {
    return (uint64_t{sector} + 1) * file.sectorSize;
}

// out must have room for sectorSize bytes. The count is tested first, so marker values and numbers
// beyond the file fail without a read.
bool ReadSector(const CompoundFile& file, uint32_t sector, uint8_t* out) {
    return sector < SectorCount(file) && ReadAt(file, SectorOffset(file, sector), out, file.sectorSize);
}

// Reads size bytes at offset of the data a chain of sectors holds; runs of
// consecutive sectors are read at once.
bool ReadChain(const CompoundFile& file, const std::vector<uint32_t>& chain, uint64_t offset, uint8_t* out, size_t size) {
    // Example with 512-byte sectors, chain {7, 8, 20}, offset 600 and size 900: the first pass
    // starts 88 bytes into sector 8 and reads 424 bytes, as 20 does not follow 8. The second reads
    // the other 476 from sector 20.
    while (size > 0) {
        size_t index = static_cast<size_t>(offset / file.sectorSize);
        if (index >= chain.size()) return false;
        const uint32_t within = static_cast<uint32_t>(offset % file.sectorSize);
        size_t run = file.sectorSize - within;
        while (run < size && index + 1 < chain.size() && chain[index + 1] == chain[index] + 1) {
            ++index;
            run += file.sectorSize;
        }
        // Whole sectors were added to the run, so it may overshoot what is still wanted.
        run = std::min(run, size);
        // index has moved to the end of the run by now, so the first sector is worked out again
        // from offset.
        const uint32_t first = chain[static_cast<size_t>(offset / file.sectorSize)];
        // The run is contiguous in the file, so testing its first sector and its last byte covers
        // every sector between.
        if (uint64_t{first} >= SectorCount(file) ||
            SectorOffset(file, first) + within + run > file.fileSize ||
            !ReadAt(file, SectorOffset(file, first) + within, out, run))
            return false;
        out += run;
        offset += run;
        size -= run;
    }
    return true;
}

// The chain from start through a table (the FAT or the mini FAT); at most
// limit links, every sector below bound.
// With stopAtLimit the chain ends quietly after limit links (a stream needs
// no more than its size); otherwise a longer chain is an error.
bool FollowChain(const std::vector<uint32_t>& table, uint32_t start, uint64_t bound, uint64_t limit,
                 std::vector<uint32_t>& out, std::string& why, const char* what, bool stopAtLimit = false) {
    out.clear();
    for (uint32_t sector = start; sector != kEndOfChain;) {
        // Tested before the push, so out never holds more than limit sectors and a looping chain
        // ends here.
        if (out.size() >= limit) {
            if (stopAtLimit) return true;
            why = std::string("the ") + what + " chain is longer than the file (a loop?)";
            return false;
        }
        // Both tests are needed: bound is what the data area holds, while the table may have fewer
        // entries than that. A free-sector marker in the middle of a chain fails here too.
        if (sector >= bound || sector >= table.size()) {
            why = std::string("the ") + what + " chain points outside the file";
            return false;
        }
        out.push_back(sector);
        sector = table[sector];
    }
    return true;
}

// Offset 64 holds the name's length in bytes, terminator included: "Root" is stored as 10. The
// clamp to 64 keeps a wrong length from reading the fields after the name, and a zero unit ends
// the name early.
std::string EntryName(const uint8_t* raw) {
    const uint16_t bytes = std::min<uint16_t>(U16(raw + 64), 64);
    std::u16string name;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const char16_t unit = static_cast<char16_t>(U16(raw + i));
        if (unit == 0) break;
        name += unit;
    }
    return AafUtf8(name);
}

} // namespace

// Each stage needs the one before: the header locates the FAT, the FAT gives the directory's
// chain, and the root entry gives the mini stream's. The tables are appended to without being
// cleared, so out must be a fresh CompoundFile. On failure it stays partly filled.
bool OpenCompoundFile(const std::string& path, CompoundFile& out, std::string& why) {
    // Without O_NONBLOCK a FIFO would hold the open until some writer came;
    // the regular-file test below then refuses it.
    out.file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (out.file.fd < 0) {
        why = "could not open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    // The test is made on the open descriptor, so the type and size belong to the very file that
    // is read later, even if the path is replaced meanwhile.
    if (fstat(out.file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    out.fileSize = static_cast<uint64_t>(info.st_size);
    uint8_t header[512];
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // The size test comes first, so a shorter file is refused before the header is read.
    if (out.fileSize < 512 || !ReadAt(out, 0, header, sizeof header) || std::memcmp(header, kMagic, 8) != 0) {
        why = path + " is not a compound file, so not an AAF file";
        return false;
    }
    std::memcpy(out.headerClsid, header + 8, 16);
    const uint16_t major = U16(header + 26);
    const uint16_t shift = U16(header + 30);
    // The byte-order mark: read as little-endian, it gives 0xFFFE only if the file is
    // little-endian too.
    if (U16(header + 28) != 0xFFFE) {
        why = "the compound file is stored big-endian, which this program does not read";
        return false;
    }
    // Version 3 goes with 1 << 9 = 512-byte sectors and version 4 with 1 << 12 = 4096. The mini
    // sector shift must be 6, that is 64 bytes, which is why miniSectorSize keeps its default.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || U16(header + 32) != 6) {
        why = "the compound file has an unsupported version or sector size";
        return false;
    }
    out.sectorSize = 1u << shift;
    out.miniCutoff = U32(header + 56);
    const uint32_t fatSectors = U32(header + 44);
    const uint32_t firstDir = U32(header + 48);
    const uint32_t firstMiniFat = U32(header + 60);
    const uint32_t miniFatSectors = U32(header + 64);
    uint32_t difat = U32(header + 68);
    const uint32_t difatSectors = U32(header + 72);
    const uint64_t sectors = SectorCount(out);
    // These counts drive the loops and the reservations below, so they are held to the number of
    // sectors present before anything is allocated from them.
    if (fatSectors > sectors || difatSectors > sectors || miniFatSectors > sectors || out.miniCutoff > 0x100000) {
        why = "the compound file header counts more sectors than the file has";
        return false;
    }

    // FAT sector numbers: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatList;
    // The 109 slots fill the header from byte 76 up to byte 512.
    for (uint32_t i = 0; i < 109 && fatList.size() < fatSectors; ++i) fatList.push_back(U32(header + 76 + 4 * i));
    std::vector<uint8_t> sector(out.sectorSize);
    const uint32_t perSector = out.sectorSize / 4;
    // A DIFAT sector holds perSector - 1 FAT sector numbers and, in its last slot, the next DIFAT
    // sector. With 512-byte sectors and 300 FAT sectors, 109 come from the header, 127 from the
    // first DIFAT sector and 64 from the second. The test on d ends a looping index.
    for (uint32_t d = 0; fatList.size() < fatSectors; ++d) {
        if (d >= difatSectors || !ReadSector(out, difat, sector.data())) {
            why = "the compound file's sector table index is cut short";
            return false;
        }
        for (uint32_t i = 0; i + 1 < perSector && fatList.size() < fatSectors; ++i) fatList.push_back(U32(&sector[4 * i]));
        difat = U32(&sector[4 * (perSector - 1)]);
    }
    out.fat.reserve(size_t{fatSectors} * perSector);
    // The order of fatList matters: the sectors are joined in turn so that fat[n] is the link that
    // follows sector n.
    for (uint32_t fatSector : fatList) {
        if (fatSector > kMaxRegularSector || !ReadSector(out, fatSector, sector.data())) {
            why = "a sector of the compound file's allocation table lies outside the file";
            return false;
        }
        for (uint32_t i = 0; i < perSector; ++i) out.fat.push_back(U32(&sector[4 * i]));
    }

    // Directory.
    std::vector<uint32_t> chain;
    if (!FollowChain(out.fat, firstDir, sectors, sectors, chain, why, "directory")) return false;
    // A directory entry takes 128 bytes, so a sector holds 4 of them in version 3 and 32 in
    // version 4.
    const uint32_t perDirSector = out.sectorSize / 128;
    out.entries.reserve(chain.size() * perDirSector);
    for (uint32_t dirSector : chain) {
        if (!ReadSector(out, dirSector, sector.data())) {
            why = "the compound file's directory runs past the end of the file";
            return false;
        }
        for (uint32_t e = 0; e < perDirSector; ++e) {
            const uint8_t* raw = &sector[128 * e];
            CompoundEntry entry;
            entry.type = raw[66];
            // Other slots, the unused ones among them, keep an empty name.
            if (entry.type == 1 || entry.type == 2 || entry.type == 5) entry.name = EntryName(raw);
            entry.left = U32(raw + 68);
            entry.right = U32(raw + 72);
            entry.child = U32(raw + 76);
            std::memcpy(entry.clsid, raw + 80, 16);
            entry.start = U32(raw + 116);
            // Version 3 writers may leave junk in the size's high half.
            entry.size = major == 3 ? U32(raw + 120) : U32(raw + 120) | uint64_t{U32(raw + 124)} << 32;
            // Unused slots are kept as well, because left, right and child refer to entries by
            // their position in this list.
            out.entries.push_back(std::move(entry));
        }
    }
    if (out.entries.empty() || out.entries[0].type != 5) {
        why = "the compound file has no root entry";
        return false;
    }
    out.claimed.assign(out.entries.size(), 0);
    // The root belongs to no storage, so it starts out claimed.
    out.claimed[0] = 1;

    // Mini stream and mini FAT.
    const CompoundEntry& root = out.entries[0];
    // The root entry's start and size describe the mini stream, the container of all small
    // streams.
    if (root.size > 0) {
        if (!FollowChain(out.fat, root.start, sectors, sectors, chain, why, "mini stream")) return false;
        // Compared before the resize, so a wrong size cannot ask for more memory than the chain's
        // sectors hold.
        if (root.size > uint64_t{chain.size()} * out.sectorSize) {
            why = "the compound file's mini stream is longer than its sectors";
            return false;
        }
        out.miniStream.resize(static_cast<size_t>(root.size));
        if (!ReadChain(out, chain, 0, out.miniStream.data(), out.miniStream.size())) {
            why = "the compound file's mini stream runs past the end of the file";
            return false;
        }
    }
    if (miniFatSectors > 0) {
        // The limit is the header's own count: a longer chain is an error, a shorter one just
        // gives fewer mini FAT entries.
        if (!FollowChain(out.fat, firstMiniFat, sectors, miniFatSectors, chain, why, "mini allocation table"))
            return false;
        out.miniFat.reserve(chain.size() * perSector);
        for (uint32_t miniSector : chain) {
            if (!ReadSector(out, miniSector, sector.data())) {
                why = "the compound file's mini allocation table runs past the end of the file";
                return false;
            }
            for (uint32_t i = 0; i < perSector; ++i) out.miniFat.push_back(U32(&sector[4 * i]));
        }
    }
    return true;
}

// Walks the sibling tree under the storage and claims each entry it meets. The order of out
// follows the walk, not the names. After a failure out may hold part of the list, and the claims
// stay set, so asking again for that storage fails too.
bool ListCompoundChildren(CompoundFile& file, uint32_t storage, std::vector<uint32_t>& out, std::string& why) {
    out.clear();
    if (storage >= file.entries.size() || (file.entries[storage].type != 1 && file.entries[storage].type != 5)) {
        why = "no such storage";
        return false;
    }
    // A second walk would find its own claims and report a loop, so a repeated request has to be
    // answered from the stored list.
    if (auto it = file.children.find(storage); it != file.children.end()) {
        out = it->second;
        return true;
    }
    // An explicit stack in place of recursion: a badly balanced tree can be as deep as the
    // directory is long.
    std::vector<uint32_t> stack;
    if (file.entries[storage].child != kNoCompoundEntry) stack.push_back(file.entries[storage].child);
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        if (id >= file.entries.size() || file.entries[id].type == 0 || file.entries[id].type == 5) {
            why = "a directory entry points to an entry that does not exist";
            return false;
        }
        // Each entry can be claimed once, which also bounds the walk by the number of entries.
        if (file.claimed[id]) {
            why = "a directory entry is placed twice (a loop in the directory?)";
            return false;
        }
        file.claimed[id] = 1;
        out.push_back(id);
        // Only the siblings are followed. The entry's own child starts another storage's tree and
        // is left to the call that lists it.
        const CompoundEntry& entry = file.entries[id];
        if (entry.left != kNoCompoundEntry) stack.push_back(entry.left);
        if (entry.right != kNoCompoundEntry) stack.push_back(entry.right);
    }
    file.children.emplace(storage, out);
    return true;
}

// Finds the stream's chain, from the cache or through the matching table, then copies the range
// from the file or from the mini stream in memory. buffer needs room for size bytes; on failure it
// may be partly written.
bool ReadCompoundStream(CompoundFile& file, uint32_t id, uint64_t offset, void* buffer, size_t size, std::string& why) {
    if (id >= file.entries.size() || file.entries[id].type != 2) {
        why = "not a stream";
        return false;
    }
    const CompoundEntry& entry = file.entries[id];
    // Written as a subtraction because offset + size could wrap; the first test makes sure that
    // entry.size - offset does not.
    if (offset > entry.size || size > entry.size - offset) {
        why = "a read past the end of the stream \"" + entry.name + "\"";
        return false;
    }
    if (size == 0) return true;
    // Size alone decides where a stream lives: with a cutoff of 4096, one of 4095 bytes is in the
    // mini stream and one of 4096 in regular sectors.
    const bool mini = entry.size < file.miniCutoff;
    const uint32_t unit = mini ? file.miniSectorSize : file.sectorSize;
    // Streams read whole (property streams) are read once; a stream read in
    // pieces (essence) keeps its chain.
    const bool whole = offset == 0 && size == entry.size;
    std::vector<uint32_t> local;
    auto it = file.chainCache.find(id);
    if (it == file.chainCache.end()) {
        // Rounded up to whole sectors: 700 bytes in mini sectors need (700 + 63) / 64 = 11.
        const uint64_t needed = (entry.size + unit - 1) / unit;
        const uint64_t bound = mini ? (file.entries[0].size + unit - 1) / unit : SectorCount(file);
        // The chain may go on past the needed sectors, so the walk stops there without an error.
        if (!FollowChain(mini ? file.miniFat : file.fat, entry.start, bound, needed, local, why,
                         mini ? "small stream" : "stream", true))
            return false;
        // An end marker came too early. Past this test the chain covers the whole entry, so the
        // copy loop below can index it unchecked.
        if (local.size() < needed) {
            why = "the stream \"" + entry.name + "\" runs past the end of its chain";
            return false;
        }
        // local is moved from only when the chain is cached; a whole read leaves the iterator at
        // the end, and local is used instead.
        if (!whole) it = file.chainCache.emplace(id, std::move(local)).first;
    }
    const std::vector<uint32_t>& chain = it != file.chainCache.end() ? it->second : local;
    auto* out = static_cast<uint8_t*>(buffer);
    if (!mini) {
        if (!ReadChain(file, chain, offset, out, size)) {
            why = "the stream \"" + entry.name + "\" runs past the end of the file";
            return false;
        }
        return true;
    }
    while (size > 0) {
        const uint64_t index = offset / unit;
        const uint32_t within = static_cast<uint32_t>(offset % unit);
        const size_t run = static_cast<size_t>(std::min<uint64_t>(size, unit - within));
        const uint64_t at = uint64_t{chain[index]} * unit + within;
        // bound was rounded up, so the last mini sector may be incomplete. In a mini stream of
        // 1000 bytes, mini sector 15 starts at 960 and has only 40 bytes.
        if (at + run > file.miniStream.size()) {
            why = "the stream \"" + entry.name + "\" runs past the mini stream";
            return false;
        }
        std::memcpy(out, file.miniStream.data() + at, run);
        out += run;
        offset += run;
        size -= run;
    }
    return true;
}

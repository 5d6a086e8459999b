// A reader of Microsoft compound files (versions 3 and 4: 512- and
// 4096-byte sectors) for the AAF reader. libgsf reads them too, but its open
// sorts each storage's children by insertion: a returned session of 10,000
// clips took it 27 s before the first byte of AAF was decoded.
//
// Files from outside are checked as they are read: every sector number lies
// inside the file, every chain ends within as many sectors as the file has
// (so a looping chain is an error, not a hang), a directory entry belongs to
// one storage only, and a stream never reads past the sectors of its chain.
// Nothing is allocated beyond what the file's size justifies.
#pragma once

#include "platform/FileDescriptor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kNoCompoundEntry = 0xFFFFFFFF;

struct CompoundEntry {
    std::string name;  // UTF-8
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint8_t clsid[16] = {};
    uint32_t left = kNoCompoundEntry, right = kNoCompoundEntry, child = kNoCompoundEntry;
    uint32_t start = 0;
    uint64_t size = 0;
};

struct CompoundFile {
    FileDescriptor file;
    uint64_t fileSize = 0;
    uint32_t sectorSize = 512;
    uint32_t miniSectorSize = 64;
    uint32_t miniCutoff = 4096;
    uint8_t headerClsid[16] = {};
    std::vector<uint32_t> fat;
    std::vector<uint32_t> miniFat;
    std::vector<uint8_t> miniStream;          // read whole at open: small streams are many
    std::vector<CompoundEntry> entries;       // entry 0 is the root
    std::vector<uint8_t> claimed;             // entries already placed under a storage
    std::map<uint32_t, std::vector<uint32_t>> children;    // storages listed so far
    std::map<uint32_t, std::vector<uint32_t>> chainCache;  // streams read in pieces
};

// Opens and checks the header, the FAT, the directory and the mini stream's
// chains. False with one plain sentence in why.
bool OpenCompoundFile(const std::string& path, CompoundFile& out, std::string& why);

// The entries directly under a storage (the root is entry 0). False when the
// storage's tree is damaged or names an entry already placed elsewhere.
bool ListCompoundChildren(CompoundFile& file, uint32_t storage, std::vector<uint32_t>& out, std::string& why);

// Reads size bytes at offset of a stream entry; false when the range is
// outside the stream or its chain is damaged.
bool ReadCompoundStream(CompoundFile& file, uint32_t entry, uint64_t offset, void* buffer, size_t size, std::string& why);

// A writer of Microsoft compound files (version 3, 512-byte sectors, 64-byte
// mini sectors), for the AAF writer. libgsf's own writer keeps a 4 KB buffer
// for every small stream and sorts each storage's children by insertion, so
// a delivery of 10,000 clips took it 90 s and 900 MB; this one lays the file
// out in one pass. The tests read its files with libgsf and python's olefile
// as well as with CompoundFileReader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CompoundNode {
    std::u16string name;       // at most 31 UTF-16 units
    bool storage = false;
    uint8_t clsid[16] = {};    // storages only
    std::vector<uint8_t> data; // streams only
    std::vector<uint32_t> children;
};

// The tree of one file: node 0 is the root storage.
struct CompoundTree {
    std::vector<CompoundNode> nodes = std::vector<CompoundNode>(1, CompoundNode{u"Root Entry", true, {}, {}, {}});
};

// Adds a storage or a stream under parent; its node index.
uint32_t AddCompoundStorage(CompoundTree& tree, uint32_t parent, const std::string& name, const uint8_t clsid[16]);
uint32_t AddCompoundStream(CompoundTree& tree, uint32_t parent, const std::string& name, std::vector<uint8_t> data);

// The whole file, with headerClsid in the header's CLSID field. False (with a
// message in why) when a name is too long or two children of one storage
// share a name.
bool BuildCompoundFile(const CompoundTree& tree, const uint8_t headerClsid[16], std::string& out, std::string& why);

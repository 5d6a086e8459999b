// Outside AAF files that are truncated, corrupt or hostile: each gives a
// plain message and no crash, hang or oversized allocation. Hostile object
// trees are built as raw compound files here (with libgsf's writer, not
// ours), property by property; so is a file laid out by another writer's
// conventions, which must read.
#include "interchange/AafFile.h"

#include "support/AafFixtures.h"
#include "support/TempDir.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Raw compound files
//-----------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// One storage of a compound file held in memory, with its streams and nested storages. The name is
// used by the parent when it creates the child, so the root's name is never written.
struct RawStorage {
    std::string name;
    AafAuid clsid;
    std::vector<std::pair<std::string, Bytes>> streams;
    std::vector<RawStorage> children;
};

// Low byte first, whatever the host's byte order: 0x4401 becomes 01 44.
void PutU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Also low byte first: 1000000, which is 0x000F4240, becomes 40 42 0F 00.
void PutU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Widens each character to a 16-bit unit and adds a terminating zero, so "C" becomes 43 00 00 00.
// This suits ASCII names only, as no UTF-8 decoding takes place.
Bytes Name16(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) PutU16(out, static_cast<uint8_t>(c));
    PutU16(out, 0);
    return out;
}

struct RawProperty {
    uint16_t pid;
    uint16_t form;
    Bytes value;
    // A value of -1 means the real size of the value is written.
    int lengthOverride = -1;  // a lying entry length
};

// Builds a property stream: a 4-byte head, then a 6-byte entry for each property, then the values
// end to end in the same order. Entries hold no offsets, so a value's place follows from the
// lengths before it. One property with a 2-byte value takes 4 + 6 + 2 = 12 bytes, and an empty
// list takes 4.
Bytes Properties(const std::vector<RawProperty>& properties, uint8_t byteOrder = 0x4C, int countOverride = -1) {
    Bytes out = {byteOrder, 0x20};
    // The overrides change just the number written here or in an entry, never the bytes that
    // follow, so the stream can claim more than it holds.
    PutU16(out, static_cast<uint16_t>(countOverride >= 0 ? countOverride : static_cast<int>(properties.size())));
    for (const RawProperty& p : properties) {
        PutU16(out, p.pid);
        PutU16(out, p.form);
        PutU16(out, static_cast<uint16_t>(p.lengthOverride >= 0 ? p.lengthOverride : static_cast<int>(p.value.size())));
    }
    for (const RawProperty& p : properties) out.insert(out.end(), p.value.begin(), p.value.end());
    return out;
}

// Fills the storage that parent stands for, then calls itself for each nested one. Despite its
// name, parent is the output for this storage itself, which is why the class id is set on it.
void WriteStorage(GsfOutfile* parent, const RawStorage& storage) {
    uint8_t clsid[16];
    AafAuidToBytes(storage.clsid, clsid);
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(parent), clsid);
    for (const auto& [name, bytes] : storage.streams) {
        GsfOutput* stream = gsf_outfile_new_child(parent, name.c_str(), FALSE);
        // An empty stream is still created, with length zero. That differs from a stream that is
        // left out of the list.
        if (!bytes.empty()) gsf_output_write(stream, bytes.size(), bytes.data());
        gsf_output_close(stream);
        g_object_unref(stream);
    }
    for (const RawStorage& child : storage.children) {
        GsfOutput* out = gsf_outfile_new_child(parent, child.name.c_str(), TRUE);
        WriteStorage(GSF_OUTFILE(out), child);
        // Each child is closed and released before its container is closed, because closing the
        // root is what finishes the compound file.
        gsf_output_close(out);
        g_object_unref(out);
    }
}

// Writes the whole tree to path, replacing an earlier file there. The ASSERT inside ends this
// function alone: the calling test carries on and meets the failure when it opens the path.
void WriteRaw(const std::string& path, const RawStorage& root) {
    gsf_init();
    GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
    ASSERT_NE(sink, nullptr);
    // 512-byte sectors and 64-byte small blocks, the usual sizes for a version 3 compound file.
    GsfOutfile* file = gsf_outfile_msole_new_full(sink, 512, 64);
    WriteStorage(file, root);
    // Closing writes the directory and allocation tables into the sink, so it has to happen while
    // the sink is still held.
    gsf_output_close(GSF_OUTPUT(file));
    g_object_unref(file);
    g_object_unref(sink);
}

// Root with a MetaDictionary and a Header whose properties are given.
RawStorage MinimalRoot(std::vector<RawProperty> headerProperties = {}, std::vector<RawStorage> headerChildren = {}) {
    // Tests patch the result by position. In the root, children[0] is the MetaDictionary and
    // children[1] the Header, and streams[0] of each of the three storages is its property stream.
    // New entries therefore belong at the end.
    RawStorage meta{"MetaDictionary-1", kAafClassMetaDictionary, {{"properties", Properties({})}}, {}};
    RawStorage header{"Header-2", kAafClassHeader, {{"properties", Properties(headerProperties)}}, std::move(headerChildren)};
    // The names in the two references must equal the names of the child storages above, since a
    // strong reference finds its object by storage name.
    RawStorage root{"", kAafClassRoot,
                    {{"properties", Properties({{1, kAafFormStrongRef, Name16("MetaDictionary-1")},
                                                {2, kAafFormStrongRef, Name16("Header-2")}})}},
                    {meta, header}};
    return root;
}

// Holds the open file as well as the result. Objects fetched from the file are plain pointers into
// it, so this value has to outlive their use.
struct Opened {
    AafHr hr;
    std::string why;
    AafFilePtr file;
};

// Opens a file and checks the rule that holds for good and bad input alike: success gives a file
// and an empty message, and failure gives no file and some message. Tests here open through it so
// that each input is held to this.
Opened Open(const std::string& path) {
    Opened out;
    out.hr = AafFileOpenExistingRead(path, out.file, out.why);
    EXPECT_EQ(out.hr == kAafOk, out.file != nullptr);
    EXPECT_EQ(out.hr == kAafOk, out.why.empty()) << out.why;
    return out;
}

class AafHostileInputTest : public testing::Test {
protected:
    ScopedTempDir dir;
    // Initialised from dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    std::string path = dir / "x.aaf";
};

//-----------------------------------------------------------------------------
// [SECTION] Files that are not AAF or are cut short
//-----------------------------------------------------------------------------

TEST_F(AafHostileInputTest, MissingFileEmptyFileAndTextFile) {
    Opened missing = Open(dir / "none.aaf");
    EXPECT_EQ(missing.hr, kAafErrBadOpen);
    EXPECT_NE(missing.why.find("could not open"), std::string::npos);

    { std::ofstream(path) << ""; }
    // The file exists and can be opened, so the result is "not AAF" and not the open error that
    // the missing file gave.
    EXPECT_EQ(Open(path).hr, kAafErrNotAaf);
    { std::ofstream(path) << "this is a text file, not a compound file\n"; }
    Opened text = Open(path);
    EXPECT_EQ(text.hr, kAafErrNotAaf);
    EXPECT_NE(text.why.find("not a compound file"), std::string::npos) << text.why;
}

TEST_F(AafHostileInputTest, TruncatedFilesNeverOpenHalfRead) {
    const std::string whole = dir / "whole.aaf";
    AafFixtureSpec spec;
    spec.embedEssence = true;
    ASSERT_EQ(WriteAafFixture(whole, spec), "");
    const auto size = std::filesystem::file_size(whole);
    // The fixed cuts fall around the 512-byte header: nothing at all, the 8-byte magic alone, one
    // byte short of the header, exactly the header, and the header plus two sectors. The others
    // depend on the file's size and reach down to a single lost byte.
    for (uintmax_t cut : {uintmax_t{0}, uintmax_t{8}, uintmax_t{511}, uintmax_t{512}, uintmax_t{1536}, size / 3,
                          size / 2, size - 512, size - 1}) {
        // A fresh copy is needed in each round. Resizing the previous, shorter file to a larger
        // cut would pad it with zeros instead of restoring the real content.
        std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(path, cut);
        Opened opened = Open(path);
        SCOPED_TRACE("cut at " + std::to_string(cut));
        if (opened.hr != kAafOk) {
            // Thirteen is the fixture's full set: 1 composition, 6 master and 6 source mobs. A
            // smaller number would mean a damaged file had opened with part of its content gone.
            EXPECT_FALSE(opened.why.empty());
        } else {
            // Only a cut in the unused tail may still read: then everything is there.
            EXPECT_EQ(AafGetMobs(*opened.file, AafMobKind::All).size(), 13u);
        }
    }
}

TEST_F(AafHostileInputTest, NoHeaderIsNotAnAafFile) {
    // The compound file is well formed and its root has a property stream, just with no entries.
    // The failure therefore comes from the absent header reference.
    RawStorage root{"", kAafClassRoot, {{"properties", Properties({})}}, {}};
    WriteRaw(path, root);
    Opened opened = Open(path);
    EXPECT_EQ(opened.hr, kAafErrNotAaf);
    EXPECT_NE(opened.why.find("no AAF header"), std::string::npos) << opened.why;
}

TEST_F(AafHostileInputTest, BigEndianFilesAreRefused) {
    RawStorage root = MinimalRoot();
    // The first byte of the root's property stream gives the byte order, normally 0x4C for 'L'.
    // Everything else stays little-endian, so the refusal can come from this byte alone.
    root.streams[0].second[0] = 0x42;  // 'B'
    WriteRaw(path, root);
    Opened opened = Open(path);
    EXPECT_EQ(opened.hr, kAafErrBigEndian);
    EXPECT_NE(opened.why.find("big-endian"), std::string::npos) << opened.why;
}

TEST_F(AafHostileInputTest, MinimalFileOpensEmpty) {
    WriteRaw(path, MinimalRoot());
    Opened opened = Open(path);
    ASSERT_EQ(opened.hr, kAafOk) << opened.why;
    // The header here has no content storage, so both lookups must cope with its absence: one
    // gives an empty list, the other null.
    EXPECT_TRUE(AafGetMobs(*opened.file, AafMobKind::All).empty());
    EXPECT_EQ(AafLookupEssenceData(*opened.file, AafMobId{}), nullptr);
}

//-----------------------------------------------------------------------------
// [SECTION] Corrupt property streams and indexes
//-----------------------------------------------------------------------------

struct CorruptCase {
    // Shown in the test trace, so a failure names the case it came from.
    const char* label;
    RawStorage root;
    const char* expected;  // part of the message
};

// Each case starts from the minimal tree, which opens without error, and adds one kind of damage.
// The expected text then shows that the reader stopped at that damage and not somewhere else.
std::vector<CorruptCase> CorruptCases() {
    std::vector<CorruptCase> cases;
    auto withHeader = [](std::vector<RawProperty> props, std::vector<RawStorage> children = {}) {
        return MinimalRoot(std::move(props), std::move(children));
    };
    {
        RawStorage root = MinimalRoot();
        // The stream claims 4000 entries, which would take 24000 bytes at 6 bytes each. It really
        // holds 44: the 4-byte head, one entry and a 34-byte name.
        root.streams[0].second = Properties({{1, kAafFormStrongRef, Name16("MetaDictionary-1")}}, 0x4C, 4000);
        cases.push_back({"entry count past the stream", root, "count more entries"});
    }
    cases.push_back({"value length past the stream",
                     withHeader({{0x3B01, kAafFormData, {0x49, 0x49}, 9000}}), "runs past its stream"});
    cases.push_back({"strong reference to a missing storage",
                     withHeader({{0x3B03, kAafFormStrongRef, Name16("Content-3b03")}}), "which is missing"});
    {
        RawStorage child{"Content-3b03", kAafClassContentStorage, {{"properties", Properties({})}}, {}};
        cases.push_back({"one storage referenced twice",
                         withHeader({{0x3B03, kAafFormStrongRef, Name16("Content-3b03")},
                                     {0x3B04, kAafFormStrongRef, Name16("Content-3b03")}},
                                    {child}),
                         "referenced twice"});
    }
    {
        // The storage exists but its list of streams is empty. This is not the same as an empty
        // property stream, which is valid and used in the case above.
        RawStorage child{"NoProps-3b03", kAafClassContentStorage, {}, {}};
        cases.push_back({"storage without properties",
                         withHeader({{0x3B03, kAafFormStrongRef, Name16("NoProps-3b03")}}, {child}),
                         "\"properties\" is missing"});
    }
    {
        // A vector that claims four billion elements in a 12-byte index.
        Bytes index;
        // Each element of a vector index takes 4 bytes, so this count needs about 16 GB, while the
        // 12 bytes written are just the index head. In 32-bit arithmetic the product would wrap to
        // 0xFFFFFFFC, so the size check must not be done that way.
        PutU32(index, 0xFFFFFFFF);
        PutU32(index, 0);
        PutU32(index, 0xFFFFFFFF);
        RawStorage root = withHeader({{0x3B06, kAafFormStrongVector, Name16("IdentificationList-3b06")}});
        // The index is added to the header's storage, children[1], because it must lie beside the
        // property that names it. Its name is the property's value followed by " index".
        root.children[1].streams.push_back({"IdentificationList-3b06 index", index});
        cases.push_back({"absurd vector count", root, "counts more elements"});
    }
    {
        // A set whose key size makes the count impossible.
        Bytes index;
        // An entry in a set index is a 4-byte local key, a 4-byte number and the key itself. With
        // 200-byte keys, two entries need 2 * 208 = 416 bytes, but the index ends after its
        // 15-byte head.
        PutU32(index, 2);
        PutU32(index, 2);
        PutU32(index, 0xFFFFFFFF);
        PutU16(index, 0x4401);
        index.push_back(200);
        RawStorage root = withHeader({{0x3B06, kAafFormStrongSet, Name16("Mobs-1901")}});
        root.children[1].streams.push_back({"Mobs-1901 index", index});
        cases.push_back({"set keys past the index", root, "counts more elements"});
    }
    {
        // Two bytes are too few even for the 4-byte count that opens an index.
        Bytes index = {1, 0};
        RawStorage root = withHeader({{0x3B06, kAafFormStrongVector, Name16("IdentificationList-3b06")}});
        root.children[1].streams.push_back({"IdentificationList-3b06 index", index});
        cases.push_back({"truncated index", root, "is truncated"});
    }
    {
        Bytes index;
        // A million 16-byte keys would need 16,000,000 bytes. The index ends after its 9-byte
        // head, so no key is present at all.
        PutU32(index, 1000000);
        PutU16(index, 0);
        PutU16(index, 0x1B01);
        index.push_back(16);
        RawStorage root = withHeader({{0x1E09, kAafFormWeakSet, Name16("ParametersDefined-1e09")}});
        root.children[1].streams.push_back({"ParametersDefined-1e09 index", index});
        cases.push_back({"absurd weak set count", root, "counts more keys"});
    }
    // The fifth byte announces a 16-byte key, but just two bytes follow it.
    cases.push_back({"truncated weak reference", withHeader({{0x0201, kAafFormWeakRef, {0, 0, 1, 0x1B, 16, 1, 2}}}),
                     "is truncated"});
    {
        RawStorage child{"Content-3b03", kAafClassContentStorage, {{"properties", Properties({})}}, {}};
        // The name does exist in the header's storage, but as a stream. Finding the name is
        // therefore not enough: the reader must also see that it is a storage.
        RawStorage root = withHeader({{0x3B03, kAafFormStrongRef, Name16("properties")}}, {});
        cases.push_back({"strong reference naming a stream", root, "which is missing"});
    }
    return cases;
}

TEST_F(AafHostileInputTest, CorruptObjectTreesGiveAMessage) {
    for (const CorruptCase& c : CorruptCases()) {
        SCOPED_TRACE(c.label);
        WriteRaw(path, c.root);
        // The result goes out of scope at the end of each round, before the next case is written
        // to the same path.
        Opened opened = Open(path);
        EXPECT_EQ(opened.hr, kAafErrCorrupt);
        EXPECT_NE(opened.why.find(c.expected), std::string::npos) << opened.why;
    }
}

// Objects nested past the limit are not decoded: the file still opens, the
// chain stops at the limit, and its last object says what was cut below it.
TEST_F(AafHostileInputTest, DeepNestingStopsAtTheLimit) {
    // 150 storages, each the Segment of the one above.
    RawStorage innermost{"Segment-4803", kAafClassFiller, {{"properties", Properties({})}}, {}};
    // The chain is built from the inside out, each round wrapping what exists so far in a new
    // storage. With the first one that makes 151 storages.
    for (int i = 0; i < 150; ++i) {
        RawStorage outer{"Segment-4803", kAafClassFiller,
                         {{"properties", Properties({{0x4803, kAafFormStrongRef, Name16("Segment-4803")}})}},
                         {innermost}};
        innermost = std::move(outer);
    }
    // The outermost storage takes the name that the header's reference uses. Its class stays a
    // filler, which the reader is expected to accept in this place.
    innermost.name = "Content-3b03";
    WriteRaw(path, MinimalRoot({{0x3B03, kAafFormStrongRef, Name16("Content-3b03")}}, {innermost}));
    Opened opened = Open(path);
    ASSERT_EQ(opened.hr, kAafOk) << opened.why;
    // Root 0, header 1, the chain from 2.
    int depth = 2;
    const AafObject* object = AafGetObject(opened.file->header, 0x3B03);
    ASSERT_NE(object, nullptr);
    while (const AafObject* next = AafGetObject(object, 0x4803)) {
        // An object that still has a child was not cut, so the mark may appear on the last object
        // alone.
        EXPECT_FALSE(AafIsCutBelow(object));
        object = next;
        ++depth;
    }
    // The count starts at the level of the first chain object and grows by one per hop, so here it
    // is the level of the last decoded object. With a limit of 10, for example, the chain would
    // cover levels 2 to 10 in eight hops.
    EXPECT_EQ(depth, AafReadDepthLimit());
    EXPECT_TRUE(AafIsCutBelow(object));
}

TEST_F(AafHostileInputTest, ClassParentCycleEndsTheChainWalk) {
    // Two extension classes that name each other as parent, and a mob of one of them.
    const AafAuid a = MakeAafAuid(0xA, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8);
    const AafAuid b = MakeAafAuid(0xB, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8);
    // Builds one class definition: its own id as plain data under 0x0005 and its parent as a weak
    // reference. The reference holds a tag of 0, the property 0x0005 to match on, the key size 16
    // and then the parent's id.
    auto classDef = [](const std::string& name, const AafAuid& id, const AafAuid& parent) {
        Bytes idBytes(16), parentRef = {0, 0, 0x05, 0x00, 16};
        AafAuidToBytes(id, idBytes.data());
        Bytes parentBytes(16);
        AafAuidToBytes(parent, parentBytes.data());
        parentRef.insert(parentRef.end(), parentBytes.begin(), parentBytes.end());
        return RawStorage{name, kAafClassClassDefinition,
                          {{"properties", Properties({{0x0005, kAafFormData, idBytes}, {0x0008, kAafFormWeakRef, parentRef}})}},
                          {}};
    };
    // Writes a set index: a 15-byte head, then 24 bytes per entry. The second number is one past
    // the highest local key, so keys 0 and 1 give 2, and the whole index takes 15 + 2 * 24 = 63
    // bytes.
    auto setIndex = [](const std::vector<AafAuid>& keys) {
        Bytes index;
        PutU32(index, static_cast<uint32_t>(keys.size()));
        PutU32(index, static_cast<uint32_t>(keys.size()));
        PutU32(index, 0xFFFFFFFF);
        PutU16(index, 0x0005);
        index.push_back(16);
        for (uint32_t i = 0; i < keys.size(); ++i) {
            PutU32(index, i);
            PutU32(index, 1);
            Bytes key(16);
            AafAuidToBytes(keys[i], key.data());
            index.insert(index.end(), key.begin(), key.end());
        }
        return index;
    };
    RawStorage root = MinimalRoot();
    RawStorage& meta = root.children[0];
    meta.streams = {{"properties", Properties({{0x0003, kAafFormStrongSet, Name16("ClassDefinitions-3")}})},
                    {"ClassDefinitions-3 index", setIndex({a, b})}};
    // The storage names are the set's name with the local key in braces, so {0} and {1} have to
    // agree with the keys that setIndex hands out in order.
    meta.children = {classDef("ClassDefinitions-3{0}", a, b), classDef("ClassDefinitions-3{1}", b, a)};
    WriteRaw(path, root);
    Opened opened = Open(path);
    ASSERT_EQ(opened.hr, kAafOk) << opened.why;
    // A bare object on the stack is enough, since the class walk needs just a class id and the
    // file whose definitions it looks up. It borrows the file and must not be used after opened is
    // gone.
    AafObject probe;
    probe.classId = a;
    probe.file = opened.file.get();
    // The parents run a, b, a, b without end, and the class asked for is not among them. The walk
    // must notice this and answer false, while b, one step up, is still found.
    EXPECT_FALSE(AafIsA(&probe, kAafClassMob));
    EXPECT_TRUE(AafIsA(&probe, b));
}

TEST_F(AafHostileInputTest, SelfReferencingMobResolvesToItself) {
    // Chains of mobs are the session reader's to bound; the layer answers each hop.
    const std::string whole = dir / "whole.aaf";
    AafProductIdentification ident;
    AafFilePtr file;
    ASSERT_EQ(AafFileOpenNewModify(whole, ident, file), kAafOk);
    AafObject* mob = AafCreateInstance(*file, kAafClassMasterMob);
    AafObject* slot = AafCreateInstance(*file, kAafClassTimelineMobSlot);
    AafSetUInt32(slot, kPidMobSlotSlotID, 1);
    AafSetRational(slot, kPidTimelineMobSlotEditRate, {48000, 1});
    AafObject* clip = AafCreateInstance(*file, kAafClassSourceClip);
    AafInitializeComponent(clip, AafLookupDataDef(*file, kAafDataDefSound), 10);
    // The clip's source is the very mob that will own it, and slot 1 is the slot it sits in. The
    // mob's id is read before the mob joins the file, so it must exist from creation.
    AafSetMobIdValue(clip, kPidSourceReferenceSourceID, AafGetMobID(mob));
    AafSetUInt32(clip, kPidSourceReferenceSourceMobSlotID, 1);
    AafSetStrongRef(slot, kPidMobSlotSegment, clip);
    AafAppendSlot(mob, slot);
    AafAddMob(*file, mob);
    // The file is read back while the writing handle is still open, so the save alone must leave a
    // complete file on disk.
    ASSERT_EQ(AafSave(*file), kAafOk) << AafLastError(*file);
    Opened opened = Open(whole);
    ASSERT_EQ(opened.hr, kAafOk);
    AafObject* read = AafGetMobs(*opened.file, AafMobKind::Master)[0];
    // One call makes one hop and returns the same object. It must not go on following references,
    // as that would never end here.
    EXPECT_EQ(AafResolveRef(*opened.file, AafGetSegment(AafLookupSlot(read, 1))), read);
}

//-----------------------------------------------------------------------------
// [SECTION] Files from other writers
//-----------------------------------------------------------------------------

Bytes AuidBytes(const AafAuid& id) {
    // The size has to be set beforehand, because AafAuidToBytes writes through a pointer and
    // cannot grow the vector.
    Bytes out(16);
    AafAuidToBytes(id, out.data());
    return out;
}

// A weak reference takes 21 bytes: the tag, the property to match on, the key size 16 and the key.
// The tag picks a path from the file's "referenced properties" table.
Bytes WeakRef(uint16_t tag, uint16_t keyPid, const AafAuid& key) {
    Bytes out;
    PutU16(out, tag);
    PutU16(out, keyPid);
    out.push_back(16);
    const Bytes k = AuidBytes(key);
    out.insert(out.end(), k.begin(), k.end());
    return out;
}

TEST_F(AafHostileInputTest, OtherWritersConventionsRead) {
    // Sparse local keys, other storage names, a LegacySound clip, a
    // PCMDescriptor, and a referenced-properties table in another order.
    AafMobId sourceId;
    // The two mob ids are told apart by their last byte, which makes the composition, with 1, sort
    // before the source, with 2.
    sourceId.bytes[31] = 2;
    AafMobId compositionId;
    compositionId.bytes[31] = 1;
    Bytes sourceIdBytes(sourceId.bytes.begin(), sourceId.bytes.end());
    Bytes compositionIdBytes(compositionId.bytes.begin(), compositionId.bytes.end());

    // After the byte order come the number of paths, 2, and the number of ids including the zero
    // that ends each path: 3 + 4 = 7. Tag 0 is therefore 0001, 0003 and tag 1 is 0002, 3B04, 2605.
    Bytes table = {0x4C};
    PutU16(table, 2);
    PutU32(table, 7);
    for (uint16_t pid : {0x0001, 0x0003, 0x0000, 0x0002, 0x3B04, 0x2605, 0x0000}) PutU16(table, pid);

    // A rational is two 32-bit numbers, numerator first. The same bytes serve as the slot's edit
    // rate and as the descriptor's sampling rate.
    Bytes rate;
    PutU32(rate, 44100);
    PutU32(rate, 1);
    Bytes length(8, 0);
    // The length is a 64-bit little-endian number, so setting its first byte gives 100.
    length[0] = 100;
    RawStorage clip{"seg", kAafClassSourceClip,
                    {{"properties", Properties({{0x0201, kAafFormWeakRef, WeakRef(1, 0x1B01, kAafDataDefLegacySound)},
                                                {0x0202, kAafFormData, length},
                                                {0x1101, kAafFormData, sourceIdBytes}})}},
                    {}};
    Bytes slotId;
    PutU32(slotId, 7);
    // The local key is written in hexadecimal in the storage name, so key 0x2A gives {2a}. The
    // only slot has this key and the slot id 7, so a reader that took either for a position would
    // not find it.
    RawStorage slot{"sl{2a}", kAafClassTimelineMobSlot,
                    {{"properties", Properties({{0x4801, kAafFormData, slotId},
                                                {0x4B01, kAafFormData, rate},
                                                {0x4803, kAafFormStrongRef, Name16("seg")}})}},
                    {clip}};
    // A vector index has the count, one past the highest key, 0xFFFFFFFF and then the bare local
    // keys. Unlike a set index it carries no key property or key bytes.
    Bytes slotsIndex;
    PutU32(slotsIndex, 1);
    PutU32(slotsIndex, 0x2B);
    PutU32(slotsIndex, 0xFFFFFFFF);
    PutU32(slotsIndex, 0x2A);
    RawStorage composition{"m{9}", kAafClassCompositionMob,
                           {{"properties", Properties({{0x4401, kAafFormData, compositionIdBytes},
                                                       {0x4402, kAafFormData, Name16("Edit")},
                                                       {0x4403, kAafFormStrongVector, Name16("sl")}})},
                            {"sl index", slotsIndex}},
                           {slot}};
    Bytes channels, bits;
    PutU32(channels, 2);
    PutU32(bits, 16);
    // The sound values are separate properties here, not a packed WAVE summary, so the reader must
    // collect them one by one.
    RawStorage pcm{"d", kAafClassPCMDescriptor,
                   {{"properties", Properties({{0x3D07, kAafFormData, channels},
                                               {0x3D01, kAafFormData, bits},
                                               {0x3D03, kAafFormData, rate}})}},
                   {}};
    // This mob has a descriptor but no slots, so resolving the clip has to succeed on the mob id
    // alone.
    RawStorage source{"m{5}", kAafClassSourceMob,
                      {{"properties", Properties({{0x4401, kAafFormData, sourceIdBytes},
                                                  {0x4701, kAafFormStrongRef, Name16("d")}})}},
                      {pcm}};
    Bytes mobsIndex;
    PutU32(mobsIndex, 2);
    PutU32(mobsIndex, 10);
    PutU32(mobsIndex, 0xFFFFFFFF);
    PutU16(mobsIndex, 0x4401);
    mobsIndex.push_back(32);
    // The local keys run 9, 5 while the mob ids run 1, 2. Ordering by local key would put the
    // source first, so the check of mobs[0] below tells the two orders apart.
    for (auto [key, id] : {std::pair<uint32_t, Bytes*>{9, &compositionIdBytes}, {5, &sourceIdBytes}}) {
        PutU32(mobsIndex, key);
        PutU32(mobsIndex, 1);
        mobsIndex.insert(mobsIndex.end(), id->begin(), id->end());
    }
    RawStorage content{"C", kAafClassContentStorage,
                       {{"properties", Properties({{0x1901, kAafFormStrongSet, Name16("m")}})}, {"m index", mobsIndex}},
                       {composition, source}};
    RawStorage root = MinimalRoot({{0x3B03, kAafFormStrongRef, Name16("C")}}, {content});
    // The table belongs in the root storage. It is appended so that the root's property stream
    // stays at streams[0].
    root.streams.push_back({"referenced properties", table});
    WriteRaw(path, root);

    Opened opened = Open(path);
    ASSERT_EQ(opened.hr, kAafOk) << opened.why;
    AafFile& file = *opened.file;
    const auto mobs = AafGetMobs(file, AafMobKind::All);
    ASSERT_EQ(mobs.size(), 2u);
    EXPECT_EQ(AafGetMobID(mobs[0]), compositionId);  // ascending mob id
    AafObject* mob = AafGetMobs(file, AafMobKind::Composition)[0];
    EXPECT_EQ(AafGetName(mob), u"Edit");
    AafObject* readSlot = AafLookupSlot(mob, 7);
    ASSERT_NE(readSlot, nullptr);
    AafRational editRate;
    EXPECT_TRUE(AafGetEditRate(readSlot, editRate));
    EXPECT_EQ(editRate, (AafRational{44100, 1}));
    AafObject* readClip = AafGetSegment(readSlot);
    AafAuid dataDef;
    ASSERT_TRUE(AafGetDataDefId(readClip, dataDef));
    EXPECT_TRUE(AafIsSoundKind(dataDef));
    // This is the path behind tag 1 in this file's own table, without the closing zero. A reader
    // that assumed a fixed table order would report a different path.
    EXPECT_EQ(AafWeakRefPath(readClip, kPidComponentDataDefinition),
              (std::vector<uint16_t>{0x0002, 0x3B04, 0x2605}));
    AafObject* readSource = AafResolveRef(file, readClip);
    ASSERT_NE(readSource, nullptr);
    AafSoundValues sound;
    ASSERT_TRUE(AafGetSoundDescriptor(AafGetEssenceDescriptor(readSource), sound));
    EXPECT_EQ(sound.channels, 2u);
    EXPECT_EQ(sound.quantizationBits, 16u);
    EXPECT_EQ(sound.audioSamplingRate, (AafRational{44100, 1}));
    std::vector<uint8_t> summary;
    // A descriptor without a WAVE summary must give false here, although its sound values have
    // just been read.
    EXPECT_FALSE(AafGetWaveSummary(AafGetEssenceDescriptor(readSource), summary));
}

} // namespace

// Reading an AAF file: the compound file (CompoundFileReader), the decoding of the
// whole object tree with limits a hostile file cannot get past, the file's
// MetaDictionary (extension classes, dynamic property ids), and the getters
// the session reader calls.
//
// Limits: every storage is decoded at most once (a second reference to one
// is refused, so shared or cyclic references cannot multiply the work);
// objects nest at most kMaxDepth levels; every count is checked against the
// bytes of the stream that holds it; the streams read add up to no more than
// the file's size. Anything else wrong is a message, never a crash. What
// nests deeper than kMaxDepth is left out and its parent marked (cutBelow):
// a deep corner of a file never refuses the rest of it.
#include "interchange/AafFile.h"


#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

namespace {

// Deep enough for a clip under a hundred nested groups with its own gain
// parameters, the depth independent readers follow, and more.
constexpr int kMaxDepth = 128;

// One shared empty list, so that getters can return a reference even when a property is absent.
// Loops over the result then simply do nothing, and no caller has to test for null.
const std::vector<AafObject*> kNoObjects;

// An object's strong-reference list pid, read only when the object is of
// class classId (or derived from it); none otherwise.
const std::vector<AafObject*>& ObjectsIfA(const AafObject* object, const AafAuid& classId, uint16_t pid) {
    // The class test matters because pids are looked up without regard to class: an object of the
    // wrong class could carry the same pid with some other content.
    return AafIsA(object, classId) ? AafGetObjects(object, pid) : kNoObjects;
}

// Indexes come from callers and may lie past the end, which gives null instead of a read outside
// the list.
AafObject* ObjectAt(const std::vector<AafObject*>& objects, uint32_t index) {
    return index < objects.size() ? objects[index] : nullptr;
}

// Reads two bytes, lowest first, so 01 19 gives 0x1901. It checks no length; each caller has to
// make sure that the bytes are there.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before it is shifted. Left as a promoted int, a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// UTF-16LE text up to its NUL (or the end), as UTF-8.
std::string NameFromUtf16(const uint8_t* bytes, size_t size) {
    std::u16string text;
    // The bound i + 1 < size leaves out a lone last byte, so a value of odd length is not read
    // past its end.
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(U16(bytes + i));
        if (unit == 0) break;
        text += unit;
    }
    return AafUtf8(text);
}

// One storage while it is decoded, with its children's names indexed once.
struct StorageView {
    StorageView(CompoundFile& f, uint32_t e) : file(f), entry(e) {}
    CompoundFile& file;
    uint32_t entry;
    // Child name to entry index in the compound file. It saves walking the directory again for
    // each element of a large set such as the mobs.
    std::unordered_map<std::string, uint32_t> names;
    bool indexed = false;
    std::string error;

    // The named child's entry, or kNoCompoundEntry (error says why when the
    // storage's own directory tree is damaged).
    uint32_t Find(const std::string& name) {
        // The flag is set before the listing is tried, so a damaged directory is walked once.
        // Later calls find an empty map and return no entry, while error keeps the reason; callers
        // therefore look at error first.
        if (!indexed) {
            indexed = true;
            std::vector<uint32_t> children;
            if (!ListCompoundChildren(file, entry, children, error)) return kNoCompoundEntry;
            names.reserve(children.size());
            // emplace keeps the first child when two have the same name.
            for (uint32_t child : children) names.emplace(file.entries[child].name, child);
        }
        auto it = names.find(name);
        return it == names.end() ? kNoCompoundEntry : it->second;
    }
};

// Decodes the tree by recursion: Load reads one storage's properties and calls LoadChild or
// LoadCollection for what they refer to, and these come back to Load one level deeper. The first
// failure is latched in code and error and unwinds the whole recursion as false or null. Only a
// child cut by depth is survived. One Loader serves one opening of one file.
struct Loader {
    explicit Loader(AafFile& f) : file(f) {}
    AafFile& file;
    // Paths of the storages decoded so far, built from the child names, with "" for the root.
    std::set<std::string> visited;
    std::vector<std::vector<uint16_t>> paths;  // the referenced-properties table
    // Sum of the sizes of all streams taken in by ReadStream, held against a limit there.
    uint64_t bytesRead = 0;
    std::string error;
    AafHr code = kAafOk;
    bool cut = false;  // the last null child lay below the depth limit

    // Keeps the first error and ignores later ones, so the message names the original cause and
    // not something met while unwinding. It returns false in every case, so that callers can write
    // "return Fail(...)".
    bool Fail(AafHr hr, const std::string& why) {
        if (code == kAafOk) {
            code = hr;
            error = why;
        }
        return false;
    }

    // The whole of a stream child of storage; false (with a message) when
    // absent, not a stream, or bigger than the file could hold.
    bool ReadStream(StorageView& storage, const std::string& name, std::vector<uint8_t>& out, bool required = true) {
        const uint32_t id = storage.Find(name);
        if (!storage.error.empty()) return Fail(kAafErrCorrupt, storage.error);
        // A missing optional stream returns false but records no error, so the load can go on. A
        // damaged directory is an error even for an optional stream.
        if (id == kNoCompoundEntry) return required ? Fail(kAafErrCorrupt, "the stream \"" + name + "\" is missing") : false;
        const CompoundEntry& entry = storage.file.entries[id];
        if (entry.type != 2) return Fail(kAafErrCorrupt, "\"" + name + "\" is a storage where a stream belongs");
        // Both tests come before the buffer is sized, so a false size in the directory cannot
        // cause a huge allocation. The sum may reach twice the file's size plus 65536: for a file
        // of 1,000,000 bytes, 2,065,536 in all.
        if (entry.size > file.fileSize || bytesRead + entry.size > 2 * file.fileSize + 65536)
            return Fail(kAafErrCorrupt, "the stream \"" + name + "\" claims more bytes than the file holds");
        bytesRead += entry.size;
        out.resize(static_cast<size_t>(entry.size));
        std::string why;
        if (!ReadCompoundStream(storage.file, id, 0, out.data(), out.size(), why)) return Fail(kAafErrCorrupt, why);
        return true;
    }

    // Fills the table that weak references point into by tag. Byte 0 is skipped; a 16-bit path
    // count and a 32-bit total of pids follow, then the paths, each ended by a zero. The words
    // 0002, 3B04, 2605, 0000 give one path of three pids. A table that is absent or too short is
    // left out, and AafWeakRefPath then returns an empty path.
    void ReadReferencedProperties(StorageView& root) {
        std::vector<uint8_t> bytes;
        if (!ReadStream(root, "referenced properties", bytes, false)) return;
        if (bytes.size() < 7) return;
        const uint16_t count = U16(bytes.data() + 1);
        const uint32_t pids = U32(bytes.data() + 3);
        // Dividing the bytes that are left, instead of multiplying the claimed total, keeps the
        // test free of overflow.
        if (pids > (bytes.size() - 7) / 2) return;
        size_t at = 7;
        for (uint16_t i = 0; i < count && at + 2 <= 7 + size_t{pids} * 2; ++i) {
            std::vector<uint16_t> path;
            while (at + 2 <= bytes.size()) {
                const uint16_t pid = U16(bytes.data() + at);
                at += 2;
                if (pid == 0) break;
                path.push_back(pid);
            }
            // The position in this list is the tag that weak references store, so the order must
            // be kept and an empty path must still take its place.
            paths.push_back(std::move(path));
        }
    }

    // A child below the depth limit is not decoded: null with `cut` set, and
    // the caller marks its object and goes on.
    AafObject* LoadChild(StorageView& parent, const std::string& parentPath, const std::string& name, int depth) {
        // The root is at depth 0, so a child at depth 128 is still decoded and one at depth 129 is
        // cut.
        if (depth + 1 > kMaxDepth) {
            cut = true;
            return nullptr;
        }
        const uint32_t id = parent.Find(name);
        // Checked before the entry, since a damaged directory also gives no entry, and its own
        // message says more than "missing".
        if (!parent.error.empty()) {
            Fail(kAafErrCorrupt, parent.error);
            return nullptr;
        }
        // Type 1 is a storage. An object is a storage with a "properties" stream in it, so a
        // stream of that name cannot stand in for one.
        if (id == kNoCompoundEntry || parent.file.entries[id].type != 1) {
            Fail(kAafErrCorrupt, "a reference names the storage \"" + name + "\", which is missing");
            return nullptr;
        }
        // The view lives only while this child is decoded, so its name index is freed on return.
        // Only the views on the path from the root exist at one time.
        StorageView child(parent.file, id);
        return Load(child, parentPath + "/" + name, depth + 1);
    }

    // After a null child: true (and the owner marked) when the child was
    // only cut by the depth limit.
    bool TakeCut(const AafObject* owner) {
        // With no cut pending, the null child was a real failure and the caller must give up.
        if (!cut) return false;
        // Cleared at once, so that the next null child is judged on its own and a later failure is
        // not taken for a cut.
        cut = false;
        file.cutBelow.insert(owner);
        return true;
    }

    // Reads a strong vector or set. The stream "<name> index" lists the local keys, and the
    // element for key 1f is the child storage "<name>{1f}". Elements are added in the order of the
    // index.
    bool LoadCollection(StorageView& storage, const std::string& path, const std::string& name, AafProperty& property,
                        const AafObject* owner, int depth) {
        std::vector<uint8_t> index;
        if (!ReadStream(storage, name + " index", index)) return false;
        const bool isSet = property.form == kAafFormStrongSet;
        // A vector's header has 12 bytes, of which only the count in the first four is used. A
        // set's header has three more, the pid and the size of the key.
        const size_t head = isSet ? 15 : 12;
        if (index.size() < head) return Fail(kAafErrCorrupt, "the index \"" + name + " index\" is truncated");
        const uint32_t count = U32(index.data());
        size_t entry = 4;
        if (isSet) {
            property.keyPid = U16(index.data() + 12);
            property.keySize = index[14];
            // A set entry is the 4-byte local key, four bytes not used here, and the element's own
            // key; with 16-byte keys that makes 24 bytes. A vector entry is the local key alone.
            entry = 8 + property.keySize;
        }
        // entry is at least 4 and the size is at least head, so this can neither divide by zero
        // nor wrap. A set index of 63 bytes with 16-byte keys allows (63 - 15) / 24 = 2 elements.
        // The check also bounds the reserve below.
        if (count > (index.size() - head) / entry)
            return Fail(kAafErrCorrupt, "the index \"" + name + " index\" counts more elements than it holds");
        property.objects.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t key = U32(index.data() + head + i * entry);
            char suffix[16];
            // Lower-case hex without padding, matching the way the element storages are named.
            std::snprintf(suffix, sizeof suffix, "{%x}", key);
            AafObject* element = LoadChild(storage, path, name + suffix, depth);
            if (!element) {
                // A cut element is left out and the rest are still read, so the list can be
                // shorter than count, and later elements move up.
                if (TakeCut(owner)) continue;
                return false;
            }
            property.objects.push_back(element);
        }
        return true;
    }

    // Weak references own nothing, so no child is loaded: only the keys of the targets are kept.
    // The header has 9 bytes: count, tag, key pid and key size.
    bool LoadWeakCollection(StorageView& storage, const std::string& name, AafProperty& property) {
        std::vector<uint8_t> index;
        if (!ReadStream(storage, name + " index", index)) return false;
        if (index.size() < 9) return Fail(kAafErrCorrupt, "the index \"" + name + " index\" is truncated");
        const uint32_t count = U32(index.data());
        const uint16_t tag = U16(index.data() + 4);
        property.keyPid = U16(index.data() + 6);
        property.keySize = index[8];
        property.weakTag = tag;
        // A key size of zero must be refused before the division that follows it.
        if (property.keySize == 0 || count > (index.size() - 9) / property.keySize)
            return Fail(kAafErrCorrupt, "the index \"" + name + " index\" counts more keys than it holds");
        // The keys stay packed in one buffer; key i starts at i * keySize.
        property.data.assign(index.begin() + 9, index.begin() + 9 + size_t{count} * property.keySize);
        return true;
    }

    // Decodes one storage into an object. The "properties" stream has a 4-byte header, then a
    // table of 6-byte entries (pid, form, length), then the values back to back in the same order.
    // The form decides whether a value is plain bytes, the name of child storages or a weak key.
    AafObject* Load(StorageView& storage, const std::string& path, int depth) {
        if (depth > kMaxDepth) {
            Fail(kAafErrCorrupt, "objects are nested deeper than " + std::to_string(kMaxDepth) + " levels");
            return nullptr;
        }
        // A repeated path would decode the same subtree again, so it ends the load.
        if (!visited.insert(path).second) {
            Fail(kAafErrCorrupt, "the storage \"" + path + "\" is referenced twice");
            return nullptr;
        }
        // The file owns its objects. This pointer is held while nested calls append more of them,
        // so the container must not move its elements as it grows.
        AafObject* object = &file.objects.emplace_back();
        object->file = &file;
        AafAuidFromBytes(storage.file.entries[storage.entry].clsid, 16, object->classId);

        std::vector<uint8_t> bytes;
        if (!ReadStream(storage, "properties", bytes)) return nullptr;
        if (bytes.size() < 4) {
            Fail(kAafErrCorrupt, "the properties of \"" + path + "\" are truncated");
            return nullptr;
        }
        // 0x42 is 'B' and 0x4C is 'L'. Big-endian gets an error code of its own, so that callers
        // can tell a file of an unsupported kind from a damaged one.
        if (bytes[0] == 0x42) {
            Fail(kAafErrBigEndian, "the file is stored big-endian, which this program does not read");
            return nullptr;
        }
        if (bytes[0] != 0x4C) {
            Fail(kAafErrCorrupt, "the properties of \"" + path + "\" have an unknown byte order");
            return nullptr;
        }
        const uint16_t count = U16(bytes.data() + 2);
        if (size_t{count} * 6 > bytes.size() - 4) {
            Fail(kAafErrCorrupt, "the properties of \"" + path + "\" count more entries than they hold");
            return nullptr;
        }
        // The values start right after the table: with 3 entries, at 4 + 18 = byte 22.
        size_t valueAt = 4 + size_t{count} * 6;
        object->properties.reserve(count);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* entry = bytes.data() + 4 + size_t{i} * 6;
            AafProperty property;
            property.pid = U16(entry);
            property.form = U16(entry + 2);
            const uint16_t length = U16(entry + 4);
            // valueAt does not pass the end of the stream, because each length is checked before
            // it is added. The subtraction therefore cannot wrap.
            if (length > bytes.size() - valueAt) {
                Fail(kAafErrCorrupt, "a property value of \"" + path + "\" runs past its stream");
                return nullptr;
            }
            const uint8_t* value = bytes.data() + valueAt;
            valueAt += length;
            switch (property.form) {
                case kAafFormStrongRef: {
                    AafObject* child = LoadChild(storage, path, NameFromUtf16(value, length), depth);
                    // When the child was cut, the property is still stored, with an empty object
                    // list, and AafGetObject then gives null for it.
                    if (child) property.objects.push_back(child);
                    else if (!TakeCut(object)) return nullptr;
                    break;
                }
                case kAafFormStrongVector:
                case kAafFormStrongSet:
                    if (!LoadCollection(storage, path, NameFromUtf16(value, length), property, object, depth))
                        return nullptr;
                    break;
                case kAafFormWeakRef:
                    // The length is tested first, so that value[4] exists. A value of 21 bytes has
                    // 5 of header and room for a key of up to 16.
                    if (length < 5 || value[4] > length - 5) {
                        Fail(kAafErrCorrupt, "a weak reference of \"" + path + "\" is truncated");
                        return nullptr;
                    }
                    property.weakTag = U16(value);
                    property.keyPid = U16(value + 2);
                    property.keySize = value[4];
                    property.data.assign(value + 5, value + 5 + property.keySize);
                    break;
                case kAafFormWeakSet:
                case kAafFormWeakVector:
                    if (!LoadWeakCollection(storage, NameFromUtf16(value, length), property)) return nullptr;
                    break;
                // The value is one byte that is skipped and then the name of a stream. Only the
                // name and this storage's entry are kept; the essence itself stays on disk until
                // AafEssenceDataRead asks for a part of it.
                case kAafFormDataStream: {
                    if (length < 1) break;
                    const std::string name = NameFromUtf16(value + 1, length - 1u);
                    property.data.assign(name.begin(), name.end());
                    object->storage = storage.entry;
                    break;
                }
                // Forms not known here keep their bytes too, so they do not stop the load. DataOf
                // hands out only values stored in the plain data form.
                default:
                    property.data.assign(value, value + length);
                    break;
            }
            // Properties are kept in file order, repeats included; AafFindProperty returns the
            // first.
            object->properties.push_back(std::move(property));
        }
        return object;
    }
};

// Builds the lookup maps once the tree is complete. The getters give empty lists for a null owner,
// so a file without a MetaDictionary or content storage simply leaves the maps empty. Every map
// uses emplace, so the first of two equal ids wins.
void IndexFile(AafFile& file) {
    // Classes first: a mob of an extension class is a mob through them.
    for (AafObject* def : AafGetObjects(file.metaDictionary, kPidMetaDictionaryClassDefinitions)) {
        AafAuid id, parent;
        // Without an id the class cannot be looked up, and its property definitions are passed
        // over with it.
        if (!AafGetAuid(def, kPidMetaDefinitionIdentification, id)) continue;
        if (AafGetWeakRefAuid(def, kPidClassDefinitionParentClass, parent)) file.fileClassParents.emplace(id, parent);
        for (AafObject* prop : AafGetObjects(def, kPidClassDefinitionProperties)) {
            AafAuid propertyId;
            uint16_t pid = 0;
            if (AafGetAuid(prop, kPidMetaDefinitionIdentification, propertyId) &&
                AafGetUInt16(prop, kPidPropertyDefinitionLocalIdentification, pid)) {
                // Lets a property be found by its lasting id when its pid is chosen per file, as
                // AafGetTaggedInt32List needs.
                file.propertyPids.emplace(propertyId, pid);
                std::u16string name;
                // Collected by name from whatever class defines it, for AafGetStatedEditRate to
                // try later.
                if (AafGetString(prop, kPidMetaDefinitionName, name) && name == u"EditRate") file.editRatePids.insert(pid);
            }
        }
    }
    // A hostile set may hold objects of any class: only mobs resolve. A mob
    // without an id is found under the zero id, as it reports it.
    for (AafObject* mob : AafGetObjects(file.contentStorage, kPidContentStorageMobs))
        if (AafIsA(mob, kAafClassMob)) file.mobsById.emplace(AafGetMobID(mob), mob);
    // Unlike a mob, an essence without a readable mob id is left out: nothing could ask for it by
    // id.
    for (AafObject* essence : AafGetObjects(file.contentStorage, kPidContentStorageEssenceData)) {
        AafMobId id;
        if (AafIsA(essence, kAafClassEssenceData) && AafGetMobIdValue(essence, kPidEssenceDataMobID, id))
            file.essenceById.emplace(id, essence);
    }
}

} // namespace

// Opens the compound file, decodes the tree, finds the fixed objects and builds the indexes, in
// that order. out is set only on success; on a failure the partly built file is freed on return
// and why holds the reason.
AafHr AafFileOpenExistingRead(const std::string& path, AafFilePtr& out, std::string& why) {
    out.reset();
    why.clear();
    auto file = std::make_unique<AafFile>();
    file->path = path;
    file->compound = std::make_unique<CompoundFile>();
    if (!OpenCompoundFile(path, *file->compound, why)) {
        // The big-endian case is recognised by the wording of the message, so that text in
        // OpenCompoundFile must keep the word "big-endian".
        if (why.find("big-endian") != std::string::npos) return kAafErrBigEndian;
        // No descriptor means that the file could not be opened at all; with one, it was opened
        // but is not a readable compound file.
        return file->compound->file.fd < 0 ? kAafErrBadOpen : kAafErrNotAaf;
    }
    file->fileSize = file->compound->fileSize;
    Loader loader(*file);
    // Entry 0 is the root storage. The same view serves both reads below, so its children are
    // listed once.
    StorageView root(*file->compound, 0);
    loader.ReadReferencedProperties(root);
    // If the referenced-properties stream exists but cannot be read, the error is already latched
    // and the tree is not decoded.
    file->root = loader.code == kAafOk ? loader.Load(root, "", 0) : nullptr;
    if (!file->root) {
        why = path + ": " + (loader.error.empty() ? "the object tree cannot be read" : loader.error);
        return loader.code == kAafOk ? kAafErrCorrupt : loader.code;
    }
    file->weakPaths = std::move(loader.paths);
    file->metaDictionary = AafGetObject(file->root, kPidRootMetaDictionary);
    file->header = AafGetObject(file->root, kPidRootHeader);
    // Both a missing header and an object of another class in its place are refused. Content
    // storage and dictionary are allowed to be null further down.
    if (!file->header || !AafIsA(file->header, kAafClassHeader)) {
        why = path + " holds no AAF header";
        return kAafErrNotAaf;
    }
    file->contentStorage = AafGetObject(file->header, kPidHeaderContent);
    file->dictionary = AafGetObject(file->header, kPidHeaderDictionary);
    // Must come after metaDictionary and contentStorage are set, as these are what it reads.
    IndexFile(*file);
    out = std::move(file);
    return kAafOk;
}

//-----------------------------------------------------------------------------
// [SECTION] Classes and properties
//-----------------------------------------------------------------------------

bool AafIsA(const AafObject* object, const AafAuid& classId) {
    // Climbs from the object's class to its parents until classId turns up. A WAVEDescriptor is
    // thus also a FileDescriptor, an EssenceDescriptor and an InterchangeObject. A null object is
    // of no class, which lets the getters pass null straight through.
    if (!object) return false;
    AafAuid id = object->classId;
    // The chain is bounded: a file may describe a parent cycle.
    for (int hops = 0; hops < 64; ++hops) {
        if (id == classId) return true;
        AafAuid parent;
        // The built-in table is asked first, so a file cannot give a known class another parent.
        // Its own definitions count only for classes the table lacks.
        if (const AafClassInfo* info = AafFindBuiltinClass(id)) {
            parent = info->parent;
        } else {
            if (!object->file) return false;
            auto it = object->file->fileClassParents.find(id);
            if (it == object->file->fileClassParents.end()) return false;
            parent = it->second;
        }
        // Top classes name themselves as parent, which ends the climb.
        if (parent == id) return false;
        id = parent;
    }
    return false;
}

// The pointer leads into the object's property list and goes stale when that list is changed.
const AafProperty* AafFindProperty(const AafObject* object, uint16_t pid) {
    if (!object) return nullptr;
    for (const AafProperty& property : object->properties)
        if (property.pid == pid) return &property;
    return nullptr;
}

AafProperty* AafFindProperty(AafObject* object, uint16_t pid) {
    // Shares the search with the const version. Casting const away is sound because the object
    // came in as non-const.
    return const_cast<AafProperty*>(AafFindProperty(static_cast<const AafObject*>(object), pid));
}

// Returns 0 for an id the file does not define, so callers must treat pid 0 as "none" and not look
// it up.
uint16_t AafLookupPropertyPid(const AafFile& file, const AafAuid& propertyId) {
    auto it = file.propertyPids.find(propertyId);
    return it == file.propertyPids.end() ? 0 : it->second;
}

namespace {

// The gate for every plain value: the property must exist, be stored as data and hold at least
// minimum bytes. Longer values pass, and the getters use only the start.
const std::vector<uint8_t>* DataOf(const AafObject* object, uint16_t pid, size_t minimum) {
    const AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormData || property->data.size() < minimum) return nullptr;
    return &property->data;
}

// Builds the value in 64 unsigned bits and casts at the end, so the result does not depend on the
// machine's byte order: FF FF FF FF read as int32_t gives -1. out is left alone on failure, so a
// default set by the caller survives.
template <typename T>
bool GetLittleEndian(const AafObject* object, uint16_t pid, T& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, sizeof(T));
    if (!data) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>((*data)[i]) << (8 * i);
    out = static_cast<T>(value);
    return true;
}

} // namespace

bool AafGetUInt8(const AafObject* object, uint16_t pid, uint8_t& out) { return GetLittleEndian(object, pid, out); }
bool AafGetUInt16(const AafObject* object, uint16_t pid, uint16_t& out) { return GetLittleEndian(object, pid, out); }
bool AafGetUInt32(const AafObject* object, uint16_t pid, uint32_t& out) { return GetLittleEndian(object, pid, out); }
bool AafGetInt32(const AafObject* object, uint16_t pid, int32_t& out) { return GetLittleEndian(object, pid, out); }
bool AafGetInt64(const AafObject* object, uint16_t pid, int64_t& out) { return GetLittleEndian(object, pid, out); }

bool AafGetAuid(const AafObject* object, uint16_t pid, AafAuid& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 16);
    return data && AafAuidFromBytes(data->data(), data->size(), out);
}

// The 32 bytes are copied as they are stored, with no swapping, and so compare equal to ids read
// the same way elsewhere.
bool AafGetMobIdValue(const AafObject* object, uint16_t pid, AafMobId& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 32);
    if (!data) return false;
    std::copy(data->begin(), data->begin() + 32, out.bytes.begin());
    return true;
}

// The numerator comes first. The pair is passed on as stored, neither reduced nor checked, so test
// the denominator for 0 before dividing.
bool AafGetRational(const AafObject* object, uint16_t pid, AafRational& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 8);
    if (!data) return false;
    out.numerator = static_cast<int32_t>(U32(data->data()));
    out.denominator = static_cast<int32_t>(U32(data->data() + 4));
    return true;
}

// Eight bytes: a 16-bit year and then one byte for each field. The values are not range-checked,
// so a month of 0 or 13 comes through.
bool AafGetTimeStamp(const AafObject* object, uint16_t pid, AafTimeStamp& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 8);
    if (!data) return false;
    const uint8_t* d = data->data();
    out.year = static_cast<int16_t>(U16(d));
    out.month = d[2];
    out.day = d[3];
    out.hour = d[4];
    out.minute = d[5];
    out.second = d[6];
    out.fraction = d[7];
    return true;
}

// True means that the property exists, even when its text is empty. The text ends at the first NUL
// or the last whole 16-bit unit.
bool AafGetString(const AafObject* object, uint16_t pid, std::u16string& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 0);
    if (!data) return false;
    out.clear();
    for (size_t i = 0; i + 1 < data->size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(U16(data->data() + i));
        if (unit == 0) break;
        out += unit;
    }
    return true;
}

bool AafGetBytes(const AafObject* object, uint16_t pid, std::vector<uint8_t>& out) {
    const std::vector<uint8_t>* data = DataOf(object, pid, 0);
    if (!data) return false;
    out = *data;
    return true;
}

// Splits a value that carries its own type: one byte for the byte order, 16 for the type id, then
// the data. A 32-bit integer takes 21 bytes and leaves 4 in data. The caller must compare type
// before reading them.
bool AafGetIndirect(const AafObject* object, uint16_t pid, AafAuid& type, std::vector<uint8_t>& data) {
    const std::vector<uint8_t>* value = DataOf(object, pid, 17);
    // Only little-endian values: a 'B' value would need its type to swap.
    if (!value || (*value)[0] != 0x4C) return false;
    AafAuidFromBytes(value->data() + 1, 16, type);
    data.assign(value->begin() + 17, value->end());
    return true;
}

int AafReadDepthLimit() { return kMaxDepth; }

// Tells a child left out by the depth limit from one the file does not have; AafGetObject gives
// null for both.
bool AafIsCutBelow(const AafObject* object) { return object && object->file && object->file->cutBelow.count(object); }

AafObject* AafGetObject(const AafObject* object, uint16_t pid) {
    const AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormStrongRef || property->objects.empty()) return nullptr;
    return property->objects[0];
}

// The reference points into the object itself, or to the shared empty list, so it must not outlive
// the file.
const std::vector<AafObject*>& AafGetObjects(const AafObject* object, uint16_t pid) {
    const AafProperty* property = AafFindProperty(object, pid);
    if (!property || (property->form != kAafFormStrongVector && property->form != kAafFormStrongSet)) return kNoObjects;
    return property->objects;
}

// Only 16-byte keys fit an AafAuid; a reference with a key of any other size is refused, not cut
// short.
bool AafGetWeakRefAuid(const AafObject* object, uint16_t pid, AafAuid& out) {
    const AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormWeakRef || property->data.size() != 16) return false;
    return AafAuidFromBytes(property->data.data(), 16, out);
}

// The tag stored with the reference is an index into the table read by ReadReferencedProperties. A
// tag beyond that table gives the empty path.
const std::vector<uint16_t>& AafWeakRefPath(const AafObject* object, uint16_t pid) {
    static const std::vector<uint16_t> kNone;
    const AafProperty* property = AafFindProperty(object, pid);
    if (!property || !object->file || property->weakTag >= object->file->weakPaths.size()) return kNone;
    return object->file->weakPaths[property->weakTag];
}

//-----------------------------------------------------------------------------
// [SECTION] Mobs and slots
//-----------------------------------------------------------------------------

std::vector<AafObject*> AafGetMobs(AafFile& file, AafMobKind kind) {
    // Any kind other than these three selects the base class Mob and so returns them all.
    const AafAuid classId = kind == AafMobKind::Composition ? kAafClassCompositionMob
                            : kind == AafMobKind::Master    ? kAafClassMasterMob
                            : kind == AafMobKind::Source    ? kAafClassSourceMob
                                                            : kAafClassMob;
    std::vector<std::pair<AafMobId, AafObject*>> found;
    for (AafObject* mob : AafGetObjects(file.contentStorage, kPidContentStorageMobs))
        if (AafIsA(mob, classId)) found.emplace_back(AafGetMobID(mob), mob);
    // Sorted by id, so the result does not depend on the order in the file. The stable sort keeps
    // the file's order for mobs with equal ids.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AafObject*> mobs;
    mobs.reserve(found.size());
    for (const auto& entry : found) mobs.push_back(entry.second);
    return mobs;
}

AafObject* AafLookupMob(AafFile& file, const AafMobId& id) {
    auto it = file.mobsById.find(id);
    if (it != file.mobsById.end()) return it->second;
    // A file being written has no index: look through its mobs.
    if (file.writable)
        for (AafObject* mob : AafGetObjects(file.contentStorage, kPidContentStorageMobs))
            if (AafIsA(mob, kAafClassMob) && AafGetMobID(mob) == id) return mob;
    return nullptr;
}

const std::vector<AafObject*>& AafGetSlots(const AafObject* mob) { return AafGetObjects(mob, kPidMobSlots); }

// A slot without a readable id is passed over, so it cannot match a request for slot 0.
AafObject* AafLookupSlot(const AafObject* mob, uint32_t slotId) {
    for (AafObject* slot : AafGetSlots(mob)) {
        uint32_t id = 0;
        if (AafGetUInt32(slot, kPidMobSlotSlotID, id) && id == slotId) return slot;
    }
    return nullptr;
}

// The name is a different property in each family of classes, so the class picks the pid. Anything
// else, null included, gives an empty string.
std::u16string AafGetName(const AafObject* object) {
    std::u16string name;
    if (AafIsA(object, kAafClassMob)) AafGetString(object, kPidMobName, name);
    else if (AafIsA(object, kAafClassMobSlot)) AafGetString(object, kPidMobSlotSlotName, name);
    else if (AafIsA(object, kAafClassDefinitionObject)) AafGetString(object, kPidDefinitionObjectName, name);
    else if (AafIsA(object, kAafClassTaggedValue)) AafGetString(object, kPidTaggedValueName, name);
    return name;
}

AafObject* AafGetSegment(const AafObject* slot) { return AafGetObject(slot, kPidMobSlotSegment); }

// The two slot classes keep their rate under different pids. A slot of another class has none, and
// false must not be read as a rate of 0.
bool AafGetEditRate(const AafObject* slot, AafRational& out) {
    if (AafIsA(slot, kAafClassTimelineMobSlot)) return AafGetRational(slot, kPidTimelineMobSlotEditRate, out);
    if (AafIsA(slot, kAafClassEventMobSlot)) return AafGetRational(slot, kPidEventMobSlotEditRate, out);
    return false;
}

// Tries each pid the file defines under the name "EditRate", and the first that holds a rational
// wins. Slots are turned away because AafGetEditRate answers for them.
bool AafGetStatedEditRate(const AafObject* segment, AafRational& out) {
    if (!segment || !segment->file || AafIsA(segment, kAafClassMobSlot)) return false;
    for (uint16_t pid : segment->file->editRatePids)
        if (AafGetRational(segment, pid, out)) return true;
    return false;
}

//-----------------------------------------------------------------------------
// [SECTION] Components
//-----------------------------------------------------------------------------

bool AafGetLength(const AafObject* component, int64_t& out) {
    return AafIsA(component, kAafClassComponent) && AafGetInt64(component, kPidComponentLength, out);
}

bool AafGetDataDefId(const AafObject* component, AafAuid& out) {
    return AafIsA(component, kAafClassComponent) && AafGetWeakRefAuid(component, kPidComponentDataDefinition, out);
}

bool AafIsSoundKind(const AafAuid& dataDefId) {
    return dataDefId == kAafDataDefSound || dataDefId == kAafDataDefLegacySound;
}

// Counts the same list that AafGetComponentAt indexes, so 0 to count - 1 are the valid indexes.
// Null or another class counts as 0.
uint32_t AafCountComponents(const AafObject* sequence) {
    return static_cast<uint32_t>(ObjectsIfA(sequence, kAafClassSequence, kPidSequenceComponents).size());
}

AafObject* AafGetComponentAt(const AafObject* sequence, uint32_t index) {
    return ObjectAt(ObjectsIfA(sequence, kAafClassSequence, kPidSequenceComponents), index);
}

bool AafGetTimecode(const AafObject* timecode, AafTimecodeValue& out) {
    if (!AafIsA(timecode, kAafClassTimecode)) return false;
    AafTimecodeValue value;
    uint8_t drop = 0;
    // Start and frame rate are both required. They are read into a local value, so out is not left
    // half filled.
    if (!AafGetInt64(timecode, kPidTimecodeStart, value.startFrame) || !AafGetUInt16(timecode, kPidTimecodeFPS, value.fps))
        return false;
    // The drop flag is optional: when it is absent, drop stays 0 and the timecode counts as
    // non-drop.
    AafGetUInt8(timecode, kPidTimecodeDrop, drop);
    value.drop = drop != 0;
    out = value;
    return true;
}

bool AafGetOperationDefId(const AafObject* operationGroup, AafAuid& out) {
    return AafIsA(operationGroup, kAafClassOperationGroup) &&
           AafGetWeakRefAuid(operationGroup, kPidOperationGroupOperation, out);
}

uint32_t AafCountSourceSegments(const AafObject* operationGroup) {
    return static_cast<uint32_t>(
        ObjectsIfA(operationGroup, kAafClassOperationGroup, kPidOperationGroupInputSegments).size());
}

AafObject* AafGetInputSegmentAt(const AafObject* operationGroup, uint32_t index) {
    return ObjectAt(ObjectsIfA(operationGroup, kAafClassOperationGroup, kPidOperationGroupInputSegments), index);
}

const std::vector<AafObject*>& AafGetParameters(const AafObject* operationGroup) {
    return ObjectsIfA(operationGroup, kAafClassOperationGroup, kPidOperationGroupParameters);
}

// The type id is read but not handed on, so the caller has to know from the parameter how to read
// the bytes.
bool AafGetConstantValue(const AafObject* parameter, std::vector<uint8_t>& out) {
    AafAuid type;
    return AafIsA(parameter, kAafClassConstantValue) && AafGetIndirect(parameter, kPidConstantValueValue, type, out);
}

// True says only that the object is a source clip. The three fields are read one by one, and one
// that is missing keeps the default of AafSourceRef.
bool AafGetSourceReference(const AafObject* sourceClip, AafSourceRef& out) {
    if (!AafIsA(sourceClip, kAafClassSourceClip)) return false;
    AafSourceRef ref;
    AafGetMobIdValue(sourceClip, kPidSourceReferenceSourceID, ref.mobId);
    AafGetUInt32(sourceClip, kPidSourceReferenceSourceMobSlotID, ref.slotId);
    AafGetInt64(sourceClip, kPidSourceClipStartTime, ref.startTime);
    out = ref;
    return true;
}

// Null can mean that the object is no source clip or that this file holds no mob with that id.
AafObject* AafResolveRef(AafFile& file, const AafObject* sourceClip) {
    AafSourceRef ref;
    if (!AafGetSourceReference(sourceClip, ref)) return nullptr;
    return AafLookupMob(file, ref.mobId);
}

//-----------------------------------------------------------------------------
// [SECTION] Essence
//-----------------------------------------------------------------------------

AafObject* AafGetEssenceDescriptor(const AafObject* sourceMob) {
    if (!AafIsA(sourceMob, kAafClassSourceMob)) return nullptr;
    return AafGetObject(sourceMob, kPidSourceMobEssenceDescription);
}

const std::vector<AafObject*>& AafGetLocators(const AafObject* descriptor) {
    return ObjectsIfA(descriptor, kAafClassEssenceDescriptor, kPidEssenceDescriptorLocator);
}

// Only network locators carry a URL; for other kinds the result is false and out is unchanged.
bool AafGetLocatorPath(const AafObject* locator, std::u16string& out) {
    return AafIsA(locator, kAafClassNetworkLocator) && AafGetString(locator, kPidNetworkLocatorURLString, out);
}

bool AafGetWaveSummary(const AafObject* descriptor, std::vector<uint8_t>& out) {
    return AafIsA(descriptor, kAafClassWAVEDescriptor) && AafGetBytes(descriptor, kPidWAVEDescriptorSummary, out);
}

// As with source references, true tells only the class. Channels, bits or rate that the file does
// not state keep their defaults, so check them before use.
bool AafGetSoundDescriptor(const AafObject* descriptor, AafSoundValues& out) {
    if (!AafIsA(descriptor, kAafClassSoundDescriptor)) return false;
    AafSoundValues values;
    AafGetUInt32(descriptor, kPidSoundDescriptorChannels, values.channels);
    AafGetUInt32(descriptor, kPidSoundDescriptorQuantizationBits, values.quantizationBits);
    AafGetRational(descriptor, kPidSoundDescriptorAudioSamplingRate, values.audioSamplingRate);
    out = values;
    return true;
}

AafObject* AafLookupEssenceData(AafFile& file, const AafMobId& id) {
    auto it = file.essenceById.find(id);
    return it == file.essenceById.end() ? nullptr : it->second;
}

namespace {

// The entry of an EssenceData's data stream, or kNoCompoundEntry.
uint32_t EssenceStream(const AafObject* essence) {
    // Picks up what Load left for a data stream: the stream's name in data and the owning
    // storage's entry in storage. The compound file must still be open, since the essence was not
    // read with the tree.
    const AafProperty* property = AafFindProperty(essence, kPidEssenceDataData);
    if (!property || property->form != kAafFormDataStream || essence->storage == kNoCompoundEntry || !essence->file ||
        !essence->file->compound)
        return kNoCompoundEntry;
    CompoundFile& compound = *essence->file->compound;
    const std::string name(property->data.begin(), property->data.end());
    std::vector<uint32_t> children;
    std::string why;
    // The directory is listed anew on each call, and so for each block read through
    // AafEssenceDataRead; large blocks keep that cost down.
    if (!ListCompoundChildren(compound, essence->storage, children, why)) return kNoCompoundEntry;
    for (uint32_t child : children)
        if (compound.entries[child].type == 2 && compound.entries[child].name == name) return child;
    return kNoCompoundEntry;
}

} // namespace

bool AafEssenceDataSize(const AafObject* essence, uint64_t& out) {
    const uint32_t id = EssenceStream(essence);
    if (id == kNoCompoundEntry) return false;
    const uint64_t size = essence->file->compound->entries[id].size;
    // A stream cannot hold more than the file it is in.
    if (size > essence->file->fileSize) return false;
    out = size;
    return true;
}

// Reads up to size bytes and returns how many. With 1000 bytes in the stream, a read of 200 at
// position 900 gives 100. The end of the data and a failed read both give 0; compare the position
// with AafEssenceDataSize to tell them apart.
size_t AafEssenceDataRead(const AafObject* essence, uint64_t position, void* buffer, size_t size) {
    const uint32_t id = EssenceStream(essence);
    if (id == kNoCompoundEntry || size == 0) return 0;
    CompoundFile& compound = *essence->file->compound;
    const uint64_t total = compound.entries[id].size;
    // Refusing a position at or past the end also keeps the subtraction below from wrapping.
    if (total > essence->file->fileSize || position >= total) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, total - position));
    std::string why;
    return ReadCompoundStream(compound, id, position, buffer, count, why) ? count : 0;
}

// Reads a list of named integers from an extension property. Its pid differs between files, so it
// is found through the property's id first. An empty result covers both a file that lacks the
// property and a list with nothing usable.
std::vector<AafTaggedInt32> AafGetTaggedInt32List(const AafObject* object, const AafAuid& propertyId) {
    std::vector<AafTaggedInt32> out;
    if (!object || !object->file) return out;
    const uint16_t pid = AafLookupPropertyPid(*object->file, propertyId);
    if (pid == 0) return out;
    for (const AafObject* tagged : AafGetObjects(object, pid)) {
        AafAuid type;
        std::vector<uint8_t> data;
        AafTaggedInt32 entry;
        // An element of another class, with another type or with fewer than four bytes is skipped,
        // and the rest of the list still counts.
        if (!AafIsA(tagged, kAafClassTaggedValue) || !AafGetIndirect(tagged, kPidTaggedValueValue, type, data) ||
            type != kAafTypeInt32 || data.size() < 4)
            continue;
        // The result is not checked: an entry without a name is kept with an empty one.
        AafGetString(tagged, kPidTaggedValueName, entry.name);
        entry.value = static_cast<int32_t>(U32(data.data()));
        out.push_back(entry);
    }
    return out;
}

// Writing an AAF file: the MetaDictionary of the classes the file uses, the
// encoding of every object's "properties" stream, index streams and the
// referenced-properties table, and the compound file (CompoundFileWriter).
//
// Layout of what is written (all little-endian):
//   properties            u8 'L', u8 0x20, u16 count; count x {u16 pid, u16 form,
//                         u16 length}; then the values in entry order
//   <name> index          strong vector: u32 count, u32 next free key, u32 last
//                         free key (~0), count x u32 local key; a strong set adds
//                         u16 key pid and u8 key size after the three counts, and
//                         per element u32 key, u32 reference count 1, key bytes;
//                         a weak set: u32 count, u16 path tag, u16 key pid, u8 key
//                         size, keys
//   <name>{key}           the storage of one element
//   referenced properties (root only) u8 'L', u16 path count, u32 pid count
//                         (terminators included), then each path's pids ending 0
// The file has 512-byte sectors, and its header CLSID is the AAF file kind,
// by which AAF readers recognise the file.
#include "interchange/AafFile.h"

#include "interchange/AafBaselineDictionary.h"

#include "interchange/CompoundFileWriter.h"
#include "interchange/LittleEndian.h"
#include "model/AtomicWrite.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

void PutU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void PutBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// Encodes a name as little-endian UTF-16 with a terminating zero unit, the form a property value
// uses to name its storage or stream. A name of 6 characters gives (6 + 1) * 2 = 14 bytes.
std::vector<uint8_t> Utf16Name(const std::string& ascii) {
    std::vector<uint8_t> out;
    // The cast to uint8_t stops a char of 0x80 or above from being sign-extended where char is
    // signed: 0xE9 becomes unit 0x00E9, not 0xFFE9.
    for (char c : ascii) PutU16(out, static_cast<uint8_t>(c));
    PutU16(out, 0);
    return out;
}

//-----------------------------------------------------------------------------
// [SECTION] MetaDictionary
//-----------------------------------------------------------------------------

void CollectClasses(const AafObject* object, std::set<AafAuid>& used, std::set<const AafObject*>& seen) {
    // Inserting into seen before descending visits a shared object once and ends the recursion on
    // a reference cycle. The caller uses seen again afterwards as the list of reachable objects.
    if (!object || !seen.insert(object).second) return;
    used.insert(object->classId);
    for (const AafProperty& property : object->properties)
        for (const AafObject* child : property.objects) CollectClasses(child, used, seen);
}

// Looks in the built-in classes first, then in the parents recorded for this file. An id found in
// neither is returned as its own parent, which is how the ancestor walk in BuildMetaDictionary
// knows to stop.
AafAuid ParentOf(const AafFile& file, const AafAuid& id) {
    if (const AafClassInfo* info = AafFindBuiltinClass(id)) return info->parent;
    auto it = file.fileClassParents.find(id);
    return it == file.fileClassParents.end() ? id : it->second;
}

// The object is owned by file.objects, while callers keep the plain pointer in property lists as
// more objects are appended. That container must therefore not move its elements when it grows.
AafObject* NewMetaObject(AafFile& file, const AafAuid& classId) {
    AafObject& object = file.objects.emplace_back();
    object.classId = classId;
    // WeakPath and PropertyStorageName reach the path table and the extension names through this
    // pointer when the object is encoded.
    object.file = &file;
    return &object;
}

// The target of weak references to a class: the path of pids from the root to the set of class
// definitions, and the property that serves as key within that set.
const AafWeakTarget& ClassDefinitionsTarget() {
    static const AafWeakTarget target{{kPidRootMetaDictionary, kPidMetaDictionaryClassDefinitions},
                                      kPidMetaDefinitionIdentification};
    return target;
}

// Type definitions' own properties (the meta model's local ids).
enum : uint16_t {
    kPidIntegerSize = 0x000F,
    kPidIntegerIsSigned = 0x0010,
    kPidStrongReferencedType = 0x0011,
    kPidWeakReferencedType = 0x0012,
    kPidWeakTargetSet = 0x0013,
    kPidEnumElementType = 0x0014,
    kPidEnumElementNames = 0x0015,
    kPidEnumElementValues = 0x0016,
    kPidFixedArrayElementType = 0x0017,
    kPidFixedArrayElementCount = 0x0018,
    kPidVariableArrayElementType = 0x0019,
    kPidSetElementType = 0x001A,
    kPidStringElementType = 0x001B,
    kPidRecordMemberTypes = 0x001C,
    kPidRecordMemberNames = 0x001D,
    kPidRenameRenamedType = 0x001E,
    kPidExtEnumElementNames = 0x001F,
    kPidExtEnumElementValues = 0x0020,
};

// Packs the names into one value, each followed by a zero unit, with no count in front. The names
// "ab" and "c" give units 'a', 'b', 0, 'c', 0, which is 10 bytes.
void SetStringArray(AafObject* object, uint16_t pid, const std::vector<const char*>& names) {
    std::vector<uint8_t> bytes;
    for (const char* name : names)
        for (char16_t unit : AafUtf16(name) + u'\0') PutU16(bytes, static_cast<uint16_t>(unit));
    AafSetBytes(object, pid, bytes.data(), bytes.size());
}

// Packs the ids back to back at 16 bytes each, so the third one starts at byte 32. The reader gets
// the count from the length of the value.
void SetAuidArray(AafObject* object, uint16_t pid, const std::vector<AafAuid>& ids) {
    std::vector<uint8_t> bytes(ids.size() * 16);
    for (size_t i = 0; i < ids.size(); ++i) AafAuidToBytes(ids[i], bytes.data() + 16 * i);
    AafSetBytes(object, pid, bytes.data(), bytes.size());
}

void SetTypeRef(AafObject* object, uint16_t pid, const AafAuid& type) {
    AafSetWeakRefKey(object, pid, AafTypeDefinitionsTarget(), type);
}

// The index is built on the first call and holds pointers into the table AafBaselineTypes()
// returns, so that table has to stay in place for the rest of the program. Returns null for a type
// outside the baseline.
const AafBaselineTypeDef* FindType(const AafAuid& id) {
    static const std::map<AafAuid, const AafBaselineTypeDef*> byId = [] {
        std::map<AafAuid, const AafBaselineTypeDef*> out;
        for (const AafBaselineTypeDef& type : AafBaselineTypes()) out.emplace(type.id, &type);
        return out;
    }();
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
}

// A null result is an expected outcome: writeClass then turns to the file's extension classes, and
// the walk along reference targets ends.
const AafBaselineClassDef* FindClass(const AafAuid& id) {
    for (const AafBaselineClassDef& info : AafBaselineClasses())
        if (info.id == id) return &info;
    return nullptr;
}

// The types a type names, for the closure.
std::vector<AafAuid> NamedTypes(const AafBaselineTypeDef& type) {
    // Starts from the member types and adds the element type for the kinds that have one.
    // Reference types add nothing here because they point at classes, which BuildMetaDictionary
    // follows separately.
    std::vector<AafAuid> out = type.memberTypes;
    switch (type.kind) {
        case AafTypeKind::kEnumeration:
        case AafTypeKind::kFixedArray:
        case AafTypeKind::kVariableArray:
        case AafTypeKind::kSet:
        case AafTypeKind::kString:
        case AafTypeKind::kRename:
            out.push_back(type.elementType);
            break;
        default:
            break;
    }
    return out;
}

// Builds the definition object for one baseline type: the identification and name common to every
// kind, then the properties particular to its kind. The identification doubles as the key under
// which StrongSetOf's set lists the object, so it can't be left out.
AafObject* NewTypeDefinition(AafFile& file, const AafBaselineTypeDef& type) {
    AafObject* def = NewMetaObject(file, type.metaClass);
    AafSetAuid(def, kPidMetaDefinitionIdentification, type.id);
    AafSetString(def, kPidMetaDefinitionName, AafUtf16(type.name));
    switch (type.kind) {
        case AafTypeKind::kInteger:
            AafSetUInt8(def, kPidIntegerSize, type.size);
            AafSetBool(def, kPidIntegerIsSigned, type.isSigned);
            break;
        case AafTypeKind::kStrongReference:
            AafSetWeakRefKey(def, kPidStrongReferencedType, ClassDefinitionsTarget(), type.targetClass);
            break;
        case AafTypeKind::kWeakReference:
            AafSetWeakRefKey(def, kPidWeakReferencedType, ClassDefinitionsTarget(), type.targetClass);
            SetAuidArray(def, kPidWeakTargetSet, type.targetPath);
            break;
        case AafTypeKind::kEnumeration: {
            SetTypeRef(def, kPidEnumElementType, type.elementType);
            SetStringArray(def, kPidEnumElementNames, type.enumNames);
            std::vector<uint8_t> values;
            // Each value takes 8 bytes, low half first, whatever the size of the element type. The
            // value 5 becomes 05 and seven zero bytes, and -1 becomes eight FF bytes. Going
            // through uint64_t keeps the shift of a negative value unsigned.
            for (int64_t v : type.enumValues) {
                PutU32(values, static_cast<uint32_t>(v));
                PutU32(values, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
            }
            AafSetBytes(def, kPidEnumElementValues, values.data(), values.size());
            break;
        }
        case AafTypeKind::kFixedArray:
            SetTypeRef(def, kPidFixedArrayElementType, type.elementType);
            AafSetUInt32(def, kPidFixedArrayElementCount, type.count);
            break;
        case AafTypeKind::kVariableArray:
            SetTypeRef(def, kPidVariableArrayElementType, type.elementType);
            break;
        case AafTypeKind::kSet:
            SetTypeRef(def, kPidSetElementType, type.elementType);
            break;
        case AafTypeKind::kString:
            SetTypeRef(def, kPidStringElementType, type.elementType);
            break;
        case AafTypeKind::kRecord: {
            // This reference points into def->properties, and adding another property can
            // invalidate it. All writes through members therefore come before the SetStringArray
            // call that stores the member names.
            AafProperty& members = def->properties.emplace_back();
            members.pid = kPidRecordMemberTypes;
            members.form = kAafFormWeakVector;
            members.keyPid = kPidMetaDefinitionIdentification;
            members.keySize = 16;
            // The keys are packed without separators, 16 bytes each, in member order, the same
            // order in which the names are stored. WriteObject derives the count from the total
            // size, so two members give 32 bytes and a count of 2.
            for (const AafAuid& member : type.memberTypes) {
                uint8_t key[16];
                AafAuidToBytes(member, key);
                members.data.insert(members.data.end(), key, key + 16);
            }
            members.weakTag = 0xFFFF;  // resolved below, once the path table knows it
            SetStringArray(def, kPidRecordMemberNames, type.memberNames);
            break;
        }
        case AafTypeKind::kRename:
            SetTypeRef(def, kPidRenameRenamedType, type.elementType);
            break;
        case AafTypeKind::kExtendibleEnumeration:
            SetStringArray(def, kPidExtEnumElementNames, type.enumNames);
            SetAuidArray(def, kPidExtEnumElementValues, type.extendibleValues);
            break;
        default:
            break;
    }
    return def;
}

// Describes one property of a class. The pid passed in has to be the local id under which the
// file's objects store that property, because this definition is what connects the local id to the
// property's global id.
AafObject* NewPropertyDefinition(AafFile& file, const AafAuid& id, const std::u16string& name, const AafAuid& type,
                                 bool optional, uint16_t pid, bool unique) {
    AafObject* prop = NewMetaObject(file, kAafClassPropertyDefinition);
    AafSetAuid(prop, kPidMetaDefinitionIdentification, id);
    AafSetString(prop, kPidMetaDefinitionName, name);
    AafSetAuid(prop, kPidPropertyDefinitionType, type);  // plain data: the meta model is read before any weak reference
    AafSetBool(prop, kPidPropertyDefinitionIsOptional, optional);
    AafSetUInt16(prop, kPidPropertyDefinitionLocalIdentification, pid);
    // The flag is written only when it is true; a property that is not a unique identifier simply
    // has no such entry.
    if (unique) AafSetBool(prop, kPidPropertyDefinitionIsUniqueIdentifier, true);
    return prop;
}

// Creates the property as an empty strong vector, then turns it into a set keyed by
// identification. Each element must carry a 16-byte kPidMetaDefinitionIdentification, or
// WriteObject fails the save when it builds the index. The set stores the pointers only;
// file.objects keeps the ownership.
AafObject* StrongSetOf(AafObject* owner, uint16_t pid, std::vector<AafObject*> elements) {
    AafSetStrongVector(owner, pid, {});
    AafProperty* set = AafFindProperty(owner, pid);
    set->form = kAafFormStrongSet;
    set->keyPid = kPidMetaDefinitionIdentification;
    set->keySize = 16;
    set->objects = std::move(elements);
    return owner;
}

// As files written by the workstations carry it: every class the file's
// objects use, with all its ancestors and all its property definitions
// (extension properties with their dynamic local ids), and every type those
// properties name, followed through element, member and renamed types. The
// classes that reference types point at are listed too, so that every weak
// reference inside the MetaDictionary resolves.
void BuildMetaDictionary(AafFile& file) {
    std::set<AafAuid> used;
    std::set<const AafObject*> seen;
    CollectClasses(file.header, used, seen);
    // A class that has gained an extension property is listed even if no object uses it, since the
    // property's definition is written inside the definition of its class.
    for (const AafFile::ExtensionProperty& ext : file.extensionProperties) used.insert(ext.classId);
    std::set<AafAuid> classes;
    // The id is copied because the inner loop overwrites it while climbing. For a chain A, B, C
    // where C is its own parent, it inserts A, B and C, then stops when C is refused. Meeting a
    // class that an earlier walk inserted stops it too, as that walk went on to the ancestors.
    for (AafAuid id : used) {
        for (int hops = 0; hops < 64 && classes.insert(id).second; ++hops) id = ParentOf(file, id);
    }

    std::set<AafAuid> types;
    std::vector<AafAuid> pending;
    // The set filters duplicates and the vector is the list of work to do. A type enters pending
    // at most once, so types that refer to each other can't keep the loop below running forever.
    auto needType = [&](const AafAuid& id) {
        if (types.insert(id).second) pending.push_back(id);
    };
    std::vector<AafObject*> classDefinitions;
    // Adds the definition of one class with the properties declared on that class itself.
    // Inherited properties appear under the ancestors, which are listed as well. Each property's
    // type is queued through needType, so calling this while pending is being emptied lengthens
    // the work.
    auto addClass = [&](const AafAuid& id, const std::u16string& name, const AafAuid& parent, bool concrete) {
        AafObject* def = NewMetaObject(file, kAafClassClassDefinition);
        AafSetAuid(def, kPidMetaDefinitionIdentification, id);
        AafSetString(def, kPidMetaDefinitionName, name);
        AafSetWeakRefKey(def, kPidClassDefinitionParentClass, ClassDefinitionsTarget(), parent);
        std::vector<AafObject*> properties;
        for (const AafBaselinePropertyDef& property : AafBaselineProperties()) {
            if (property.classId != id) continue;
            uint16_t pid = property.pid;
            // A baseline pid of 0 means that the local id is assigned per file. An id already in
            // propertyPids must be reused, as objects may be storing the property under it.
            // Otherwise the next one is taken counting down: with nextDynamicPid at 0x9000, the
            // first property gets 0x9000 and the second 0x8FFF. Recording it keeps the id the same
            // on a later save.
            if (pid == 0) {
                auto known = file.propertyPids.find(property.id);
                if (known != file.propertyPids.end()) {
                    pid = known->second;
                } else {
                    pid = file.nextDynamicPid--;
                    file.propertyPids[property.id] = pid;
                }
            }
            properties.push_back(NewPropertyDefinition(file, property.id, AafUtf16(property.name), property.type,
                                                       property.optional, pid, property.uniqueIdentifier));
            needType(property.type);
        }
        for (const AafFile::ExtensionProperty& ext : file.extensionProperties) {
            if (ext.classId != id) continue;
            // Extension properties are declared optional and never as unique identifiers, and they
            // use the pid already held in the file's own record.
            properties.push_back(NewPropertyDefinition(file, ext.id, ext.name, ext.type, true, ext.pid, false));
            needType(ext.type);
        }
        StrongSetOf(def, kPidClassDefinitionProperties, std::move(properties));
        AafSetBool(def, kPidClassDefinitionIsConcrete, concrete);
        classDefinitions.push_back(def);
    };
    // Every class the objects use, in the baseline's order, then the
    // extension classes. The file's own frame (the MetaDictionary) is not
    // listed; nothing refers to it.
    std::set<AafAuid> written;
    // Writes a class at most once, whichever of the loops asks for it. The baseline is searched
    // before the extension classes; an id found in neither is marked as written but produces no
    // definition.
    auto writeClass = [&](const AafAuid& id) {
        if (id == kAafClassMetaDictionary || !written.insert(id).second) return;
        if (const AafBaselineClassDef* info = FindClass(id)) {
            addClass(info->id, AafUtf16(info->name), info->parent, info->concrete);
            return;
        }
        for (const AafFile::ExtensionClass& ext : file.extensionClasses)
            if (ext.id == id) addClass(ext.id, ext.name, ext.parent, ext.concrete);
    };
    for (const AafBaselineClassDef& info : AafBaselineClasses())
        if (classes.count(info.id)) writeClass(info.id);
    for (const AafFile::ExtensionClass& ext : file.extensionClasses)
        if (classes.count(ext.id)) writeClass(ext.id);

    // Types the objects name themselves: a parameter definition's type, the
    // type of an indirect value.
    const std::vector<uint16_t> typesPath = AafTypeDefinitionsTarget().path;
    // The objects in seen are those reachable from the header, gathered before any definition was
    // created, so the new meta objects are not scanned here.
    for (const AafObject* object : seen)
        for (const AafProperty& property : object->properties) {
            AafAuid key;
            // The tag is an index into file.weakPaths and is checked against its size before use.
            // Only references whose path leads to the type definitions have a type id as their
            // key; other weak references are passed over.
            if (property.form == kAafFormWeakRef && property.weakTag < file.weakPaths.size() &&
                file.weakPaths[property.weakTag] == typesPath && AafAuidFromBytes(property.data.data(), property.data.size(), key))
                needType(key);
            const bool indirect = property.pid == kPidConstantValueValue || property.pid == kPidControlPointValue ||
                                  property.pid == kPidTaggedValueValue;
            // An indirect value has one byte, then the 16-byte id of its type, then the value
            // itself. That makes 17 bytes the shortest from which the id can be read, and the
            // reason for the offset of 1.
            if (indirect && property.form == kAafFormData && property.data.size() >= 17 &&
                AafAuidFromBytes(property.data.data() + 1, 16, key))
                needType(key);
        }

    // The types, followed through the types they name, and the classes
    // reference types point at with their ancestors: each such class with
    // its full property set too, whose types are followed in turn, until
    // every weak reference inside the MetaDictionary resolves and every
    // class lists its properties (readers that take the file's definitions
    // over their own model need both, whether or not an object uses it).
    std::vector<AafObject*> typeDefinitions;
    while (!pending.empty()) {
        // Taken as a copy, since pop_back destroys the element and the needType calls below append
        // to the same vector.
        const AafAuid id = pending.back();
        pending.pop_back();
        const AafBaselineTypeDef* type = FindType(id);
        if (!type) continue;  // a type this program does not know: nothing to say about it
        typeDefinitions.push_back(NewTypeDefinition(file, *type));
        for (const AafAuid& named : NamedTypes(*type)) needType(named);
        // Climbs from the class pointed at to the top of its hierarchy, writing each class not yet
        // listed. It stops at a class already written, whose ancestors are covered by the walk
        // that listed it, at one outside the baseline, or at a class that is its own parent.
        // writeClass may queue more types, which the outer loop then picks up.
        if (type->kind == AafTypeKind::kStrongReference || type->kind == AafTypeKind::kWeakReference)
            for (AafAuid target = type->targetClass;;) {
                const AafBaselineClassDef* info = FindClass(target);
                if (!info || written.count(target)) break;
                writeClass(target);
                if (info->parent == target) break;
                target = info->parent;
            }
    }
    // The member-type vectors point into the type definitions.
    for (AafObject* def : typeDefinitions)
        for (AafProperty& property : def->properties)
            if (property.form == kAafFormWeakVector && property.weakTag == 0xFFFF) {
                // Replaces the 0xFFFF placeholder with the index of the type definitions' path in
                // file.weakPaths, appending the path if it is absent. With three paths and no
                // match, tag ends at 3, the index the appended path receives. WeakPath needs a
                // valid index here to find the path during encoding.
                const AafWeakTarget target = AafTypeDefinitionsTarget();
                uint16_t tag = 0;
                while (tag < file.weakPaths.size() && file.weakPaths[tag] != target.path) ++tag;
                if (tag == file.weakPaths.size()) file.weakPaths.push_back(target.path);
                property.weakTag = tag;
            }

    AafObject* meta = file.metaDictionary;
    // Clearing first makes a repeated save replace the definitions of the previous one. The
    // MetaDictionary object itself is kept, so references to it remain valid.
    meta->properties.clear();
    StrongSetOf(meta, kPidMetaDictionaryClassDefinitions, std::move(classDefinitions));
    StrongSetOf(meta, kPidMetaDictionaryTypeDefinitions, std::move(typeDefinitions));
}

//-----------------------------------------------------------------------------
// [SECTION] Encoding
//-----------------------------------------------------------------------------

struct SaveState {
    // Node 0 exists from the start and is the root storage; AafSave sets its class id and writes
    // the root object into it.
    CompoundTree tree;
    std::vector<std::vector<uint16_t>> paths;  // the referenced-properties table
    std::string error;
};

// Returns the position of a path in the table being written, adding it at first use. If the table
// holds A and B, asking for B gives 1 and asking for C appends it and gives 2. These tags are
// separate from the in-memory ones that index file.weakPaths, so a property's weakTag can't be
// written as it is.
uint16_t PathTag(SaveState& state, const std::vector<uint16_t>& path) {
    for (size_t i = 0; i < state.paths.size(); ++i)
        if (state.paths[i] == path) return static_cast<uint16_t>(i);
    state.paths.push_back(path);
    return static_cast<uint16_t>(state.paths.size() - 1);
}

void WriteStream(uint32_t storage, const std::string& name, std::vector<uint8_t> bytes, SaveState& state) {
    AddCompoundStream(state.tree, storage, name, std::move(bytes));
}

bool WriteObject(uint32_t storage, const AafObject* object, SaveState& state, int depth);

bool WriteChild(uint32_t parent, const std::string& name, const AafObject* child, SaveState& state, int depth) {
    // An empty reference fails the whole save, because the parent's entry would name a storage
    // that doesn't exist.
    if (!child) {
        state.error = "a strong reference without an object (\"" + name + "\")";
        return false;
    }
    uint8_t clsid[16];
    // The storage's CLSID carries the object's class id; the "properties" stream does not repeat
    // it.
    AafAuidToBytes(child->classId, clsid);
    return WriteObject(AddCompoundStorage(state.tree, parent, name, clsid), child, state, depth + 1);
}

// Translates a property's in-memory tag into the path it stands for. An object without a file or a
// tag outside the table yields the empty path. That path is static because the function returns a
// reference.
const std::vector<uint16_t>& WeakPath(const AafObject* object, const AafProperty& property) {
    static const std::vector<uint16_t> kNone;
    const AafFile* file = object->file;
    return file && property.weakTag < file->weakPaths.size() ? file->weakPaths[property.weakTag] : kNone;
}

// Uses the built-in name for the pid if there is one, otherwise the name of the extension property
// with that pid. The result goes both into the property's value and into the compound file, so the
// two always agree.
std::string PropertyStorageName(const AafFile* file, const AafProperty& property, bool collection) {
    const char* name = AafPropertyName(property.pid);
    std::string text = name ? name : "";
    if (!name && file)
        for (const AafFile::ExtensionProperty& ext : file->extensionProperties)
            if (ext.pid == property.pid) text = AafUtf8(ext.name);
    return AafStorageName(property.pid, text, collection);
}

// Encodes one object into its storage, descending into the objects it owns before writing its own
// "properties" stream. On failure state.error is set and false passes up through every level; the
// partly filled tree is then of no use.
bool WriteObject(uint32_t storage, const AafObject* object, SaveState& state, int depth) {
    // The root is at depth 0, so an object at depth 200 is still written and one at 201 is
    // refused. Without the limit, a cycle of strong references would recurse until the stack ran
    // out.
    if (depth > 200) {
        state.error = "objects nested deeper than 200 levels (a reference cycle?)";
        return false;
    }

    // Entries and values grow side by side and are joined at the end. Offsets are not stored; a
    // reader adds up the lengths. With two properties of 4 and 16 bytes, the header takes 4 bytes
    // and the entries 12, so the values start at offsets 16 and 20.
    std::vector<uint8_t> entries, values;
    for (const AafProperty& property : object->properties) {
        std::vector<uint8_t> value;
        switch (property.form) {
            case kAafFormStrongRef: {
                const std::string name = PropertyStorageName(object->file, property, false);
                value = Utf16Name(name);
                if (!WriteChild(storage, name, property.objects.empty() ? nullptr : property.objects[0], state, depth))
                    return false;
                break;
            }
            case kAafFormStrongVector:
            case kAafFormStrongSet: {
                const std::string name = PropertyStorageName(object->file, property, true);
                value = Utf16Name(name);
                const bool isSet = property.form == kAafFormStrongSet;
                std::vector<uint8_t> index;
                const auto count = static_cast<uint32_t>(property.objects.size());
                PutU32(index, count);
                // Local keys are handed out as 0 to count - 1, which makes count the next free
                // one: three elements have keys 0, 1 and 2, and 3 is free.
                PutU32(index, count);  // next free local key
                PutU32(index, 0xFFFFFFFF);
                if (isSet) {
                    PutU16(index, property.keyPid);
                    PutU8(index, property.keySize);
                }
                for (uint32_t key = 0; key < count; ++key) {
                    const AafObject* element = property.objects[key];
                    PutU32(index, key);
                    if (isSet) {
                        PutU32(index, 1);
                        // The key is copied from the element's own property, so index and element
                        // can't disagree. A missing element, a missing key property or a key of
                        // another length than keySize stops the save, since the index entries have
                        // a fixed width.
                        const AafProperty* keyProperty = element ? AafFindProperty(element, property.keyPid) : nullptr;
                        if (!keyProperty || keyProperty->data.size() != property.keySize) {
                            state.error = "an element of the set \"" + name + "\" has no key";
                            return false;
                        }
                        PutBytes(index, keyProperty->data);
                    }
                    char suffix[16];
                    // The suffix is the local key in hexadecimal, matching the key just put in the
                    // index: element 26 is stored under "{1a}". The longest form, eight digits
                    // with braces and terminator, takes 11 of the 16 bytes.
                    std::snprintf(suffix, sizeof suffix, "{%x}", key);
                    if (!WriteChild(storage, name + suffix, element, state, depth)) return false;
                }
                WriteStream(storage, name + " index", std::move(index), state);
                break;
            }
            case kAafFormWeakRef:
                // The whole reference is held in the value, with no stream of its own: 2 bytes of
                // tag, 2 of key pid, 1 of key size and the key, or 21 bytes for a 16-byte key.
                PutU16(value, PathTag(state, WeakPath(object, property)));
                PutU16(value, property.keyPid);
                PutU8(value, property.keySize);
                PutBytes(value, property.data);
                break;
            case kAafFormWeakSet:
            case kAafFormWeakVector: {
                const std::string name = PropertyStorageName(object->file, property, true);
                value = Utf16Name(name);
                std::vector<uint8_t> index;
                // The data is a run of packed keys, so 48 bytes with a key size of 16 count as 3.
                // A key size of 0 gives a count of 0 instead of a division by zero.
                PutU32(index, static_cast<uint32_t>(property.keySize ? property.data.size() / property.keySize : 0));
                PutU16(index, PathTag(state, WeakPath(object, property)));
                PutU16(index, property.keyPid);
                PutU8(index, property.keySize);
                PutBytes(index, property.data);
                WriteStream(storage, name + " index", std::move(index), state);
                break;
            }
            case kAafFormDataStream: {
                // Here the property's data is the name of the stream, while the content is kept in
                // streamContents under the object and pid. If nothing was stored there, an empty
                // stream is still created, so the name in the value leads somewhere.
                const std::string name(property.data.begin(), property.data.end());
                value.push_back(0x55);
                PutBytes(value, Utf16Name(name));
                auto content = object->file->streamContents.find({object, property.pid});
                WriteStream(storage, name,
                            content == object->file->streamContents.end() ? std::vector<uint8_t>{} : content->second,
                            state);
                break;
            }
            default:
                value = property.data;
                break;
        }
        // The length field has 16 bits, so this check has to come before the cast below, which
        // would otherwise cut 65,536 down to 0. Collections and data streams put only a name in
        // the value, so their content doesn't count towards the limit.
        if (value.size() > 0xFFFF) {
            char text[160];
            std::snprintf(text, sizeof text, "property 0x%04x of a %s is %zu bytes, over the 65,535 a property can hold",
                          property.pid, AafAuidText(object->classId).c_str(), value.size());
            state.error = text;
            return false;
        }
        PutU16(entries, property.pid);
        PutU16(entries, property.form);
        PutU16(entries, static_cast<uint16_t>(value.size()));
        PutBytes(values, value);
    }
    if (object->properties.size() > 0xFFFF) {
        state.error = "an object with more than 65,535 properties";
        return false;
    }
    std::vector<uint8_t> stream;
    PutU8(stream, 0x4C);
    PutU8(stream, 0x20);
    PutU16(stream, static_cast<uint16_t>(object->properties.size()));
    PutBytes(stream, entries);
    PutBytes(stream, values);
    WriteStream(storage, "properties", std::move(stream), state);
    return true;
}

// Must run after the whole tree has been encoded, because PathTag adds paths as weak references
// are met. Paths of 2 and 3 pids count as 3 + 4 = 7 with their terminators, giving 14 bytes after
// the 7-byte header.
std::vector<uint8_t> ReferencedProperties(const SaveState& state) {
    std::vector<uint8_t> out;
    PutU8(out, 0x4C);
    PutU16(out, static_cast<uint16_t>(state.paths.size()));
    uint32_t pids = 0;
    for (const auto& path : state.paths) pids += static_cast<uint32_t>(path.size() + 1);
    PutU32(out, pids);
    for (const auto& path : state.paths) {
        for (uint16_t pid : path) PutU16(out, pid);
        PutU16(out, 0);
    }
    return out;
}

} // namespace

// Builds the complete file in memory and touches the destination only at the end, so a failure
// while encoding leaves an existing file as it was. Failures return a code and put the message in
// file.error.
AafHr AafSave(AafFile& file) {
    if (!file.writable) {
        file.error = "the file was opened for reading";
        return kAafErrReadOnly;
    }
    // Comes before encoding because it fills the MetaDictionary that the root's walk then writes,
    // and because it may assign local ids and add entries to file.weakPaths.
    BuildMetaDictionary(file);
    SaveState state;
    // About three entries per object (its storage, its properties, an index).
    state.tree.nodes.reserve(file.objects.size() * 3 + 16);
    uint8_t rootClsid[16];
    AafAuidToBytes(kAafClassRoot, rootClsid);
    std::memcpy(state.tree.nodes[0].clsid, rootClsid, 16);
    std::string bytes;
    bool ok = WriteObject(0, file.root, state, 0);
    if (ok) {
        // Placed after WriteObject, when the path table is complete, and before BuildCompoundFile,
        // which turns the tree into bytes.
        WriteStream(0, "referenced properties", ReferencedProperties(state), state);
        uint8_t signature[16];
        AafAuidToBytes(kAafFileKind512, signature);
        ok = BuildCompoundFile(state.tree, signature, bytes, state.error);
    }
    if (!ok) {
        file.error = state.error.empty() ? "the compound file could not be built" : state.error;
        return kAafErrWrite;
    }
    if (!AtomicWriteFile(file.path, bytes)) {
        file.error = "could not write " + file.path;
        return kAafErrWrite;
    }
    // Set only once the file has been written; AafClose relies on it.
    file.saved = true;
    return kAafOk;
}

// Doesn't save anything itself: a writable file has to go through a successful AafSave first, or
// closing reports an error. A file opened for reading closes without that condition.
AafHr AafClose(AafFile& file) {
    if (file.writable && !file.saved) {
        file.error = "the file was closed without a successful save";
        return kAafErrNotOpen;
    }
    return kAafOk;
}

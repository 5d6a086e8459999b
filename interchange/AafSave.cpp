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

#include "interchange/CompoundFileWriter.h"
#include "model/AtomicWrite.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace {

void PutU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
std::vector<uint8_t> Utf16Name(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) PutU16(out, static_cast<uint8_t>(c));
    PutU16(out, 0);
    return out;
}

//-----------------------------------------------------------------------------
// [SECTION] MetaDictionary
//-----------------------------------------------------------------------------

void CollectClasses(const AafObject* object, std::set<AafAuid>& used, std::set<const AafObject*>& seen) {
    if (!object || !seen.insert(object).second) return;
    used.insert(object->classId);
    for (const AafProperty& property : object->properties)
        for (const AafObject* child : property.objects) CollectClasses(child, used, seen);
}

AafAuid ParentOf(const AafFile& file, const AafAuid& id) {
    if (const AafClassInfo* info = AafFindBuiltinClass(id)) return info->parent;
    auto it = file.fileClassParents.find(id);
    return it == file.fileClassParents.end() ? id : it->second;
}

AafObject* NewMetaObject(AafFile& file, const AafAuid& classId) {
    AafObject& object = file.objects.emplace_back();
    object.classId = classId;
    object.file = &file;
    return &object;
}

// The class definitions of every class the file's objects use, with their
// ancestors, as the SDK persists them; the extension properties go into
// their classes' definitions with their dynamic local ids.
void BuildMetaDictionary(AafFile& file) {
    std::set<AafAuid> used;
    std::set<const AafObject*> seen;
    CollectClasses(file.header, used, seen);
    for (const AafFile::ExtensionProperty& ext : file.extensionProperties) used.insert(ext.classId);
    std::set<AafAuid> all;
    for (AafAuid id : used) {
        for (int hops = 0; hops < 64 && all.insert(id).second; ++hops) id = ParentOf(file, id);
    }
    std::vector<AafObject*> definitions;
    auto addClass = [&](const AafAuid& id, const std::u16string& name, const AafAuid& parent, bool concrete) {
        AafObject* def = NewMetaObject(file, kAafClassClassDefinition);
        AafSetAuid(def, kPidMetaDefinitionIdentification, id);
        AafSetString(def, kPidMetaDefinitionName, name);
        AafSetWeakRefKey(def, kPidClassDefinitionParentClass,
                         AafWeakTarget{{kPidRootMetaDictionary, kPidMetaDictionaryClassDefinitions},
                                       kPidMetaDefinitionIdentification},
                         parent);
        AafSetBool(def, kPidClassDefinitionIsConcrete, concrete);
        for (const AafFile::ExtensionProperty& ext : file.extensionProperties) {
            if (ext.classId != id) continue;
            AafObject* prop = NewMetaObject(file, kAafClassPropertyDefinition);
            AafSetAuid(prop, kPidMetaDefinitionIdentification, ext.id);
            AafSetString(prop, kPidMetaDefinitionName, ext.name);
            AafSetAuid(prop, kPidPropertyDefinitionType, ext.type);
            AafSetBool(prop, kPidPropertyDefinitionIsOptional, true);
            AafSetUInt16(prop, kPidPropertyDefinitionLocalIdentification, ext.pid);
            AafAddToStrongSet(def, kPidClassDefinitionProperties, prop, kPidMetaDefinitionIdentification);
        }
        definitions.push_back(def);
    };
    for (const AafClassInfo& info : AafBuiltinClasses()) {
        if (!all.count(info.id)) continue;
        // The meta classes and Root describe the file's own frame; SDK files
        // do not list them.
        if (AafFindBuiltinClass(info.id)->parent == kAafClassMetaDefinition || info.id == kAafClassMetaDefinition ||
            info.id == kAafClassMetaDictionary || info.id == kAafClassRoot)
            continue;
        addClass(info.id, AafUtf16(info.name), info.parent, info.concrete);
    }
    for (const AafFile::ExtensionClass& ext : file.extensionClasses)
        if (all.count(ext.id)) addClass(ext.id, ext.name, ext.parent, ext.concrete);

    AafObject* meta = file.metaDictionary;
    meta->properties.clear();
    AafSetStrongVector(meta, kPidMetaDictionaryClassDefinitions, {});
    AafProperty* classes = AafFindProperty(meta, kPidMetaDictionaryClassDefinitions);
    classes->form = kAafFormStrongSet;
    classes->keyPid = kPidMetaDefinitionIdentification;
    classes->keySize = 16;
    classes->objects = definitions;
}

//-----------------------------------------------------------------------------
// [SECTION] Encoding
//-----------------------------------------------------------------------------

struct SaveState {
    CompoundTree tree;
    std::vector<std::vector<uint16_t>> paths;  // the referenced-properties table
    std::string error;
};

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
    if (!child) {
        state.error = "a strong reference without an object (\"" + name + "\")";
        return false;
    }
    uint8_t clsid[16];
    AafAuidToBytes(child->classId, clsid);
    return WriteObject(AddCompoundStorage(state.tree, parent, name, clsid), child, state, depth + 1);
}

const std::vector<uint16_t>& WeakPath(const AafObject* object, const AafProperty& property) {
    static const std::vector<uint16_t> kNone;
    const AafFile* file = object->file;
    return file && property.weakTag < file->weakPaths.size() ? file->weakPaths[property.weakTag] : kNone;
}

std::string PropertyStorageName(const AafFile* file, const AafProperty& property, bool collection) {
    const char* name = AafPropertyName(property.pid);
    std::string text = name ? name : "";
    if (!name && file)
        for (const AafFile::ExtensionProperty& ext : file->extensionProperties)
            if (ext.pid == property.pid) text = AafUtf8(ext.name);
    return AafStorageName(property.pid, text, collection);
}

bool WriteObject(uint32_t storage, const AafObject* object, SaveState& state, int depth) {
    if (depth > 200) {
        state.error = "objects nested deeper than 200 levels (a reference cycle?)";
        return false;
    }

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
                        const AafProperty* keyProperty = element ? AafFindProperty(element, property.keyPid) : nullptr;
                        if (!keyProperty || keyProperty->data.size() != property.keySize) {
                            state.error = "an element of the set \"" + name + "\" has no key";
                            return false;
                        }
                        PutBytes(index, keyProperty->data);
                    }
                    char suffix[16];
                    std::snprintf(suffix, sizeof suffix, "{%x}", key);
                    if (!WriteChild(storage, name + suffix, element, state, depth)) return false;
                }
                WriteStream(storage, name + " index", std::move(index), state);
                break;
            }
            case kAafFormWeakRef:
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
                PutU32(index, static_cast<uint32_t>(property.keySize ? property.data.size() / property.keySize : 0));
                PutU16(index, PathTag(state, WeakPath(object, property)));
                PutU16(index, property.keyPid);
                PutU8(index, property.keySize);
                PutBytes(index, property.data);
                WriteStream(storage, name + " index", std::move(index), state);
                break;
            }
            case kAafFormDataStream: {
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

AafHr AafSave(AafFile& file) {
    if (!file.writable) {
        file.error = "the file was opened for reading";
        return kAafErrReadOnly;
    }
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
    file.saved = true;
    return kAafOk;
}

AafHr AafClose(AafFile& file) {
    if (file.writable && !file.saved) {
        file.error = "the file was closed without a successful save";
        return kAafErrNotOpen;
    }
    return kAafOk;
}

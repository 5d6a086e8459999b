// Building an AAF file in memory: the new file's skeleton, definitions,
// objects and property setters. AafSave (AafSave.cpp) writes what is built.
#include "interchange/AafFile.h"

#include "platform/RandomBytes.h"

#include <cstring>

//-----------------------------------------------------------------------------
// [SECTION] Objects and properties
//-----------------------------------------------------------------------------

namespace {

// The file owns the object from here on, attached or not. Other objects and the file keep bare
// pointers to it, so file.objects must never move its elements as it grows. The back pointer lets
// setters that receive just an object reach the file's weakPaths and streamContents.
AafObject* NewObject(AafFile& file, const AafAuid& classId) {
    AafObject& object = file.objects.emplace_back();
    object.classId = classId;
    object.file = &file;
    return &object;
}

// The property of that pid, emptied and given its form; appended when absent.
AafProperty& PutProperty(AafObject* object, uint16_t pid, uint16_t form) {
    // An existing property is overwritten in place, so an object holds at most one property per
    // pid and a setter can be called again. Callers finish with the returned reference before they
    // put another property on the same object.
    AafProperty* property = AafFindProperty(object, pid);
    if (!property) property = &object->properties.emplace_back();
    *property = AafProperty{};
    // The reset also wiped the pid and left no keys, data or child pointers from an earlier form,
    // so both fields are written after it.
    property->pid = pid;
    property->form = form;
    return *property;
}

// Stores the value in exactly sizeof(T) bytes, lowest byte first, whatever the host's byte order:
// a uint16_t 0x0102 becomes 02 01. Widening to 64 bits first keeps each shift defined for the
// narrow types too.
template <typename T>
void SetLittleEndian(AafObject* object, uint16_t pid, T value) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    AafSetBytes(object, pid, bytes, sizeof bytes);
}

// Uses the same conversion as AafSetAuid, so the result can be compared byte for byte with a
// stored identification, as FindInSet does.
std::vector<uint8_t> AuidBytes(const AafAuid& id) {
    std::vector<uint8_t> bytes(16);
    AafAuidToBytes(id, bytes.data());
    return bytes;
}

// The tag is an index into file.weakPaths, and equal paths share one entry: with two paths listed,
// a new third gets tag 2, and so does every later use of it. Properties store the tag, so entries
// must not be removed or reordered.
uint16_t WeakPathTag(AafFile& file, const std::vector<uint16_t>& path) {
    for (size_t i = 0; i < file.weakPaths.size(); ++i)
        if (file.weakPaths[i] == path) return static_cast<uint16_t>(i);
    file.weakPaths.push_back(path);
    return static_cast<uint16_t>(file.weakPaths.size() - 1);
}

// The key a weak reference to this definition carries.
std::vector<uint8_t> DefinitionKey(const AafObject* target, uint16_t keyPid) {
    // A copy is taken, so the target needs its identification before anything refers to it, and a
    // later change of that id does not reach the reference. Without a key property the result is
    // 16 zero bytes, which keeps the usual key length.
    const AafProperty* key = AafFindProperty(target, keyPid);
    return key ? key->data : std::vector<uint8_t>(16, 0);
}

// Linear search over the set, comparing raw key bytes; the first match wins. Elements lacking the
// key property are passed over, and a null owner counts as not found.
AafObject* FindInSet(AafObject* owner, uint16_t setPid, uint16_t keyPid, const AafAuid& id) {
    if (!owner) return nullptr;
    const std::vector<uint8_t> key = AuidBytes(id);
    for (AafObject* element : AafGetObjects(owner, setPid)) {
        const AafProperty* property = AafFindProperty(element, keyPid);
        if (property && property->data == key) return element;
    }
    return nullptr;
}

// Does not look for an existing definition with the same id; callers do that first, or the set
// would hold two elements under one key.
AafObject* NewDefinition(AafFile& file, const AafAuid& classId, uint16_t setPid, const AafAuid& id,
                         const std::u16string& name, const std::u16string& description) {
    AafObject* def = NewObject(file, classId);
    AafSetAuid(def, kPidDefinitionObjectIdentification, id);
    AafSetString(def, kPidDefinitionObjectName, name);
    AafSetString(def, kPidDefinitionObjectDescription, description);
    // Comes after the identification is set, because adding to a strong set reads the child's key
    // to choose the key size.
    AafAddToStrongSet(file.dictionary, setPid, def, kPidDefinitionObjectIdentification);
    return def;
}

// Built-in classes are asked first, then those added by AafRegisterClassDef. A class known just
// through file.fileClassParents passes AafLookupClassDef but is not concrete here, so
// AafCreateInstance refuses it.
bool IsConcreteClass(const AafFile& file, const AafAuid& classId) {
    if (const AafClassInfo* info = AafFindBuiltinClass(classId)) return info->concrete;
    for (const AafFile::ExtensionClass& ext : file.extensionClasses)
        if (ext.id == classId) return ext.concrete;
    return false;
}

} // namespace

// The plain value setters all end here. The bytes are copied, so the caller's buffer may be a
// local, and they must already be in stored order.
void AafSetBytes(AafObject* object, uint16_t pid, const void* bytes, size_t size) {
    AafProperty& property = PutProperty(object, pid, kAafFormData);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    property.data.assign(begin, begin + size);
}

// The parameter type of each setter fixes the stored width, so choosing the wrong one changes the
// size of the property and not just its range.
void AafSetUInt8(AafObject* object, uint16_t pid, uint8_t value) { SetLittleEndian(object, pid, value); }
void AafSetUInt16(AafObject* object, uint16_t pid, uint16_t value) { SetLittleEndian(object, pid, value); }
void AafSetUInt32(AafObject* object, uint16_t pid, uint32_t value) { SetLittleEndian(object, pid, value); }
// The cast to the unsigned type of equal width keeps the two's complement pattern: -2 is stored as
// FE FF FF FF.
void AafSetInt32(AafObject* object, uint16_t pid, int32_t value) { SetLittleEndian(object, pid, static_cast<uint32_t>(value)); }
void AafSetInt64(AafObject* object, uint16_t pid, int64_t value) { SetLittleEndian(object, pid, static_cast<uint64_t>(value)); }
void AafSetBool(AafObject* object, uint16_t pid, bool value) { SetLittleEndian(object, pid, static_cast<uint8_t>(value ? 1 : 0)); }

void AafSetAuid(AafObject* object, uint16_t pid, const AafAuid& value) {
    uint8_t bytes[16];
    AafAuidToBytes(value, bytes);
    AafSetBytes(object, pid, bytes, sizeof bytes);
}

// The id's bytes go in as they stand. Their count is what AafAddToStrongSet looks at when it
// decides between 32-byte and 16-byte keys.
void AafSetMobIdValue(AafObject* object, uint16_t pid, const AafMobId& value) {
    AafSetBytes(object, pid, value.bytes.data(), value.bytes.size());
}

// Numerator first, then denominator, four little-endian bytes each: 25/1 becomes 19 00 00 00 01 00
// 00 00. The fraction is neither reduced nor checked.
void AafSetRational(AafObject* object, uint16_t pid, const AafRational& value) {
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value.numerator) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value.denominator) >> (8 * i));
    }
    AafSetBytes(object, pid, bytes, sizeof bytes);
}

// Eight bytes, with the year as the one multi-byte field, low byte first: 2024 is 0x07E8 and is
// stored as E8 07, followed by month, day and the time.
void AafSetTimeStamp(AafObject* object, uint16_t pid, const AafTimeStamp& value) {
    const auto year = static_cast<uint16_t>(value.year);
    const uint8_t bytes[8] = {static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), value.month, value.day,
                              value.hour, value.minute, value.second, value.fraction};
    AafSetBytes(object, pid, bytes, sizeof bytes);
}

// UTF-16, low byte first, closed by a two-byte NUL: "AB" becomes 41 00 42 00 00 00. An empty
// string still stores the two zero bytes, so the property has data.
void AafSetString(AafObject* object, uint16_t pid, const std::u16string& value) {
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size() * 2 + 2);
    for (char16_t unit : value) {
        if (unit == 0) break;  // the stored text ends at its first NUL
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    AafSetBytes(object, pid, bytes.data(), bytes.size());
}

// Layout: one byte-order byte, 16 bytes of type id, then the value, hence 17 + size; an int32
// takes 21 bytes. The caller must pass the value in little-endian order to agree with the leading
// mark.
void AafSetIndirect(AafObject* object, uint16_t pid, const AafAuid& type, const void* bytes, size_t size) {
    std::vector<uint8_t> value(17 + size);
    value[0] = 0x4C;  // the value's byte order, 'L'
    AafAuidToBytes(type, value.data() + 1);
    // memcpy must not be given a null pointer even for zero bytes, so an empty value skips the
    // call.
    if (size) std::memcpy(value.data() + 17, bytes, size);
    AafSetBytes(object, pid, value.data(), value.size());
}

// Replaces an earlier reference instead of adding to it. The pointer alone is recorded; the child
// stays in its file's object list.
void AafSetStrongRef(AafObject* object, uint16_t pid, AafObject* child) {
    PutProperty(object, pid, kAafFormStrongRef).objects.push_back(child);
}

// Keeps what the vector holds and adds at the end, so call order is stored order. A property of
// another form under this pid is emptied and turned into a vector first.
void AafAppendStrongRef(AafObject* object, uint16_t pid, AafObject* child) {
    AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormStrongVector) property = &PutProperty(object, pid, kAafFormStrongVector);
    property->objects.push_back(child);
}

// An empty list still creates the property, which AafCreateInstance relies on for objects that
// start with no children.
void AafSetStrongVector(AafObject* object, uint16_t pid, const std::vector<AafObject*>& children) {
    PutProperty(object, pid, kAafFormStrongVector).objects = children;
}

// Key pid and key size are settled when the set is created; on later calls the keyPid argument
// matters no more. The child should carry its key by then, since a missing key is sized as 16.
// Duplicates are not detected.
void AafAddToStrongSet(AafObject* object, uint16_t pid, AafObject* child, uint16_t keyPid) {
    AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormStrongSet) {
        property = &PutProperty(object, pid, kAafFormStrongSet);
        property->keyPid = keyPid;
        // Mob ids key by 32 bytes, definitions by 16.
        const AafProperty* key = AafFindProperty(child, keyPid);
        property->keySize = static_cast<uint8_t>(key && key->data.size() == 32 ? 32 : 16);
    }
    property->objects.push_back(child);
}

// A null target returns before the property is touched, so an earlier reference stays. The
// target's class decides which path is tagged and which property supplies the key.
void AafSetWeakRef(AafObject* object, uint16_t pid, const AafObject* target) {
    if (!target) return;
    const AafWeakTarget where = AafWeakTargetOf(target->classId);
    AafProperty& property = PutProperty(object, pid, kAafFormWeakRef);
    property.weakTag = WeakPathTag(*object->file, where.path);
    property.keyPid = where.keyPid;
    property.data = DefinitionKey(target, where.keyPid);
    property.keySize = static_cast<uint8_t>(property.data.size());
}

// For targets that are known by id alone, with no object at hand. Nothing checks that a definition
// with this key exists.
void AafSetWeakRefKey(AafObject* object, uint16_t pid, const AafWeakTarget& target, const AafAuid& key) {
    AafProperty& property = PutProperty(object, pid, kAafFormWeakRef);
    property.weakTag = WeakPathTag(*object->file, target.path);
    property.keyPid = target.keyPid;
    property.data = AuidBytes(key);
    property.keySize = 16;
}

// The set's data is its keys laid end to end, 16 bytes each, so three definitions give 48 bytes.
// The path tag comes from the first target and serves them all, so one set must hold targets of
// one kind. Repeated targets are stored again.
void AafAddWeakRefToSet(AafObject* object, uint16_t pid, const AafObject* target) {
    if (!target) return;
    const AafWeakTarget where = AafWeakTargetOf(target->classId);
    AafProperty* property = AafFindProperty(object, pid);
    if (!property || property->form != kAafFormWeakSet) {
        property = &PutProperty(object, pid, kAafFormWeakSet);
        property->weakTag = WeakPathTag(*object->file, where.path);
        property->keyPid = where.keyPid;
        property->keySize = 16;
    }
    const std::vector<uint8_t> key = DefinitionKey(target, where.keyPid);
    property->data.insert(property->data.end(), key.begin(), key.end());
}

// The property itself holds just the stream's name; the content waits in file.streamContents under
// the object and pid. Setting the stream again replaces both.
void AafSetDataStream(AafObject* object, uint16_t pid, const std::vector<uint8_t>& bytes) {
    AafProperty& property = PutProperty(object, pid, kAafFormDataStream);
    const char* name = AafPropertyName(pid);
    const std::string streamName = AafStorageName(pid, name ? name : "Data", false);
    property.data.assign(streamName.begin(), streamName.end());
    object->file->streamContents[{object, pid}] = bytes;
}

//-----------------------------------------------------------------------------
// [SECTION] A new file
//-----------------------------------------------------------------------------

AafHr AafFileOpenNewModify(const std::string& path, const AafProductIdentification& ident, AafFilePtr& out) {
    // The pointer is emptied at once and filled at the very end, so a failure on the way leaves
    // the caller with null and not with a half-built file.
    out.reset();
    auto file = std::make_unique<AafFile>();
    file->path = path;
    file->writable = true;
    AafObject* root = NewObject(*file, kAafClassRoot);
    AafObject* meta = NewObject(*file, kAafClassMetaDictionary);
    AafObject* header = NewObject(*file, kAafClassHeader);
    AafObject* content = NewObject(*file, kAafClassContentStorage);
    AafObject* dictionary = NewObject(*file, kAafClassDictionary);
    AafObject* identification = NewObject(*file, kAafClassIdentification);
    // These shortcuts name the same objects that the strong references below connect. The
    // dictionary must be in place before any definition is added, and the content storage before
    // AafAddMob can do anything.
    file->root = root;
    file->metaDictionary = meta;
    file->header = header;
    file->contentStorage = content;
    file->dictionary = dictionary;
    AafSetStrongRef(root, kPidRootMetaDictionary, meta);
    AafSetStrongRef(root, kPidRootHeader, header);

    // Read once, so the header's modification time and the identification's date are identical.
    const AafTimeStamp now = AafTimeStampNow();
    AafSetUInt16(header, kPidHeaderByteOrder, 0x4949);
    AafSetTimeStamp(header, kPidHeaderLastModified, now);
    AafSetStrongRef(header, kPidHeaderContent, content);
    AafSetStrongRef(header, kPidHeaderDictionary, dictionary);
    const uint8_t version[2] = {1, 1};
    AafSetBytes(header, kPidHeaderVersion, version, sizeof version);
    AafAppendStrongRef(header, kPidHeaderIdentificationList, identification);
    AafSetUInt32(header, kPidHeaderObjectModelVersion, 1);
    AafSetAuid(header, kPidHeaderOperationalPattern, kAafOperationalPatternEditProtocol);
    // Both sets of the content, even empty: readers that hold every
    // ContentStorage to its Mobs and its EssenceData refuse a file without
    // either, and a delivery whose essence is external has no EssenceData.
    for (const uint16_t pid : {kPidContentStorageMobs, kPidContentStorageEssenceData}) {
        // With no child to derive them from, key pid and key size are filled in by hand.
        // AafAddToStrongSet later finds a property of the right form and appends to it without
        // changing either.
        AafProperty& set = PutProperty(content, pid, kAafFormStrongSet);
        set.keyPid = pid == kPidContentStorageMobs ? kPidMobMobID : kPidEssenceDataMobID;
        set.keySize = 32;
    }

    AafSetString(identification, kPidIdentificationCompanyName, ident.companyName);
    AafSetString(identification, kPidIdentificationProductName, ident.productName);
    const AafProductVersion& v = ident.productVersion;
    const uint8_t versionRecord[9] = {static_cast<uint8_t>(v.major),      static_cast<uint8_t>(v.major >> 8),
                                      static_cast<uint8_t>(v.minor),      static_cast<uint8_t>(v.minor >> 8),
                                      static_cast<uint8_t>(v.tertiary),   static_cast<uint8_t>(v.tertiary >> 8),
                                      static_cast<uint8_t>(v.patchLevel), static_cast<uint8_t>(v.patchLevel >> 8),
                                      v.type};
    AafSetBytes(identification, kPidIdentificationProductVersion, versionRecord, sizeof versionRecord);
    // The version of this AAF layer, in the place readers look for the
    // toolkit's: 1.1.0.0, released.
    const uint8_t toolkitRecord[9] = {1, 0, 1, 0, 0, 0, 0, 0, 1};
    AafSetBytes(identification, kPidIdentificationToolkitVersion, toolkitRecord, sizeof toolkitRecord);
    AafSetString(identification, kPidIdentificationProductVersionString,
                 ident.productVersionString.empty() ? u"Unknown version" : ident.productVersionString);
    AafSetAuid(identification, kPidIdentificationProductID, ident.productId);
    AafSetTimeStamp(identification, kPidIdentificationDate, now);
    // An unknown platform leaves the property out altogether instead of storing an empty string.
    if (!ident.platform.empty()) AafSetString(identification, kPidIdentificationPlatform, ident.platform);
    uint8_t generation[16];
    if (!RandomBytes(generation, sizeof generation)) {
        file->error = "no random source for the file's generation id";
        return kAafErrBadOpen;
    }
    AafAuid generationId;
    AafAuidFromBytes(generation, sizeof generation, generationId);
    AafSetAuid(identification, kPidIdentificationGenerationAUID, generationId);
    out = std::move(file);
    return kAafOk;
}

AafObject* AafGetHeader(AafFile& file) { return file.header; }
AafObject* AafGetContentStorage(AafFile& file) { return file.contentStorage; }
AafObject* AafGetDictionary(AafFile& file) { return file.dictionary; }
const std::string& AafLastError(const AafFile& file) { return file.error; }

//-----------------------------------------------------------------------------
// [SECTION] Definitions
//-----------------------------------------------------------------------------

AafObject* AafLookupDataDef(AafFile& file, const AafAuid& id) {
    // Unlike the other lookups, this one can add to the file: a built-in data definition that is
    // absent from the dictionary is created on first request, and later calls find that same
    // object.
    if (AafObject* found = FindInSet(file.dictionary, kPidDictionaryDataDefinitions, kPidDefinitionObjectIdentification, id))
        return found;
    const AafBuiltinDefinition* builtin = AafFindBuiltinDataDef(id);
    // A read-only file reports just what it already contains, and an id that is not built in is
    // never invented.
    if (!builtin || !file.writable || !file.dictionary) return nullptr;
    return NewDefinition(file, kAafClassDataDefinition, kPidDictionaryDataDefinitions, id, AafUtf16(builtin->name),
                         AafUtf16(builtin->description));
}

// Searches only; null means the caller has to register the definition first.
AafObject* AafLookupOperationDef(AafFile& file, const AafAuid& id) {
    return FindInSet(file.dictionary, kPidDictionaryOperationDefinitions, kPidDefinitionObjectIdentification, id);
}

AafObject* AafLookupParameterDef(AafFile& file, const AafAuid& id) {
    return FindInSet(file.dictionary, kPidDictionaryParameterDefinitions, kPidDefinitionObjectIdentification, id);
}

AafObject* AafLookupInterpolationDef(AafFile& file, const AafAuid& id) {
    return FindInSet(file.dictionary, kPidDictionaryInterpolationDefinitions, kPidDefinitionObjectIdentification, id);
}

AafObject* AafRegisterOperationDef(AafFile& file, const AafOperationDefSpec& spec) {
    // Null covers both a read-only file and an id already taken, so look the id up first to reuse
    // an existing definition.
    if (!file.writable || AafLookupOperationDef(file, spec.id)) return nullptr;
    AafObject* def = NewDefinition(file, kAafClassOperationDefinition, kPidDictionaryOperationDefinitions, spec.id,
                                   spec.name, spec.description);
    if (spec.dataDef) AafSetWeakRef(def, kPidOperationDefinitionDataDefinition, spec.dataDef);
    AafSetBool(def, kPidOperationDefinitionIsTimeWarp, spec.isTimeWarp);
    AafSetInt32(def, kPidOperationDefinitionNumberInputs, spec.numberInputs);
    if (spec.hasBypass) AafSetUInt32(def, kPidOperationDefinitionBypass, spec.bypass);
    // The spec holds parameter definition objects, so these must be registered beforehand. Null
    // entries are skipped, and an empty list leaves the property absent.
    for (const AafObject* parameter : spec.parameters)
        AafAddWeakRefToSet(def, kPidOperationDefinitionParametersDefined, parameter);
    return def;
}

AafObject* AafRegisterParameterDef(AafFile& file, const AafAuid& id, const std::u16string& name,
                                   const std::u16string& description, const AafAuid& typeId) {
    if (!file.writable || AafLookupParameterDef(file, id)) return nullptr;
    AafObject* def =
        NewDefinition(file, kAafClassParameterDefinition, kPidDictionaryParameterDefinitions, id, name, description);
    // The type is referred to by key because the caller supplies its id and not an object.
    AafSetWeakRefKey(def, kPidParameterDefinitionType, AafTypeDefinitionsTarget(), typeId);
    return def;
}

AafObject* AafRegisterInterpolationDef(AafFile& file, const AafAuid& id, const std::u16string& name,
                                       const std::u16string& description) {
    if (!file.writable || AafLookupInterpolationDef(file, id)) return nullptr;
    return NewDefinition(file, kAafClassInterpolationDefinition, kPidDictionaryInterpolationDefinitions, id, name,
                         description);
}

bool AafLookupClassDef(const AafFile& file, const AafAuid& classId) {
    return AafFindBuiltinClass(classId) || file.fileClassParents.count(classId) > 0;
}

AafHr AafRegisterClassDef(AafFile& file, const AafAuid& classId, const std::u16string& name, const AafAuid& parent,
                          bool concrete) {
    if (!file.writable) return kAafErrReadOnly;
    // The parent must be known already, so a chain of new classes is registered from the top down.
    // This also rules out a class that names itself as parent, as its own id is still unknown
    // here.
    if (AafLookupClassDef(file, classId) || !AafLookupClassDef(file, parent)) return kAafErrBadArgument;
    // Both tables are needed: this one tells IsConcreteClass whether instances are allowed, and
    // fileClassParents makes the class visible to AafLookupClassDef.
    file.extensionClasses.push_back({classId, name, parent, concrete});
    file.fileClassParents[classId] = parent;
    return kAafOk;
}

uint16_t AafRegisterOptionalProperty(AafFile& file, const AafAuid& classId, const AafAuid& propertyId,
                                     const std::u16string& name, const AafAuid& typeId) {
    // A known property id returns its pid even in a read-only file, and the class, name and type
    // passed in are then ignored.
    if (auto it = file.propertyPids.find(propertyId); it != file.propertyPids.end()) return it->second;
    // Pids are handed out downwards and 0x8000 is the last one: after it the counter stands at
    // 0x7FFF and the call returns 0, the value for failure.
    if (!file.writable || !AafLookupClassDef(file, classId) || file.nextDynamicPid < 0x8000) return 0;
    const uint16_t pid = file.nextDynamicPid--;
    file.extensionProperties.push_back({classId, propertyId, name, typeId, pid});
    file.propertyPids[propertyId] = pid;
    return pid;
}

//-----------------------------------------------------------------------------
// [SECTION] Instances
//-----------------------------------------------------------------------------

AafObject* AafCreateInstance(AafFile& file, const AafAuid& classId) {
    // The new object is not attached to anything; the caller links it in with AafAddMob,
    // AafAppendSlot or a similar call. Abstract and unknown classes give null.
    if (!file.writable || !IsConcreteClass(file, classId)) return nullptr;
    AafObject* object = NewObject(file, classId);
    // AafIsA also accepts derived classes, so each kind of mob gets an id, an empty slot list and
    // two equal time stamps here.
    if (AafIsA(object, kAafClassMob)) {
        AafMobId id;
        if (!NewAafMobId(id)) {
            file.error = "no random source for a new mob id";
            return nullptr;
        }
        const AafTimeStamp now = AafTimeStampNow();
        AafSetMobIdValue(object, kPidMobMobID, id);
        AafSetStrongVector(object, kPidMobSlots, {});
        AafSetTimeStamp(object, kPidMobLastModified, now);
        AafSetTimeStamp(object, kPidMobCreationTime, now);
    } else if (AafIsA(object, kAafClassSequence)) {
        AafSetStrongVector(object, kPidSequenceComponents, {});
    } else if (AafIsA(object, kAafClassSourceClip)) {
        // Starting values for the source reference, so the properties exist even if the caller
        // sets none of them; later setters simply overwrite them.
        AafSetMobIdValue(object, kPidSourceReferenceSourceID, AafMobId{});
        AafSetUInt32(object, kPidSourceReferenceSourceMobSlotID, 0);
        AafSetInt64(object, kPidSourceClipStartTime, 0);
    } else if (AafIsA(object, kAafClassVaryingValue)) {
        AafSetStrongVector(object, kPidVaryingValuePointList, {});
    } else if (AafIsA(object, kAafClassTimelineMobSlot)) {
        AafSetInt64(object, kPidTimelineMobSlotOrigin, 0);
    }
    return object;
}

// Without a data definition the length is still written and an existing reference is left alone.
void AafInitializeComponent(AafObject* component, AafObject* dataDef, int64_t length) {
    if (!component) return;
    if (dataDef) AafSetWeakRef(component, kPidComponentDataDefinition, dataDef);
    AafSetInt64(component, kPidComponentLength, length);
}

AafMobId AafGetMobID(const AafObject* mob) {
    AafMobId id;
    AafGetMobIdValue(mob, kPidMobMobID, id);
    return id;
}

void AafSetMobName(AafObject* mob, const std::u16string& name) { AafSetString(mob, kPidMobName, name); }
// Slots are stored in the order of the calls, after any already in the vector that
// AafCreateInstance made.
void AafAppendSlot(AafObject* mob, AafObject* slot) { AafAppendStrongRef(mob, kPidMobSlots, slot); }
void AafAppendComponent(AafObject* sequence, AafObject* component) {
    AafAppendStrongRef(sequence, kPidSequenceComponents, component);
}
// AafCreateInstance prepares no input list for operation groups, so the property first appears
// with the first segment. The same holds for parameters.
void AafAppendInputSegment(AafObject* operationGroup, AafObject* segment) {
    AafAppendStrongRef(operationGroup, kPidOperationGroupInputSegments, segment);
}
void AafAddParameter(AafObject* operationGroup, AafObject* parameter) {
    AafAppendStrongRef(operationGroup, kPidOperationGroupParameters, parameter);
}
// Points keep the order of the calls; nothing here sorts them by time.
void AafAddControlPoint(AafObject* varyingValue, AafObject* point) {
    AafAppendStrongRef(varyingValue, kPidVaryingValuePointList, point);
}
// The mob's id is the key of the set, so settle it before readers depend on it. A null mob or
// absent content storage makes the call do nothing.
void AafAddMob(AafFile& file, AafObject* mob) {
    if (mob && file.contentStorage) AafAddToStrongSet(file.contentStorage, kPidContentStorageMobs, mob, kPidMobMobID);
}
void AafAppendLocator(AafObject* descriptor, AafObject* locator) {
    AafAppendStrongRef(descriptor, kPidEssenceDescriptorLocator, locator);
}

// Rate, channels and bits go on any sound descriptor, the two derived values on PCM descriptors
// alone. For 48000/1, 2 channels and 24 bits, a sample takes 3 bytes, the block 6, and a second
// 288000.
void AafSetPcmFormat(AafObject* descriptor, AafRational rate, uint32_t channels, uint32_t bits) {
    AafSetRational(descriptor, kPidSoundDescriptorAudioSamplingRate, rate);
    AafSetUInt32(descriptor, kPidSoundDescriptorChannels, channels);
    AafSetUInt32(descriptor, kPidSoundDescriptorQuantizationBits, bits);
    if (!AafIsA(descriptor, kAafClassPCMDescriptor)) return;
    // Rounds each sample up to whole bytes: 20 bits give 27 / 8 = 3.
    const uint32_t blockAlign = channels * ((bits + 7) / 8);
    // Whole samples per second, fraction dropped: 48000000/1001 gives 47952. A zero or negative
    // denominator yields 0 and avoids dividing by zero.
    const uint32_t perSecond = rate.denominator > 0 ? static_cast<uint32_t>(rate.numerator / rate.denominator) : 0;
    AafSetUInt32(descriptor, kPidPCMDescriptorBlockAlign, blockAlign);
    AafSetUInt32(descriptor, kPidPCMDescriptorAverageBPS, blockAlign * perSecond);
}

// The value is spelled out low byte first to match the byte-order mark that AafSetIndirect writes.
// The result is unattached, and null when the file is read-only.
AafObject* AafCreateTaggedInt32(AafFile& file, const std::u16string& name, int32_t value) {
    AafObject* tagged = AafCreateInstance(file, kAafClassTaggedValue);
    if (!tagged) return nullptr;
    AafSetString(tagged, kPidTaggedValueName, name);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    AafSetIndirect(tagged, kPidTaggedValueValue, kAafTypeInt32, bytes, sizeof bytes);
    return tagged;
}

// Our AAF layer: writes and reads AAF files (Microsoft compound files holding
// the AAF object model) with the operations the composition writer and the
// session reader call. It stands where the AAF SDK's library stands on other
// systems. The compound files are our own (CompoundFileWriter and
// CompoundFileReader): libgsf's were quadratic in the children of a storage.
//
// Model
// - An AafFile owns every object it holds; an AafObject* stays valid until
//   the file is closed (AafFilePtr goes). Nothing is released by hand.
// - An object is its class AUID and its properties in stored order. A
//   property is one entry of the object's "properties" stream: data, a strong
//   reference (one object, a vector or a set of objects, each its own
//   storage), a weak reference (the key of a definition in a set elsewhere in
//   the file) or a data stream (embedded essence).
// - Writing builds the objects in memory; AafSave lays the whole file out
//   (512-byte sectors, the AAF file kind in the header CLSID, by which AAF
//   readers recognise it) and writes it through "<path>.tmp" moved over the
//   path, so a failed save never leaves a half file.
// - Each object's class definition (with its ancestors) goes into the
//   MetaDictionary, and so do the extension properties with their dynamic
//   local ids. Baseline property and type definitions are not persisted:
//   readers of AAF carry the baseline model built in.
// - Reading decodes the whole object tree at open, with limits that the
//   file's size justifies (every storage is read at most once, nesting is
//   bounded, every count is checked against the bytes that hold it), so the
//   getters below never touch the file again, except to read essence.
//
// Results are HRESULT-like: kAafOk, or a negative code; AafLastError(file)
// or the open's message says what went wrong in words.
//
// Threads: one file belongs to one thread at a time; different files may be
// used on different threads.
#pragma once

#include "interchange/AafModel.h"
#include "interchange/AafTypes.h"
#include "interchange/CompoundFileReader.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

using AafHr = int32_t;
constexpr AafHr kAafOk = 0;
constexpr AafHr kAafErrNotOpen = static_cast<AafHr>(0x80120001);
constexpr AafHr kAafErrBadOpen = static_cast<AafHr>(0x80120011);   // the file cannot be opened or created
constexpr AafHr kAafErrNotAaf = static_cast<AafHr>(0x80120012);    // not a compound file, or no AAF header
constexpr AafHr kAafErrCorrupt = static_cast<AafHr>(0x80120013);   // the object tree cannot be decoded
constexpr AafHr kAafErrBigEndian = static_cast<AafHr>(0x80120014); // stored big-endian: not supported
constexpr AafHr kAafErrWrite = static_cast<AafHr>(0x80120021);     // the file could not be written
constexpr AafHr kAafErrTooLarge = static_cast<AafHr>(0x80120022);  // a value over 65,535 bytes
constexpr AafHr kAafErrReadOnly = static_cast<AafHr>(0x80120023);
constexpr AafHr kAafErrNotFound = static_cast<AafHr>(0x80120031);
constexpr AafHr kAafErrBadArgument = static_cast<AafHr>(0x80120032);

struct AafFile;
struct AafObject;

// Kept small (64 bytes): a file from outside decides how many there are.
struct AafProperty {
    uint16_t pid = 0;
    uint16_t form = 0;                  // AafStoredForm
    uint16_t keyPid = 0;                // weak forms and strong sets
    uint16_t weakTag = 0;               // weak forms: index into AafFile::weakPaths
    uint8_t keySize = 0;
    std::vector<uint8_t> data;          // data: the value; weak reference: the key; weak vector
                                        // and set: the keys, keySize bytes each; data stream:
                                        // the stream's name (UTF-8)
    std::vector<AafObject*> objects;    // strong forms: the objects, in index order
};

struct AafObject {
    AafAuid classId;
    std::vector<AafProperty> properties;
    AafFile* file = nullptr;
    uint32_t storage = kNoCompoundEntry;  // read side: the object's storage entry
};

struct AafFile {
    AafFile() = default;
    ~AafFile() = default;
    AafFile(const AafFile&) = delete;
    AafFile& operator=(const AafFile&) = delete;

    std::string path;
    bool writable = false;
    bool saved = false;
    std::deque<AafObject> objects;  // stable addresses
    AafObject* root = nullptr;
    AafObject* metaDictionary = nullptr;
    AafObject* header = nullptr;
    AafObject* contentStorage = nullptr;
    AafObject* dictionary = nullptr;
    std::string error;  // the last failure, in words

    // Classes from the file's MetaDictionary (id -> parent) and the local ids
    // its property definitions give (property AUID -> pid); on the write side,
    // extension properties registered so far.
    std::map<AafAuid, AafAuid> fileClassParents;
    std::map<AafAuid, uint16_t> propertyPids;
    uint16_t nextDynamicPid = 0xFFFF;
    struct ExtensionClass {
        AafAuid id;
        std::u16string name;
        AafAuid parent;
        bool concrete = false;
    };
    struct ExtensionProperty {
        AafAuid classId;
        AafAuid id;
        std::u16string name;
        AafAuid type;
        uint16_t pid = 0;
    };
    // Weak references' targets: paths of pids from the root to a set.
    std::vector<std::vector<uint16_t>> weakPaths;
    std::vector<ExtensionClass> extensionClasses;      // write side
    std::vector<ExtensionProperty> extensionProperties;  // write side
    std::map<std::pair<const AafObject*, uint16_t>, std::vector<uint8_t>> streamContents;  // write side

    // Read side.
    std::unique_ptr<CompoundFile> compound;
    uint64_t fileSize = 0;
    std::map<AafMobId, AafObject*> mobsById;
    std::map<AafMobId, AafObject*> essenceById;
    // Objects whose strong references lie deeper than the reader decodes
    // (AafReadDepthLimit): those references were left out, and the object
    // says so (AafIsCutBelow) instead of the file being refused.
    std::set<const AafObject*> cutBelow;
    // Local ids of the file's own properties named "EditRate" (a segment
    // that states the rate its units count at).
    std::set<uint16_t> editRatePids;
};
using AafFilePtr = std::unique_ptr<AafFile>;

//-----------------------------------------------------------------------------
// [SECTION] Files
//-----------------------------------------------------------------------------

// A new, empty AAF file for path (nothing touches the disk before AafSave):
// a header with one identification, a content storage, a dictionary and a
// MetaDictionary. Fails only when no mob id source is available.
AafHr AafFileOpenNewModify(const std::string& path, const AafProductIdentification& ident, AafFilePtr& out);
// Writes the file (see the model notes above). Fails with a message in
// AafLastError when a value cannot be stored or the disk refuses it.
AafHr AafSave(AafFile& file);
// Ends the use of the file: kAafOk for a read file and for a saved one,
// kAafErrNotOpen for a written file that was never saved. The objects stay
// valid until the AafFilePtr goes.
AafHr AafClose(AafFile& file);
// Opens an AAF file (512- or 4096-byte sectors) for reading. On failure out
// is empty and why holds one plain sentence.
AafHr AafFileOpenExistingRead(const std::string& path, AafFilePtr& out, std::string& why);
const std::string& AafLastError(const AafFile& file);

AafObject* AafGetHeader(AafFile& file);
AafObject* AafGetContentStorage(AafFile& file);
AafObject* AafGetDictionary(AafFile& file);

//-----------------------------------------------------------------------------
// [SECTION] Classes and properties (both sides)
//-----------------------------------------------------------------------------

// QueryInterface: true when the object's class, or an ancestor known from the
// built-in model or the file's MetaDictionary, is classId.
bool AafIsA(const AafObject* object, const AafAuid& classId);
// The property of that local id, or nullptr.
const AafProperty* AafFindProperty(const AafObject* object, uint16_t pid);
AafProperty* AafFindProperty(AafObject* object, uint16_t pid);
// The local id the file uses for a property AUID (a dynamic id), 0 when the
// file defines none.
uint16_t AafLookupPropertyPid(const AafFile& file, const AafAuid& propertyId);

// Typed reads of a data property; false when it is absent or too short.
bool AafGetUInt8(const AafObject* object, uint16_t pid, uint8_t& out);
bool AafGetUInt16(const AafObject* object, uint16_t pid, uint16_t& out);
bool AafGetUInt32(const AafObject* object, uint16_t pid, uint32_t& out);
bool AafGetInt32(const AafObject* object, uint16_t pid, int32_t& out);
bool AafGetInt64(const AafObject* object, uint16_t pid, int64_t& out);
bool AafGetAuid(const AafObject* object, uint16_t pid, AafAuid& out);
bool AafGetMobIdValue(const AafObject* object, uint16_t pid, AafMobId& out);
bool AafGetRational(const AafObject* object, uint16_t pid, AafRational& out);
bool AafGetTimeStamp(const AafObject* object, uint16_t pid, AafTimeStamp& out);
bool AafGetString(const AafObject* object, uint16_t pid, std::u16string& out);
bool AafGetBytes(const AafObject* object, uint16_t pid, std::vector<uint8_t>& out);
// An indirect value: its type AUID and its data (the 17-byte header taken off).
bool AafGetIndirect(const AafObject* object, uint16_t pid, AafAuid& type, std::vector<uint8_t>& data);
// A strong reference, or the elements of a strong vector or set (empty when absent).
AafObject* AafGetObject(const AafObject* object, uint16_t pid);
// Objects nest at most this many levels below the file's root; what lies
// deeper is not decoded.
int AafReadDepthLimit();
// True when some of the object's strong references were left out for
// lying deeper than AafReadDepthLimit.
bool AafIsCutBelow(const AafObject* object);
const std::vector<AafObject*>& AafGetObjects(const AafObject* object, uint16_t pid);
// The key of a weak reference (an AUID), false when absent or not an AUID.
bool AafGetWeakRefAuid(const AafObject* object, uint16_t pid, AafAuid& out);
// The path of pids a weak reference's set lies at (empty when unknown).
const std::vector<uint16_t>& AafWeakRefPath(const AafObject* object, uint16_t pid);

//-----------------------------------------------------------------------------
// [SECTION] Writing: definitions
//-----------------------------------------------------------------------------

// The data definition of that id (Sound, Timecode, LegacySound), put into the
// dictionary on first use; nullptr for other ids.
AafObject* AafLookupDataDef(AafFile& file, const AafAuid& id);
// A registered definition of the dictionary, or nullptr when absent.
AafObject* AafLookupOperationDef(AafFile& file, const AafAuid& id);
AafObject* AafLookupParameterDef(AafFile& file, const AafAuid& id);
AafObject* AafLookupInterpolationDef(AafFile& file, const AafAuid& id);

struct AafOperationDefSpec {
    AafAuid id;
    std::u16string name;
    std::u16string description;
    AafObject* dataDef = nullptr;
    bool isTimeWarp = false;
    int32_t numberInputs = 1;
    bool hasBypass = false;
    uint32_t bypass = 0;
    std::vector<AafObject*> parameters;  // ParameterDefinitions
};
AafObject* AafRegisterOperationDef(AafFile& file, const AafOperationDefSpec& spec);
AafObject* AafRegisterParameterDef(AafFile& file, const AafAuid& id, const std::u16string& name,
                                   const std::u16string& description, const AafAuid& typeId);
AafObject* AafRegisterInterpolationDef(AafFile& file, const AafAuid& id, const std::u16string& name,
                                       const std::u16string& description);

// True when the class is known, built in or registered on this file.
bool AafLookupClassDef(const AafFile& file, const AafAuid& classId);
// Registers a class the built-in model lacks (an extension class), under a
// known parent; it is persisted in the MetaDictionary and can be instanced
// when concrete.
AafHr AafRegisterClassDef(AafFile& file, const AafAuid& classId, const std::u16string& name, const AafAuid& parent,
                          bool concrete);
// The local id of an optional property of a class, registered with a dynamic
// id (counting down from 0xFFFF) when the file has none yet; the property
// definition goes into the class definition in the MetaDictionary. 0 when the
// class is unknown.
uint16_t AafRegisterOptionalProperty(AafFile& file, const AafAuid& classId, const AafAuid& propertyId,
                                     const std::u16string& name, const AafAuid& typeId);

//-----------------------------------------------------------------------------
// [SECTION] Writing: objects and properties
//-----------------------------------------------------------------------------

// A new object of a concrete class, with the properties its class requires
// set to their defaults (a mob gets a new mob id and its times, a sequence an
// empty component list, ...). nullptr for an abstract or unknown class.
AafObject* AafCreateInstance(AafFile& file, const AafAuid& classId);

// Setters replace the property when it is present and append it otherwise.
void AafSetBytes(AafObject* object, uint16_t pid, const void* bytes, size_t size);
void AafSetUInt8(AafObject* object, uint16_t pid, uint8_t value);
void AafSetUInt16(AafObject* object, uint16_t pid, uint16_t value);
void AafSetUInt32(AafObject* object, uint16_t pid, uint32_t value);
void AafSetInt32(AafObject* object, uint16_t pid, int32_t value);
void AafSetInt64(AafObject* object, uint16_t pid, int64_t value);
void AafSetBool(AafObject* object, uint16_t pid, bool value);
void AafSetAuid(AafObject* object, uint16_t pid, const AafAuid& value);
void AafSetMobIdValue(AafObject* object, uint16_t pid, const AafMobId& value);
void AafSetRational(AafObject* object, uint16_t pid, const AafRational& value);
void AafSetTimeStamp(AafObject* object, uint16_t pid, const AafTimeStamp& value);
void AafSetString(AafObject* object, uint16_t pid, const std::u16string& value);
void AafSetIndirect(AafObject* object, uint16_t pid, const AafAuid& type, const void* bytes, size_t size);
void AafSetStrongRef(AafObject* object, uint16_t pid, AafObject* child);
// Appends to a strong vector (made empty first when absent).
void AafAppendStrongRef(AafObject* object, uint16_t pid, AafObject* child);
// Replaces a strong vector with these elements (possibly none).
void AafSetStrongVector(AafObject* object, uint16_t pid, const std::vector<AafObject*>& children);
// Adds to a strong set keyed by the element's keyPid property (16 or 32 bytes).
void AafAddToStrongSet(AafObject* object, uint16_t pid, AafObject* child, uint16_t keyPid);
// A weak reference to a definition object (DataDefinition, OperationDefinition,
// ParameterDefinition, InterpolationDefinition or ClassDefinition).
void AafSetWeakRef(AafObject* object, uint16_t pid, const AafObject* target);
// A weak reference by key into a known set (the type definitions, say).
void AafSetWeakRefKey(AafObject* object, uint16_t pid, const AafWeakTarget& target, const AafAuid& key);
void AafAddWeakRefToSet(AafObject* object, uint16_t pid, const AafObject* target);
// A data stream property (EssenceData's Data): the bytes go into a stream of
// the object's storage. The program itself never embeds essence; tests do.
void AafSetDataStream(AafObject* object, uint16_t pid, const std::vector<uint8_t>& bytes);

// The operations the composition writer calls, by the SDK's names.
void AafInitializeComponent(AafObject* component, AafObject* dataDef, int64_t length);
AafMobId AafGetMobID(const AafObject* mob);
void AafSetMobName(AafObject* mob, const std::u16string& name);
void AafAppendSlot(AafObject* mob, AafObject* slot);
void AafAppendComponent(AafObject* sequence, AafObject* component);
void AafAppendInputSegment(AafObject* operationGroup, AafObject* segment);
void AafAddParameter(AafObject* operationGroup, AafObject* parameter);
void AafAddControlPoint(AafObject* varyingValue, AafObject* point);
void AafAddMob(AafFile& file, AafObject* mob);
void AafAppendLocator(AafObject* descriptor, AafObject* locator);
// The format of a SoundDescriptor, and for a PCMDescriptor the block
// alignment and bytes per second it requires (channels x bytes per sample,
// and that x rate).
void AafSetPcmFormat(AafObject* descriptor, AafRational rate, uint32_t channels, uint32_t bits);
// A TaggedValue of type Int32 (the track and channel attributes).
AafObject* AafCreateTaggedInt32(AafFile& file, const std::u16string& name, int32_t value);

//-----------------------------------------------------------------------------
// [SECTION] Reading
//-----------------------------------------------------------------------------

enum class AafMobKind { Composition, Master, Source, All };
// The mobs of that kind (by class, extension subclasses included), ascending
// mob id.
std::vector<AafObject*> AafGetMobs(AafFile& file, AafMobKind kind);
AafObject* AafLookupMob(AafFile& file, const AafMobId& id);
const std::vector<AafObject*>& AafGetSlots(const AafObject* mob);
AafObject* AafLookupSlot(const AafObject* mob, uint32_t slotId);
// Mob name, slot name: empty when absent.
std::u16string AafGetName(const AafObject* object);
AafObject* AafGetSegment(const AafObject* slot);
// Timeline and event slots; false when the slot has no edit rate.
bool AafGetEditRate(const AafObject* slot, AafRational& out);
// The edit rate a segment states for its own units, where its file gives
// it one (an "EditRate" property of the file's own on the segment); false
// when it states none.
bool AafGetStatedEditRate(const AafObject* segment, AafRational& out);

bool AafGetLength(const AafObject* component, int64_t& out);
// The key of the component's data definition.
bool AafGetDataDefId(const AafObject* component, AafAuid& out);
// Sound and LegacySound are sound kinds, as in the SDK.
bool AafIsSoundKind(const AafAuid& dataDefId);

uint32_t AafCountComponents(const AafObject* sequence);
AafObject* AafGetComponentAt(const AafObject* sequence, uint32_t index);

struct AafTimecodeValue {
    int64_t startFrame = 0;
    uint16_t fps = 0;
    bool drop = false;
};
bool AafGetTimecode(const AafObject* timecode, AafTimecodeValue& out);

bool AafGetOperationDefId(const AafObject* operationGroup, AafAuid& out);
uint32_t AafCountSourceSegments(const AafObject* operationGroup);
AafObject* AafGetInputSegmentAt(const AafObject* operationGroup, uint32_t index);
const std::vector<AafObject*>& AafGetParameters(const AafObject* operationGroup);
// A ConstantValue's data, the indirect header taken off (for the Rational
// type, two little-endian int32: numerator, denominator).
bool AafGetConstantValue(const AafObject* parameter, std::vector<uint8_t>& out);

struct AafSourceRef {
    AafMobId mobId;
    uint32_t slotId = 0;
    int64_t startTime = 0;
};
bool AafGetSourceReference(const AafObject* sourceClip, AafSourceRef& out);
// The mob a source clip references, or nullptr when it is not in this file.
AafObject* AafResolveRef(AafFile& file, const AafObject* sourceClip);

AafObject* AafGetEssenceDescriptor(const AafObject* sourceMob);
const std::vector<AafObject*>& AafGetLocators(const AafObject* descriptor);
// A NetworkLocator's URL; false for other locator kinds.
bool AafGetLocatorPath(const AafObject* locator, std::u16string& out);
bool AafGetWaveSummary(const AafObject* descriptor, std::vector<uint8_t>& out);
struct AafSoundValues {
    uint32_t channels = 0;
    uint32_t quantizationBits = 0;
    AafRational audioSamplingRate;
};
// A SoundDescriptor's (or PCMDescriptor's) values; false when not one.
bool AafGetSoundDescriptor(const AafObject* descriptor, AafSoundValues& out);

// Embedded essence of a source mob: the EssenceData object or nullptr, its
// size, and reads at a position (bytes read; 0 at the end or on failure).
AafObject* AafLookupEssenceData(AafFile& file, const AafMobId& id);
bool AafEssenceDataSize(const AafObject* essence, uint64_t& out);
size_t AafEssenceDataRead(const AafObject* essence, uint64_t position, void* buffer, size_t size);

// The first TaggedValue of a tagged-value list property found by the
// property's AUID (its dynamic local id comes from the MetaDictionary).
struct AafTaggedInt32 {
    std::u16string name;
    int32_t value = 0;
};
std::vector<AafTaggedInt32> AafGetTaggedInt32List(const AafObject* object, const AafAuid& propertyId);

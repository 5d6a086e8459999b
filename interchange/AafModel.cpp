// The model tables: classes, property names, weak-reference targets and the
// built-in data definitions.
#include "interchange/AafModel.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Parents come before children so that the MetaDictionary can be written in
// table order.
const std::vector<AafClassInfo> kClasses = {
    {kAafClassInterchangeObject, "InterchangeObject", kAafClassInterchangeObject, false},
    {kAafClassComponent, "Component", kAafClassInterchangeObject, false},
    {kAafClassSegment, "Segment", kAafClassComponent, false},
    {kAafClassEvent, "Event", kAafClassSegment, false},
    {kAafClassCommentMarker, "CommentMarker", kAafClassEvent, true},
    {kAafClassDescriptiveMarker, "DescriptiveMarker", kAafClassCommentMarker, true},
    {kAafClassFiller, "Filler", kAafClassSegment, true},
    {kAafClassOperationGroup, "OperationGroup", kAafClassSegment, true},
    {kAafClassSequence, "Sequence", kAafClassSegment, true},
    {kAafClassSourceReference, "SourceReference", kAafClassSegment, false},
    {kAafClassSourceClip, "SourceClip", kAafClassSourceReference, true},
    {kAafClassTimecode, "Timecode", kAafClassSegment, true},
    {kAafClassTransition, "Transition", kAafClassComponent, true},
    {kAafClassContentStorage, "ContentStorage", kAafClassInterchangeObject, true},
    {kAafClassControlPoint, "ControlPoint", kAafClassInterchangeObject, true},
    {kAafClassDefinitionObject, "DefinitionObject", kAafClassInterchangeObject, false},
    {kAafClassDataDefinition, "DataDefinition", kAafClassDefinitionObject, true},
    {kAafClassContainerDefinition, "ContainerDefinition", kAafClassDefinitionObject, true},
    {kAafClassOperationDefinition, "OperationDefinition", kAafClassDefinitionObject, true},
    {kAafClassParameterDefinition, "ParameterDefinition", kAafClassDefinitionObject, true},
    {kAafClassInterpolationDefinition, "InterpolationDefinition", kAafClassDefinitionObject, true},
    {kAafClassDictionary, "Dictionary", kAafClassInterchangeObject, true},
    {kAafClassEssenceData, "EssenceData", kAafClassInterchangeObject, true},
    {kAafClassEssenceDescriptor, "EssenceDescriptor", kAafClassInterchangeObject, false},
    {kAafClassFileDescriptor, "FileDescriptor", kAafClassEssenceDescriptor, false},
    {kAafClassAIFCDescriptor, "AIFCDescriptor", kAafClassFileDescriptor, true},
    {kAafClassWAVEDescriptor, "WAVEDescriptor", kAafClassFileDescriptor, true},
    {kAafClassSoundDescriptor, "SoundDescriptor", kAafClassFileDescriptor, true},
    {kAafClassPCMDescriptor, "PCMDescriptor", kAafClassSoundDescriptor, true},
    {kAafClassHeader, "Header", kAafClassInterchangeObject, true},
    {kAafClassIdentification, "Identification", kAafClassInterchangeObject, true},
    {kAafClassLocator, "Locator", kAafClassInterchangeObject, false},
    {kAafClassNetworkLocator, "NetworkLocator", kAafClassLocator, true},
    {kAafClassMob, "Mob", kAafClassInterchangeObject, false},
    {kAafClassCompositionMob, "CompositionMob", kAafClassMob, true},
    {kAafClassMasterMob, "MasterMob", kAafClassMob, true},
    {kAafClassSourceMob, "SourceMob", kAafClassMob, true},
    {kAafClassMobSlot, "MobSlot", kAafClassInterchangeObject, false},
    {kAafClassEventMobSlot, "EventMobSlot", kAafClassMobSlot, true},
    {kAafClassTimelineMobSlot, "TimelineMobSlot", kAafClassMobSlot, true},
    {kAafClassParameter, "Parameter", kAafClassInterchangeObject, false},
    {kAafClassConstantValue, "ConstantValue", kAafClassParameter, true},
    {kAafClassVaryingValue, "VaryingValue", kAafClassParameter, true},
    {kAafClassTaggedValue, "TaggedValue", kAafClassInterchangeObject, true},
    // Meta classes: their objects make up the MetaDictionary.
    {kAafClassMetaDefinition, "MetaDefinition", kAafClassMetaDefinition, false},
    {kAafClassClassDefinition, "ClassDefinition", kAafClassMetaDefinition, true},
    {kAafClassPropertyDefinition, "PropertyDefinition", kAafClassMetaDefinition, true},
    {kAafClassTypeDefinition, "TypeDefinition", kAafClassMetaDefinition, false},
    {kAafClassMetaDictionary, "MetaDictionary", kAafClassMetaDictionary, true},
    {kAafClassRoot, "Root", kAafClassRoot, true},
};

// Several names occur under more than one pid ("Identification" under 0x0005 and 0x1B01,
// "EditRate" under 0x4901 and 0x4B01), so the table can only be read from pid to name, not back. A
// pid entered twice would compile, and one of the two entries would be dropped silently.
const std::map<uint16_t, const char*> kPropertyNames = {
    {0x0001, "MetaDictionary"},
    {0x0002, "Header"},
    {0x0003, "ClassDefinitions"},
    {0x0004, "TypeDefinitions"},
    {0x0005, "Identification"},
    {0x0006, "Name"},
    {0x0007, "Description"},
    {0x0008, "ParentClass"},
    {0x0009, "Properties"},
    {0x000A, "IsConcrete"},
    {0x000B, "Type"},
    {0x000C, "IsOptional"},
    {0x000D, "LocalIdentification"},
    {0x000E, "IsUniqueIdentifier"},
    {0x0201, "DataDefinition"},
    {0x0202, "Length"},
    {0x0601, "Position"},
    {0x0602, "Comment"},
    {0x0B01, "Operation"},
    {0x0B02, "InputSegments"},
    {0x0B03, "Parameters"},
    {0x1001, "Components"},
    {0x1101, "SourceID"},
    {0x1102, "SourceMobSlotID"},
    {0x1201, "StartTime"},
    {0x1501, "Start"},
    {0x1502, "FPS"},
    {0x1503, "Drop"},
    {0x1801, "OperationGroup"},
    {0x1802, "CutPoint"},
    {0x1901, "Mobs"},
    {0x1902, "EssenceData"},
    {0x1A02, "Value"},
    {0x1A03, "Time"},
    {0x1B01, "Identification"},
    {0x1B02, "Name"},
    {0x1B03, "Description"},
    {0x1E01, "DataDefinition"},
    {0x1E02, "IsTimeWarp"},
    {0x1E07, "NumberInputs"},
    {0x1E08, "Bypass"},
    {0x1E09, "ParametersDefined"},
    {0x1F01, "Type"},
    {0x2603, "OperationDefinitions"},
    {0x2604, "ParameterDefinitions"},
    {0x2605, "DataDefinitions"},
    {0x2609, "InterpolationDefinitions"},
    {0x2701, "MobID"},
    {0x2702, "Data"},
    {0x2F01, "Locator"},
    {0x3001, "SampleRate"},
    {0x3002, "Length"},
    {0x3801, "Summary"},
    {0x3B01, "ByteOrder"},
    {0x3B02, "LastModified"},
    {0x3B03, "Content"},
    {0x3B04, "Dictionary"},
    {0x3B05, "Version"},
    {0x3B06, "IdentificationList"},
    {0x3B07, "ObjectModelVersion"},
    {0x3B09, "OperationalPattern"},
    {0x3C01, "CompanyName"},
    {0x3C02, "ProductName"},
    {0x3C03, "ProductVersion"},
    {0x3C04, "ProductVersionString"},
    {0x3C05, "ProductID"},
    {0x3C06, "Date"},
    {0x3C07, "ToolkitVersion"},
    {0x3C08, "Platform"},
    {0x3C09, "GenerationAUID"},
    {0x3D01, "QuantizationBits"},
    {0x3D03, "AudioSamplingRate"},
    {0x3D07, "Channels"},
    {0x3D09, "AverageBPS"},
    {0x3D0A, "BlockAlign"},
    {0x4001, "URLString"},
    {0x4401, "MobID"},
    {0x4402, "Name"},
    {0x4403, "Slots"},
    {0x4404, "LastModified"},
    {0x4405, "CreationTime"},
    {0x4408, "UsageCode"},
    {0x4701, "EssenceDescription"},
    {0x4801, "SlotID"},
    {0x4802, "SlotName"},
    {0x4803, "Segment"},
    {0x4901, "EditRate"},
    {0x4B01, "EditRate"},
    {0x4B02, "Origin"},
    {0x4C01, "Definition"},
    {0x4D01, "Value"},
    {0x4E01, "Interpolation"},
    {0x4E02, "PointList"},
    {0x5001, "Name"},
    {0x5003, "Value"},
};

// Two entries share the name "Sound", so a data definition has to be told apart by its id.
// AafIsSoundKind in AafRead.cpp accepts both of those ids as sound.
const AafBuiltinDefinition kDataDefs[] = {
    {kAafDataDefSound, "Sound", "Sound data"},
    {kAafDataDefTimecode, "Timecode", "Timecode data"},
    {kAafDataDefDescriptiveMetadata, "DescriptiveMetadata", "Descriptive metadata"},
    {kAafDataDefLegacySound, "Sound", "Sound data (legacy)"},
};

} // namespace

// A linear scan by id. The pointer leads into the constant table, so it stays valid for the whole
// run and must not be freed.
const AafClassInfo* AafFindBuiltinClass(const AafAuid& id) {
    for (const AafClassInfo& info : kClasses)
        if (info.id == id) return &info;
    // A null result is an ordinary answer: AafIsA takes it as the sign to look among the classes
    // the file itself defines.
    return nullptr;
}

// Hands out the table itself, not a copy. Whoever adds a class must place it after its parent,
// because this order is what callers see.
const std::vector<AafClassInfo>& AafBuiltinClasses() { return kClasses; }

// The text is a string literal that needs no freeing.
const char* AafPropertyName(uint16_t pid) {
    auto it = kPropertyNames.find(pid);
    // Test the result for null before building a std::string from it; a pid that an extension
    // class brings along is not in the table.
    return it == kPropertyNames.end() ? nullptr : it->second;
}

// Joins the name and the pid, and shortens only the name. As a collection, "ParameterDefinitions"
// with pid 0x2604 has a suffix of 5 characters and so room for 16 of its 20: it keeps the first 8
// and the last 7 around a dash and becomes "Paramete-nitions-2604", exactly 21 long.
// "DataDefinitions" has 15 characters and stays whole as "DataDefinitions-2605".
std::string AafStorageName(uint16_t pid, const std::string& propertyName, bool collection) {
    // The longest suffix is "-ffff", which takes six bytes with its NUL.
    char suffix[8];
    // The hex digits are lower case and not padded, so pid 0x0003 gives "-3" and leaves the name
    // three more characters than a four-digit pid does.
    std::snprintf(suffix, sizeof suffix, "-%x", static_cast<unsigned>(pid));
    // The ten characters held back for a collection are what "{key}" can need at most: a 32-bit
    // key has up to eight hex digits, plus the two braces. The ending " index" needs only six.
    const size_t limit = collection ? 21 : 31;
    // A property without a known name still gets a usable storage name, because the pid in the
    // suffix tells it from the others.
    std::string name = propertyName.empty() ? std::string("Property") : propertyName;
    // The suffix has at most five characters, so room is at least 16 and the subtractions below
    // cannot wrap.
    const size_t room = limit - std::string(suffix).size();
    if (name.size() > room) {
        // Keep the start and the end, which tell related names apart.
        const size_t tail = (room - 1) / 2;
        // One character is set aside for the dash. When the rest is odd the start gets the extra
        // one: a room of 26 splits into 13 + 1 + 12.
        const size_t head = room - 1 - tail;
        name = name.substr(0, head) + "-" + name.substr(name.size() - tail);
    }
    // The pid comes last and is not shortened, so two long names that shrink to the same text
    // still differ within one object.
    return name + suffix;
}

// Compares the class id exactly and does not climb to parents, so a class derived from one of
// these gets the empty path. A new kind of weakly referenced definition needs its own line here.
AafWeakTarget AafWeakTargetOf(const AafAuid& definitionClass) {
    // The first two steps shared by the definitions kept in the Dictionary: from the root to the
    // Header, then from there to the Dictionary. The third step picks the set.
    const uint16_t dictionary[] = {kPidRootHeader, kPidHeaderDictionary};
    // These sets have the same key property, the identification that their elements inherit from
    // DefinitionObject, so only the last pid of the path varies.
    auto inDictionary = [&](uint16_t set) {
        return AafWeakTarget{{dictionary[0], dictionary[1], set}, kPidDefinitionObjectIdentification};
    };
    if (definitionClass == kAafClassDataDefinition) return inDictionary(kPidDictionaryDataDefinitions);
    if (definitionClass == kAafClassOperationDefinition) return inDictionary(kPidDictionaryOperationDefinitions);
    if (definitionClass == kAafClassParameterDefinition) return inDictionary(kPidDictionaryParameterDefinitions);
    if (definitionClass == kAafClassInterpolationDefinition) return inDictionary(kPidDictionaryInterpolationDefinitions);
    // Class definitions hang below the MetaDictionary, not the Header. The path is therefore one
    // step shorter, and the key is the identification of a meta definition, which is a different
    // pid.
    if (definitionClass == kAafClassClassDefinition)
        return AafWeakTarget{{kPidRootMetaDictionary, kPidMetaDictionaryClassDefinitions}, kPidMetaDefinitionIdentification};
    // An empty path with key pid 0 means "no target" and must be checked before the path is used.
    // ContainerDefinition, for one, ends up here.
    return {};
}

// The sibling of the class definitions set: the same parent and the same key pid, with only the
// last step of the path different. It stands apart because AafWeakTargetOf does not answer for
// type definitions.
AafWeakTarget AafTypeDefinitionsTarget() {
    return AafWeakTarget{{kPidRootMetaDictionary, kPidMetaDictionaryTypeDefinitions}, kPidMetaDefinitionIdentification};
}

// Looks among the few built-in data definitions by id, since the name "Sound" would match two of
// them. The pointer leads into the constant table.
const AafBuiltinDefinition* AafFindBuiltinDataDef(const AafAuid& id) {
    for (const AafBuiltinDefinition& def : kDataDefs)
        if (def.id == id) return &def;
    // Null says only that the id is not built in; the file may still define it in its own
    // Dictionary.
    return nullptr;
}

// Value types of AAF files (identifiers, rationals, time stamps) and the
// identifiers of the classes, definitions and types this program writes or
// reads. AUIDs are held as the GUID they are written as: Data1 to Data3 are
// stored little-endian, Data4 as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct AafAuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    auto operator<=>(const AafAuid&) const = default;
};

// A 32-byte mob identifier (an SMPTE basic UMID), compared byte by byte.
struct AafMobId {
    std::array<uint8_t, 32> bytes{};
    auto operator<=>(const AafMobId&) const = default;
};

struct AafRational {
    int32_t numerator = 0;
    int32_t denominator = 1;
    bool operator==(const AafRational&) const = default;
};

// Date and time as AAF stores them: 8 bytes, fraction in 1/100 of a second.
struct AafTimeStamp {
    int16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    bool operator==(const AafTimeStamp&) const = default;
};

struct AafProductVersion {
    uint16_t major = 0, minor = 0, tertiary = 0, patchLevel = 0;
    uint8_t type = 0;  // release type; 0 is "unknown"
};

// What an opened file records about the program that wrote it.
struct AafProductIdentification {
    std::u16string companyName;
    std::u16string productName;
    std::u16string productVersionString;  // empty: "Unknown version", as the SDK writes
    std::u16string platform;              // empty: not written
    AafProductVersion productVersion;
    AafAuid productId;
};

// The 16 bytes of an AUID as stored in a file, and back (false when fewer
// than 16 bytes are given).
void AafAuidToBytes(const AafAuid& id, uint8_t out[16]);
bool AafAuidFromBytes(const uint8_t* bytes, size_t size, AafAuid& out);
// "{0d010101-0101-2f00-060e-2b3402060101}", for messages and tests.
std::string AafAuidText(const AafAuid& id);
// 64 lower-case hex digits, two per byte in byte order.
std::string AafMobIdHex(const AafMobId& id);

// A new basic UMID: the SMPTE label, length 0x13, instance 0 and 16 random
// bytes of material number. False when the system's random source failed.
bool NewAafMobId(AafMobId& out);
// The current UTC time as a time stamp.
AafTimeStamp AafTimeStampNow();

// The text as UTF-16 units and back (plain BMP conversion; see the callers
// for the rules of the files they read).
std::u16string AafUtf16(const std::string& utf8);
std::string AafUtf8(const std::u16string& text);

constexpr AafAuid MakeAafAuid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                              uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
    return AafAuid{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}
// The baseline classes share one SMPTE label: {0D010101-0101-XX00-060E-2B3402060101}.
constexpr AafAuid AafBaselineClass(uint16_t code) {
    return MakeAafAuid(0x0D010101, 0x0101, code, 0x06, 0x0E, 0x2B, 0x34, 0x02, 0x06, 0x01, 0x01);
}
constexpr AafAuid AafMetaClass(uint16_t code) {
    return MakeAafAuid(0x0D010101, code, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x02, 0x06, 0x01, 0x01);
}

//-----------------------------------------------------------------------------
// [SECTION] Class identifiers
//-----------------------------------------------------------------------------

constexpr AafAuid kAafClassRoot = MakeAafAuid(0xB3B398A5, 0x1C90, 0x11D4, 0x80, 0x53, 0x08, 0x00, 0x36, 0x21, 0x08, 0x04);
constexpr AafAuid kAafClassMetaDefinition = AafMetaClass(0x0224);
constexpr AafAuid kAafClassMetaDictionary = AafMetaClass(0x0225);
constexpr AafAuid kAafClassClassDefinition = AafMetaClass(0x0201);
constexpr AafAuid kAafClassPropertyDefinition = AafMetaClass(0x0202);
constexpr AafAuid kAafClassTypeDefinition = AafMetaClass(0x0203);

constexpr AafAuid kAafClassInterchangeObject = AafBaselineClass(0x0100);
constexpr AafAuid kAafClassComponent = AafBaselineClass(0x0200);
constexpr AafAuid kAafClassSegment = AafBaselineClass(0x0300);
constexpr AafAuid kAafClassEvent = AafBaselineClass(0x0600);
constexpr AafAuid kAafClassCommentMarker = AafBaselineClass(0x0800);
// The CommentMarker subclass workstations write their markers as.
constexpr AafAuid kAafClassDescriptiveMarker = AafBaselineClass(0x4100);
constexpr AafAuid kAafClassFiller = AafBaselineClass(0x0900);
constexpr AafAuid kAafClassOperationGroup = AafBaselineClass(0x0A00);
constexpr AafAuid kAafClassSequence = AafBaselineClass(0x0F00);
constexpr AafAuid kAafClassSourceReference = AafBaselineClass(0x1000);
constexpr AafAuid kAafClassSourceClip = AafBaselineClass(0x1100);
constexpr AafAuid kAafClassTimecode = AafBaselineClass(0x1400);
constexpr AafAuid kAafClassTransition = AafBaselineClass(0x1700);
constexpr AafAuid kAafClassContentStorage = AafBaselineClass(0x1800);
constexpr AafAuid kAafClassControlPoint = AafBaselineClass(0x1900);
constexpr AafAuid kAafClassDefinitionObject = AafBaselineClass(0x1A00);
constexpr AafAuid kAafClassDataDefinition = AafBaselineClass(0x1B00);
constexpr AafAuid kAafClassContainerDefinition = AafBaselineClass(0x2000);
constexpr AafAuid kAafClassOperationDefinition = AafBaselineClass(0x1C00);
constexpr AafAuid kAafClassParameterDefinition = AafBaselineClass(0x1D00);
constexpr AafAuid kAafClassInterpolationDefinition = AafBaselineClass(0x2100);
constexpr AafAuid kAafClassDictionary = AafBaselineClass(0x2200);
constexpr AafAuid kAafClassEssenceData = AafBaselineClass(0x2300);
constexpr AafAuid kAafClassEssenceDescriptor = AafBaselineClass(0x2400);
constexpr AafAuid kAafClassFileDescriptor = AafBaselineClass(0x2500);
constexpr AafAuid kAafClassAIFCDescriptor = AafBaselineClass(0x2600);
constexpr AafAuid kAafClassWAVEDescriptor = AafBaselineClass(0x2C00);
constexpr AafAuid kAafClassHeader = AafBaselineClass(0x2F00);
constexpr AafAuid kAafClassIdentification = AafBaselineClass(0x3000);
constexpr AafAuid kAafClassLocator = AafBaselineClass(0x3100);
constexpr AafAuid kAafClassNetworkLocator = AafBaselineClass(0x3200);
constexpr AafAuid kAafClassMob = AafBaselineClass(0x3400);
constexpr AafAuid kAafClassCompositionMob = AafBaselineClass(0x3500);
constexpr AafAuid kAafClassMasterMob = AafBaselineClass(0x3600);
constexpr AafAuid kAafClassSourceMob = AafBaselineClass(0x3700);
constexpr AafAuid kAafClassMobSlot = AafBaselineClass(0x3800);
constexpr AafAuid kAafClassEventMobSlot = AafBaselineClass(0x3900);
constexpr AafAuid kAafClassTimelineMobSlot = AafBaselineClass(0x3B00);
constexpr AafAuid kAafClassParameter = AafBaselineClass(0x3C00);
constexpr AafAuid kAafClassConstantValue = AafBaselineClass(0x3D00);
constexpr AafAuid kAafClassVaryingValue = AafBaselineClass(0x3E00);
constexpr AafAuid kAafClassTaggedValue = AafBaselineClass(0x3F00);
constexpr AafAuid kAafClassSoundDescriptor = AafBaselineClass(0x4200);
constexpr AafAuid kAafClassPCMDescriptor = AafBaselineClass(0x4800);

//-----------------------------------------------------------------------------
// [SECTION] Definition instances and types
//-----------------------------------------------------------------------------

constexpr AafAuid kAafDataDefSound = MakeAafAuid(0x01030202, 0x0200, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01);
constexpr AafAuid kAafDataDefTimecode = MakeAafAuid(0x01030201, 0x0100, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01);
constexpr AafAuid kAafDataDefDescriptiveMetadata =
    MakeAafAuid(0x01030201, 0x1000, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01);
constexpr AafAuid kAafDataDefLegacySound = MakeAafAuid(0x78E1EBE1, 0x6CEF, 0x11D2, 0x80, 0x7D, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F);
constexpr AafAuid kAafOpMonoAudioDissolve = MakeAafAuid(0x0C3BEA41, 0xFC05, 0x11D2, 0x8A, 0x29, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2);
constexpr AafAuid kAafOpMonoAudioGain = MakeAafAuid(0x9D2EA894, 0x0968, 0x11D3, 0x8A, 0x38, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2);
constexpr AafAuid kAafOpAudioChannelCombiner = MakeAafAuid(0x6B46DD7A, 0x132D, 0x4856, 0xAB, 0x21, 0x8B, 0x75, 0x1D, 0x84, 0x62, 0xEC);
constexpr AafAuid kAafParamLevel = MakeAafAuid(0xE4962320, 0x2267, 0x11D3, 0x8A, 0x4C, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2);
constexpr AafAuid kAafParamAmplitude = MakeAafAuid(0xE4962321, 0x2267, 0x11D3, 0x8A, 0x4C, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2);
constexpr AafAuid kAafInterpLinear = MakeAafAuid(0x5B6C85A4, 0x0EDE, 0x11D3, 0x80, 0xA9, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F);
// A mob's UsageCode for the composition a workstation shows as the session.
constexpr AafAuid kAafUsageTopLevel = MakeAafAuid(0x0D010102, 0x0101, 0x0700, 0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01);
constexpr AafAuid kAafOperationalPatternEditProtocol = MakeAafAuid(0x0D011201, 0x0100, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x05);

constexpr AafAuid kAafTypeRational = MakeAafAuid(0x03010100, 0x0000, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x01, 0x04, 0x01, 0x01);
constexpr AafAuid kAafTypeInt32 = MakeAafAuid(0x01010700, 0x0000, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x01, 0x04, 0x01, 0x01);
constexpr AafAuid kAafTypeTaggedValueVector = MakeAafAuid(0x05060800, 0x0000, 0x0000, 0x06, 0x0E, 0x2B, 0x34, 0x01, 0x04, 0x01, 0x01);

// The two extension properties the writer adds (dynamic local ids).
constexpr AafAuid kAafPropComponentAttributeList = MakeAafAuid(0x60958184, 0x47B1, 0x11D4, 0xA0, 0x1C, 0x00, 0x04, 0xAC, 0x96, 0x9F, 0x50);
constexpr AafAuid kAafPropTimelineMobAttributeList = MakeAafAuid(0x107F8331, 0x1914, 0x4234, 0xB2, 0xC4, 0x5A, 0x3E, 0xB7, 0x55, 0xB7, 0xCA);

// The file kind of a 512-byte-sector AAF file, written into the compound
// file header; readers of AAF recognise files by it.
constexpr AafAuid kAafFileKind512 = MakeAafAuid(0x42464141, 0x000D, 0x4D4F, 0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0xFF);

//-----------------------------------------------------------------------------
// [SECTION] Local property ids
//-----------------------------------------------------------------------------

enum AafPid : uint16_t {
    kPidRootMetaDictionary = 0x0001,
    kPidRootHeader = 0x0002,
    kPidMetaDictionaryClassDefinitions = 0x0003,
    kPidMetaDictionaryTypeDefinitions = 0x0004,
    kPidMetaDefinitionIdentification = 0x0005,
    kPidMetaDefinitionName = 0x0006,
    kPidMetaDefinitionDescription = 0x0007,
    kPidClassDefinitionParentClass = 0x0008,
    kPidClassDefinitionProperties = 0x0009,
    kPidClassDefinitionIsConcrete = 0x000A,
    kPidPropertyDefinitionType = 0x000B,
    kPidPropertyDefinitionIsOptional = 0x000C,
    kPidPropertyDefinitionLocalIdentification = 0x000D,
    kPidPropertyDefinitionIsUniqueIdentifier = 0x000E,
    kPidComponentDataDefinition = 0x0201,
    kPidComponentLength = 0x0202,
    kPidEventPosition = 0x0601,
    kPidEventComment = 0x0602,
    kPidOperationGroupOperation = 0x0B01,
    kPidOperationGroupInputSegments = 0x0B02,
    kPidOperationGroupParameters = 0x0B03,
    kPidSequenceComponents = 0x1001,
    kPidSourceReferenceSourceID = 0x1101,
    kPidSourceReferenceSourceMobSlotID = 0x1102,
    kPidSourceClipStartTime = 0x1201,
    kPidTimecodeStart = 0x1501,
    kPidTimecodeFPS = 0x1502,
    kPidTimecodeDrop = 0x1503,
    kPidTransitionOperationGroup = 0x1801,
    kPidTransitionCutPoint = 0x1802,
    kPidContentStorageMobs = 0x1901,
    kPidContentStorageEssenceData = 0x1902,
    kPidControlPointValue = 0x1A02,
    kPidControlPointTime = 0x1A03,
    kPidDefinitionObjectIdentification = 0x1B01,
    kPidDefinitionObjectName = 0x1B02,
    kPidDefinitionObjectDescription = 0x1B03,
    kPidOperationDefinitionDataDefinition = 0x1E01,
    kPidOperationDefinitionIsTimeWarp = 0x1E02,
    kPidOperationDefinitionNumberInputs = 0x1E07,
    kPidOperationDefinitionBypass = 0x1E08,
    kPidOperationDefinitionParametersDefined = 0x1E09,
    kPidParameterDefinitionType = 0x1F01,
    kPidDictionaryOperationDefinitions = 0x2603,
    kPidDictionaryParameterDefinitions = 0x2604,
    kPidDictionaryDataDefinitions = 0x2605,
    kPidDictionaryInterpolationDefinitions = 0x2609,
    kPidEssenceDataMobID = 0x2701,
    kPidEssenceDataData = 0x2702,
    kPidEssenceDescriptorLocator = 0x2F01,
    kPidFileDescriptorSampleRate = 0x3001,
    kPidFileDescriptorLength = 0x3002,
    kPidWAVEDescriptorSummary = 0x3801,
    kPidHeaderByteOrder = 0x3B01,
    kPidHeaderLastModified = 0x3B02,
    kPidHeaderContent = 0x3B03,
    kPidHeaderDictionary = 0x3B04,
    kPidHeaderVersion = 0x3B05,
    kPidHeaderIdentificationList = 0x3B06,
    kPidHeaderObjectModelVersion = 0x3B07,
    kPidHeaderOperationalPattern = 0x3B09,
    kPidIdentificationCompanyName = 0x3C01,
    kPidIdentificationProductName = 0x3C02,
    kPidIdentificationProductVersion = 0x3C03,
    kPidIdentificationProductVersionString = 0x3C04,
    kPidIdentificationProductID = 0x3C05,
    kPidIdentificationDate = 0x3C06,
    kPidIdentificationToolkitVersion = 0x3C07,
    kPidIdentificationPlatform = 0x3C08,
    kPidIdentificationGenerationAUID = 0x3C09,
    kPidSoundDescriptorQuantizationBits = 0x3D01,
    kPidSoundDescriptorAudioSamplingRate = 0x3D03,
    kPidSoundDescriptorChannels = 0x3D07,
    kPidPCMDescriptorAverageBPS = 0x3D09,
    kPidPCMDescriptorBlockAlign = 0x3D0A,
    kPidNetworkLocatorURLString = 0x4001,
    kPidMobMobID = 0x4401,
    kPidMobName = 0x4402,
    kPidMobSlots = 0x4403,
    kPidMobLastModified = 0x4404,
    kPidMobCreationTime = 0x4405,
    kPidMobUsageCode = 0x4408,
    kPidSourceMobEssenceDescription = 0x4701,
    kPidMobSlotSlotID = 0x4801,
    kPidMobSlotSlotName = 0x4802,
    kPidMobSlotSegment = 0x4803,
    kPidEventMobSlotEditRate = 0x4901,
    kPidTimelineMobSlotEditRate = 0x4B01,
    kPidTimelineMobSlotOrigin = 0x4B02,
    kPidParameterDefinition = 0x4C01,
    kPidConstantValueValue = 0x4D01,
    kPidVaryingValueInterpolation = 0x4E01,
    kPidVaryingValuePointList = 0x4E02,
    kPidTaggedValueName = 0x5001,
    kPidTaggedValueValue = 0x5003,
};

// How a property is stored (the "stored form" of its entry).
enum AafStoredForm : uint16_t {
    kAafFormWeakRef = 0x02,
    kAafFormWeakVector = 0x12,
    kAafFormWeakSet = 0x1A,
    kAafFormStrongRef = 0x22,
    kAafFormStrongVector = 0x32,
    kAafFormStrongSet = 0x3A,
    kAafFormDataStream = 0x42,
    kAafFormData = 0x82,
};

// The baseline AAF dictionary a delivery file persists in its MetaDictionary:
// the classes with their property definitions and every type those
// properties name. Independent readers take the file's MetaDictionary as the
// truth, so a class written without its properties, or a property whose type
// is missing, makes them lose data. The tables are generated
// (tools/gen_aaf_baseline.py); AafSave.cpp writes them.
#pragma once

#include "interchange/AafTypes.h"

#include <cstdint>
#include <vector>

struct AafBaselineClassDef {
    AafAuid id;
    const char* name;
    AafAuid parent;  // InterchangeObject names itself
    bool concrete;
};

struct AafBaselinePropertyDef {
    AafAuid classId;
    AafAuid id;
    const char* name;
    uint16_t pid;  // 0: a dynamic id
    AafAuid type;
    bool optional;
    bool uniqueIdentifier;
};

enum class AafTypeKind {
    kInteger,
    kStrongReference,
    kWeakReference,
    kEnumeration,
    kFixedArray,
    kVariableArray,
    kSet,
    kString,
    kStream,
    kRecord,
    kRename,
    kExtendibleEnumeration,
    kIndirect,
    kOpaque,
    kCharacter,
};

struct AafBaselineTypeDef {
    AafTypeKind kind = AafTypeKind::kInteger;
    AafAuid id;
    AafAuid metaClass;  // the TypeDefinition subclass its definition is an object of
    const char* name = "";
    AafAuid elementType;  // arrays, sets, strings, enumerations, renames
    uint8_t size = 0;     // integers
    bool isSigned = false;
    uint32_t count = 0;   // fixed arrays
    AafAuid targetClass;  // references
    std::vector<AafAuid> targetPath;  // weak references: property ids from the root to the set
    std::vector<const char*> memberNames;  // records
    std::vector<AafAuid> memberTypes;
    std::vector<const char*> enumNames;  // enumerations and extendible enumerations
    std::vector<int64_t> enumValues;
    std::vector<AafAuid> extendibleValues;
};

const std::vector<AafBaselineClassDef>& AafBaselineClasses();
const std::vector<AafBaselinePropertyDef>& AafBaselineProperties();
const std::vector<AafBaselineTypeDef>& AafBaselineTypes();

// The part of the AAF object model this program knows: the classes it writes
// or reads (their names, parents and whether they can be made), the names of
// the properties it stores, and the weak-reference targets. These are data
// tables, kept in AafModel.cpp and nowhere else.
#pragma once

#include "interchange/AafTypes.h"

#include <string>
#include <vector>

struct AafClassInfo {
    AafAuid id;
    const char* name;
    AafAuid parent;  // InterchangeObject and the meta classes name themselves
    bool concrete;
};

// The built-in class of that id, or nullptr.
const AafClassInfo* AafFindBuiltinClass(const AafAuid& id);
// Every built-in class, base classes first.
const std::vector<AafClassInfo>& AafBuiltinClasses();

// The name of a baseline property by its local id ("Mobs" for 0x1901), or
// nullptr for ids the table does not know (dynamic ids among them).
const char* AafPropertyName(uint16_t pid);

// The storage name of a strong-reference property: "<name>-<pid in hex>",
// e.g. "Mobs-1901". Long names are shortened (start, '-', end of the name) so
// that the whole fits 31 UTF-16 characters, or 21 for vectors and sets, which
// leaves room for "{key}" and " index".
std::string AafStorageName(uint16_t pid, const std::string& propertyName, bool collection);

// Where a weak reference to a definition of this class points: the pids from
// the root to the set that holds it, and the key pid of that set. Empty path
// for classes that are never a weak reference's target.
struct AafWeakTarget {
    std::vector<uint16_t> path;
    uint16_t keyPid = 0;
};
AafWeakTarget AafWeakTargetOf(const AafAuid& definitionClass);
// The referenced set of type definitions (a ParameterDefinition's Type).
AafWeakTarget AafTypeDefinitionsTarget();

// Name and description of the built-in data definitions that
// LookupDataDef creates on first use (Sound, Timecode, LegacySound).
struct AafBuiltinDefinition {
    AafAuid id;
    const char* name;
    const char* description;
};
const AafBuiltinDefinition* AafFindBuiltinDataDef(const AafAuid& id);

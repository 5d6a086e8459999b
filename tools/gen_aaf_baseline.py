#!/usr/bin/env python3
"""Writes interchange/AafBaselineDictionary.cpp from the baseline AAF
dictionary identifiers (aaf-builtin-defs.json): the classes, property
definitions and type definitions a delivery's MetaDictionary persists.

    gen_aaf_baseline.py <aaf-builtin-defs.json> <out.cpp>
"""
import json
import sys


def auid(text):
    h = text.replace("-", "")
    d1, d2, d3 = h[0:8], h[8:12], h[12:16]
    b = [h[16 + 2 * i:18 + 2 * i] for i in range(8)]
    return "MakeAafAuid(0x%s, 0x%s, 0x%s, %s)" % (d1.upper(), d2.upper(), d3.upper(),
                                                 ", ".join("0x" + x.upper() for x in b))


def cstr(s):
    return '"' + s.replace('"', '\\"') + '"'


KINDS = {
    "Integer": "kInteger", "StrongObjectReference": "kStrongReference", "WeakObjectReference": "kWeakReference",
    "Enumeration": "kEnumeration", "FixedArray": "kFixedArray", "VariableArray": "kVariableArray", "Set": "kSet",
    "String": "kString", "Stream": "kStream", "Record": "kRecord", "Rename": "kRename",
    "ExtendibleEnumeration": "kExtendibleEnumeration", "Indirect": "kIndirect", "Opaque": "kOpaque",
    "Character": "kCharacter",
}

# Classes that only reference types point at, with the property definitions
# of their own (identifiers of the public AAF object model): a
# reader that takes the file's MetaDictionary over its built-in model needs
# every class the file lists with its full property set, even a class that
# no object of the file uses.
TARGET_ONLY = [
    ("CodecDefinition", "0d010101-0101-1f00-060e-2b3402060101", "DefinitionObject", True),
    ("PluginDefinition", "0d010101-0101-1e00-060e-2b3402060101", "DefinitionObject", True),
    ("KLVDataDefinition", "0d010101-0101-4d00-060e-2b3402060101", "DefinitionObject", True),
    ("TaggedValueDefinition", "0d010101-0101-4c00-060e-2b3402060101", "DefinitionObject", True),
    ("KLVData", "0d010101-0101-4000-060e-2b3402060101", "InterchangeObject", True),
    ("SubDescriptor", "0d010101-0101-5900-060e-2b3402060101", "InterchangeObject", False),
    ("DescriptiveFramework", "0d010401-0000-0000-060e-2b3402060101", "InterchangeObject", False),
]

# (class, property, pid, AUID, type AUID, optional)
TARGET_ONLY_PROPERTIES = [
    ("CodecDefinition", "FileDescriptorClass", 0x2301, "06010104-0107-0000-060e-2b3401010102",
     "05010100-0000-0000-060e-2b3401040101", False),
    ("CodecDefinition", "DataDefinitions", 0x2302, "06010104-0301-0000-060e-2b3401010102",
     "05040300-0000-0000-060e-2b3401040101", False),
    ("PluginDefinition", "PluginCategory", 0x2203, "05200901-0000-0000-060e-2b3401010102",
     "02020103-0000-0000-060e-2b3401040101", False),
    ("PluginDefinition", "VersionNumber", 0x2204, "03030301-0300-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", False),
    ("PluginDefinition", "VersionString", 0x2205, "03030301-0201-0000-060e-2b3401010102",
     "01100200-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Manufacturer", 0x2206, "010a0101-0101-0000-060e-2b3401010102",
     "01100200-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "ManufacturerInfo", 0x2207, "06010104-020b-0000-060e-2b3401010102",
     "05020400-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "ManufacturerID", 0x2208, "010a0101-0300-0000-060e-2b3401010102",
     "01030100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Platform", 0x2209, "05200902-0000-0000-060e-2b3401010102",
     "01030100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MinPlatformVersion", 0x220a, "05200903-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MaxPlatformVersion", 0x220b, "05200904-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Engine", 0x220c, "05200905-0000-0000-060e-2b3401010102",
     "01030100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MinEngineVersion", 0x220d, "05200906-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MaxEngineVersion", 0x220e, "05200907-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "PluginAPI", 0x220f, "05200908-0000-0000-060e-2b3401010102",
     "01030100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MinPluginAPI", 0x2210, "05200909-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "MaxPluginAPI", 0x2211, "0520090a-0000-0000-060e-2b3401010102",
     "03010300-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "SoftwareOnly", 0x2212, "0520090b-0000-0000-060e-2b3401010102",
     "01040100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Accelerator", 0x2213, "0520090c-0000-0000-060e-2b3401010102",
     "01040100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Locators", 0x2214, "0520090d-0000-0000-060e-2b3401010102",
     "05060400-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "Authentication", 0x2215, "0520090e-0000-0000-060e-2b3401010102",
     "01040100-0000-0000-060e-2b3401040101", True),
    ("PluginDefinition", "DefinitionObject", 0x2216, "0520090f-0000-0000-060e-2b3401010102",
     "01030100-0000-0000-060e-2b3401040101", True),
    ("KLVDataDefinition", "KLVDataType", 0x4d12, "06010104-0109-0000-060e-2b3401010107",
     "05010900-0000-0000-060e-2b3401040101", True),
    ("KLVData", "Value", 0x5101, "03010210-0200-0000-060e-2b3401010102",
     "04100400-0000-0000-060e-2b3401040101", False),
]

# The types only those properties name, in the form of the data file.
TARGET_ONLY_TYPES = [
    {"name": "kAAFTypeID_DataDefinitionWeakReferenceVector", "kind": "VariableArray",
     "auid": "05040300-0000-0000-060e-2b3401040101", "meta_class": "0d010101-0209-0000-060e-2b3402060101",
     "element_type": "05010300-0000-0000-060e-2b3401040101"},
    {"name": "PluginCategoryType", "kind": "ExtendibleEnumeration",
     "auid": "02020103-0000-0000-060e-2b3401040101", "meta_class": "0d010101-0220-0000-060e-2b3402060101",
     "values": {"0d010102-0101-0200-060e-2b3404010101": "PluginCategory_Effect",
                "0d010102-0101-0300-060e-2b3404010101": "PluginCategory_Codec",
                "0d010102-0101-0400-060e-2b3404010101": "PluginCategory_Interpolation"}},
    {"name": "kAAFTypeID_NetworkLocatorStrongReference", "kind": "StrongObjectReference",
     "auid": "05020400-0000-0000-060e-2b3401040101", "meta_class": "0d010101-0205-0000-060e-2b3402060101",
     "target_class": "0d010101-0101-3200-060e-2b3402060101"},
    {"name": "aafOpaque", "kind": "Opaque",
     "auid": "04100400-0000-0000-060e-2b3401040101", "meta_class": "0d010101-0222-0000-060e-2b3402060101"},
]


def main(src, out):
    d = json.load(open(src))
    byname = {c["name"]: c["auid"] for c in d["classes"]}
    lines = ["// Generated by tools/gen_aaf_baseline.py from the public baseline AAF",
             "// dictionary identifiers. Do not edit by hand.",
             '#include "interchange/AafBaselineDictionary.h"', "", "namespace {", ""]
    lines.append("const std::vector<AafBaselineClassDef> kClasses = {")
    for c in d["classes"]:
        parent = byname[c["parent"]] if c["parent"] else c["auid"]
        lines.append("    {%s, %s, %s, %s}," % (auid(c["auid"]), cstr(c["name"]), auid(parent),
                                             "true" if c["concrete"] else "false"))
    for name, a, parent, concrete in TARGET_ONLY:
        lines.append("    {%s, %s, %s, %s}," % (auid(a), cstr(name), auid(byname[parent]),
                                             "true" if concrete else "false"))
    lines.append("};")
    lines.append("")
    lines.append("const std::vector<AafBaselinePropertyDef> kProperties = {")
    for p in d["properties"]:
        pid = "0" if p["pid"] == "dynamic" else p["pid"]
        lines.append("    {%s, %s, %s, %s, %s, %s, %s}," % (
            auid(byname[p["class"]]), auid(p["auid"]), cstr(p["property"]), pid, auid(p["type_auid"]),
            "true" if p["optional"] else "false", "true" if p["unique_id"] else "false"))
    for cls, name, pid, a, type_auid, optional in TARGET_ONLY_PROPERTIES:
        ids = {n: i for n, i, _, _ in TARGET_ONLY}
        lines.append("    {%s, %s, %s, 0x%04x, %s, %s, false}," % (
            auid(ids[cls]), auid(a), cstr(name), pid, auid(type_auid), "true" if optional else "false"))
    lines.append("};")
    lines.append("")
    lines.append("std::vector<AafBaselineTypeDef> MakeTypes() {")
    lines.append("    std::vector<AafBaselineTypeDef> types;")
    known = {t["auid"].lower() for t in d["types"]}
    for t in d["types"] + [t for t in TARGET_ONLY_TYPES if t["auid"] not in known]:
        lines.append("    {")
        lines.append("        AafBaselineTypeDef& t = types.emplace_back();")
        lines.append("        t.kind = AafTypeKind::%s;" % KINDS[t["kind"]])
        lines.append("        t.id = %s;" % auid(t["auid"]))
        lines.append("        t.metaClass = %s;" % auid(t["meta_class"]))
        lines.append("        t.name = %s;" % cstr(t["name"]))
        if "element_type" in t:
            lines.append("        t.elementType = %s;" % auid(t["element_type"]))
        if "size" in t:
            lines.append("        t.size = %d;" % t["size"])
            lines.append("        t.isSigned = %s;" % ("true" if t["signed"] else "false"))
        if "count" in t:
            lines.append("        t.count = %d;" % t["count"])
        if "target_class" in t:
            lines.append("        t.targetClass = %s;" % auid(t["target_class"]))
        for a in t.get("target_path", []):
            lines.append("        t.targetPath.push_back(%s);" % auid(a))
        for name, mt in t.get("members", []):
            lines.append("        t.memberNames.push_back(%s);" % cstr(name))
            lines.append("        t.memberTypes.push_back(%s);" % auid(mt))
        if "values" in t:
            if t["kind"] == "Enumeration":
                for v, name in sorted(t["values"].items(), key=lambda kv: int(kv[0])):
                    lines.append("        t.enumNames.push_back(%s);" % cstr(name))
                    lines.append("        t.enumValues.push_back(%d);" % int(v))
            else:
                for v, name in t["values"].items():
                    lines.append("        t.enumNames.push_back(%s);" % cstr(name))
                    lines.append("        t.extendibleValues.push_back(%s);" % auid(v))
        lines.append("    }")
    lines.append("    return types;")
    lines.append("}")
    lines.append("")
    lines.append("} // namespace")
    lines.append("")
    lines.append("const std::vector<AafBaselineClassDef>& AafBaselineClasses() { return kClasses; }")
    lines.append("const std::vector<AafBaselinePropertyDef>& AafBaselineProperties() { return kProperties; }")
    lines.append("const std::vector<AafBaselineTypeDef>& AafBaselineTypes() {")
    lines.append("    static const std::vector<AafBaselineTypeDef> types = MakeTypes();")
    lines.append("    return types;")
    lines.append("}")
    open(out, "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Structural check of an AAF file, independent of the program's own reader.

    aaf_check.py <file.aaf>

Uses olefile for the compound file and decodes the AAF stored-object layer
itself. Checks: the AAF signature in the header CLSID, the sector size, the
root's CLSID (the Root class) and its two strong references; for every
object storage its CLSID and its "properties" stream (byte order, entry
table, value lengths); strong references name storages that exist; every
vector and set has its index stream, with counts that fit, and elements
that exist, set keys equal to the elements' key properties; every weak
reference's tag lies in the referenced-properties table and its key is
found in the set that path names (type definitions included), and so are
the keys of weak-reference vectors and sets; no storage is left
unreferenced. The MetaDictionary must describe the file, as independent
readers trust it: every property of every object under the Header is
defined for its class or an ancestor, every type a property definition
names is among the type definitions, and so is every type those name
(element, member and renamed types). Every CompositionMob carries the
TopLevel UsageCode, and a timecode slot's edit rate is its timecode's
frame rate (30000/1001 for 30 fps material at 29.97). The ContentStorage
holds both its sets, Mobs and EssenceData (empty where the essence lies in
files outside), as stricter readers require.

Prints "ok", the counts, and one "class <CLSID> <count>" line per class, or
"error: ..." lines and exits 1.
"""
import struct
import sys

import olefile

SIGNATURE = bytes.fromhex("414146420D004F4D060E2B34010101FF")
ROOT_CLSID = "B3B398A5-1C90-11D4-8053-080036210804"
CLASS_DEFINITIONS_PATH = (0x0001, 0x0003)
COMPOSITION_MOB = "0D010101-0101-3500-060E-2B3402060101"
TIMELINE_SLOT = "0D010101-0101-3B00-060E-2B3402060101"
TIMECODE = "0D010101-0101-1400-060E-2B3402060101"
CONTENT_STORAGE = "0D010101-0101-1800-060E-2B3402060101"
USAGE_TOP_LEVEL = bytes.fromhex("0201010d01010007060e2b3404010101")

errors = []


def fail(text):
    errors.append(text)


def utf16_name(value):
    text = value.decode("utf-16-le", "replace")
    return text.split("\0", 1)[0]


class Obj:
    def __init__(self, path, clsid):
        self.path, self.clsid = path, clsid
        self.props = {}  # pid -> (form, value bytes)
        self.children = {}  # pid -> list of Obj (strong forms)
        self.set_keys = {}  # pid -> list of key bytes (strong sets)
        self.weak_lists = {}  # pid -> (tag, list of key bytes) (weak vectors and sets)


def read_index(ole, path, key, name):
    index_path = path + [name + " index"]
    if not ole.exists(index_path):
        fail("%s: index stream %r missing" % (key, name + " index"))
        return None
    return ole.openstream(index_path).read()


def load(ole, path, seen):
    key = "/".join(path)
    if key in seen:
        fail("storage %s referenced twice" % key)
        return None
    seen.add(key)
    if not ole.exists("/".join(path + ["properties"])):
        fail("storage %s has no properties stream" % (key or "<root>"))
        return None
    clsid = ole.getclsid(path) if path else ole.root.clsid
    if not clsid:
        fail("storage %s has no CLSID" % key)
    obj = Obj(key, clsid)
    data = ole.openstream(path + ["properties"]).read()
    if len(data) < 4 or data[0] != 0x4C or data[1] != 0x20:
        fail("%s: properties header %r" % (key, data[:2]))
        return obj
    count = struct.unpack_from("<H", data, 2)[0]
    at = 4 + 6 * count
    total = sum(struct.unpack_from("<H", data, 4 + 6 * i + 4)[0] for i in range(count))
    if at + total != len(data):
        fail("%s: entry lengths %d do not match the stream (%d)" % (key, at + total, len(data)))
        return obj
    for i in range(count):
        pid, form, length = struct.unpack_from("<HHH", data, 4 + 6 * i)
        value = data[at:at + length]
        at += length
        obj.props[pid] = (form, value)
        if form == 0x22:
            child = load(ole, path + [utf16_name(value)], seen)
            obj.children[pid] = [child] if child else []
        elif form in (0x12, 0x1A):
            name = utf16_name(value)
            index = read_index(ole, path, key, name)
            if index is None:
                continue
            n, tag, _key_pid, size = struct.unpack_from("<IHHB", index, 0)
            if 9 + n * size != len(index):
                fail("%s: weak index %r holds %d bytes for %d keys" % (key, name, len(index), n))
                continue
            obj.weak_lists[pid] = (tag, [index[9 + e * size:9 + (e + 1) * size] for e in range(n)])
        elif form in (0x32, 0x3A):
            name = utf16_name(value)
            index = read_index(ole, path, key, name)
            if index is None:
                continue
            n = struct.unpack_from("<I", index, 0)[0]
            head, size = (15, 8 + index[14]) if form == 0x3A else (12, 4)
            if head + n * size != len(index):
                fail("%s: index %r holds %d bytes for %d elements" % (key, name, len(index), n))
                continue
            elements, keys = [], []
            for e in range(n):
                local = struct.unpack_from("<I", index, head + e * size)[0]
                child = load(ole, path + ["%s{%x}" % (name, local)], seen)
                elements.append(child)
                if form == 0x3A:
                    keys.append(index[head + e * size + 8:head + (e + 1) * size])
            obj.children[pid] = [c for c in elements if c]
            if form == 0x3A:
                key_pid = struct.unpack_from("<H", index, 12)[0]
                obj.set_keys[pid] = keys
                for child, k in zip(elements, keys):
                    if child and child.props.get(key_pid, (0, b""))[1] != k:
                        fail("%s: set %r key differs from the element's property %04x" % (key, name, key_pid))
    return obj


def resolve_set(root, path):
    obj = root
    for n, pid in enumerate(path):
        if obj is None or pid not in obj.props:
            return None
        if n + 1 == len(path):
            return obj.set_keys.get(pid)
        kids = obj.children.get(pid) or [None]
        obj = kids[0]
    return None


def walk(obj):
    yield obj
    for kids in obj.children.values():
        for k in kids:
            yield from walk(k)


def guid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw, 0)
    return "%08X-%04X-%04X-%s-%s" % (d1, d2, d3, raw[8:10].hex().upper(), raw[10:16].hex().upper())


def check_meta_dictionary(root):
    meta = (root.children.get(1) or [None])[0]
    header = (root.children.get(2) or [None])[0]
    if meta is None or header is None:
        return
    if 3 not in meta.children or 4 not in meta.children:
        fail("the MetaDictionary lacks its class or type definitions")
        return
    classes = {}  # class id text -> (parent id text, set of pids)
    named_types = set()
    for cdef in meta.children[3]:
        cid = guid_text(cdef.props.get(0x0005, (0, bytes(16)))[1])
        parent = cdef.props.get(0x0008, (0, b""))[1]
        pids = set()
        # Readers that take the file's definitions over their own model
        # look every class's Properties up, even an empty one.
        if cdef.props.get(0x0009, (0, b""))[0] != 0x3A:
            fail("class %s: no Properties set" % cid)
        for pdef in cdef.children.get(0x0009, []):
            pids.add(struct.unpack("<H", pdef.props.get(0x000D, (0, b"\0\0"))[1][:2])[0])
            # The type is a plain AUID: readers resolve it while they are
            # still reading the MetaDictionary, before any weak reference.
            ref = pdef.props.get(0x000B, (0, b""))
            if ref[0] != 0x82 or len(ref[1]) != 16:
                fail("class %s: a property definition without a type AUID" % cid)
            else:
                named_types.add(ref[1])
        classes[cid] = (guid_text(parent[5:21]) if len(parent) >= 21 else cid, pids)
    types = {}
    for tdef in meta.children[4]:
        types[tdef.props.get(0x0005, (0, b""))[1]] = tdef
    # Types named by types: element (0x14, 0x17, 0x19, 0x1A, 0x1B), renamed (0x1E)
    # and member types (0x1C, a weak vector).
    pending = list(named_types)
    seen_types = set()
    while pending:
        t = pending.pop()
        if t in seen_types:
            continue
        seen_types.add(t)
        tdef = types.get(t)
        if tdef is None:
            fail("type %s is named but not defined in the MetaDictionary" % guid_text(t))
            continue
        for pid in (0x14, 0x17, 0x19, 0x1A, 0x1B, 0x1E):
            form, value = tdef.props.get(pid, (0, b""))
            if form == 0x02:
                pending.append(value[5:21])
        pending.extend(tdef.weak_lists.get(0x1C, (0, []))[1])
    for obj in walk(header):
        cls = obj.clsid.upper()
        if cls not in classes:
            fail("%s: class %s is not in the MetaDictionary" % (obj.path or "<header>", cls))
            continue
        defined = set()
        hops = 0
        while cls in classes and hops < 64:
            parent, pids = classes[cls]
            defined |= pids
            if parent == cls:
                break
            cls, hops = parent, hops + 1
        for pid in obj.props:
            if pid not in defined:
                fail("%s: property %04x is not defined for class %s or its ancestors" % (obj.path, pid, obj.clsid))


def check_compositions(root):
    header = (root.children.get(2) or [None])[0]
    if header is None:
        return
    for obj in walk(header):
        if obj.clsid.upper() != COMPOSITION_MOB:
            continue
        if obj.props.get(0x4408, (0, b""))[1] != USAGE_TOP_LEVEL:
            fail("%s: the composition's UsageCode is not TopLevel" % obj.path)
        for slot in obj.children.get(0x4403, []):
            segment = (slot.children.get(0x4803) or [None])[0]
            if slot.clsid.upper() != TIMELINE_SLOT or segment is None or segment.clsid.upper() != TIMECODE:
                continue
            num, den = struct.unpack("<ii", slot.props.get(0x4B01, (0, bytes(8)))[1][:8])
            fps = struct.unpack("<H", segment.props.get(0x1502, (0, b"\0\0"))[1][:2])[0]
            if den <= 0 or int(num / den + 0.5) != fps:
                fail("%s: timecode slot edit rate %d/%d is not its %d fps" % (slot.path, num, den, fps))


def check_content_storage(root):
    header = (root.children.get(2) or [None])[0]
    content = (header.children.get(0x3B03) or [None])[0] if header else None
    if content is None or content.clsid.upper() != CONTENT_STORAGE:
        fail("the Header holds no ContentStorage")
        return
    for pid, name in ((0x1901, "Mobs"), (0x1902, "EssenceData")):
        if content.props.get(pid, (0, b""))[0] != 0x3A:
            fail("the ContentStorage has no %s set" % name)


def main(path):
    with open(path, "rb") as f:
        head = f.read(512)
    if head[8:24] != SIGNATURE:
        fail("header CLSID is not the AAF signature: %s" % head[8:24].hex())
    ole = olefile.OleFileIO(path)
    if ole.sectorsize not in (512, 4096):
        fail("sector size %d" % ole.sectorsize)
    if ole.root.clsid != ROOT_CLSID:
        fail("root CLSID %s" % ole.root.clsid)
    seen = set()
    root = load(ole, [], seen)
    if root is None:
        report()
    for pid, name in ((1, "MetaDictionary-1"), (2, "Header-2")):
        form, value = root.props.get(pid, (0, b""))
        if form != 0x22 or utf16_name(value) != name:
            fail("root property %d is not a strong reference to %s" % (pid, name))
    # Referenced-properties table.
    paths = []
    if not ole.exists("referenced properties"):
        fail("no referenced properties stream")
    else:
        table = ole.openstream("referenced properties").read()
        count, pids = struct.unpack_from("<HI", table, 1)
        if table[0] != 0x4C or 7 + 2 * pids != len(table):
            fail("referenced properties table malformed")
        words = struct.unpack_from("<%dH" % pids, table, 7)
        cur = []
        for w in words:
            if w == 0:
                paths.append(tuple(cur))
                cur = []
            else:
                cur.append(w)
        if len(paths) != count:
            fail("referenced properties: %d paths, header says %d" % (len(paths), count))
    objects = list(walk(root))
    weak = 0
    for obj in objects:
        for pid, (form, value) in obj.props.items():
            if form == 0x02:
                weak += 1
                tag, key_pid, size = struct.unpack_from("<HHB", value, 0)
                key = value[5:5 + size]
                if tag >= len(paths):
                    fail("%s: weak reference tag %d outside the table" % (obj.path, tag))
                    continue
                keys = resolve_set(root, paths[tag])
                if keys is None or key not in keys:
                    fail("%s: weak reference %04x does not resolve along %s" % (obj.path, pid, paths[tag]))
            elif form in (0x12, 0x1A):
                weak += 1
                tag, keys_here = obj.weak_lists.get(pid, (0xFFFF, []))
                keys = resolve_set(root, paths[tag]) if tag < len(paths) else None
                if keys is None or any(k not in keys for k in keys_here):
                    fail("%s: weak list %04x does not resolve" % (obj.path, pid))
    check_meta_dictionary(root)
    check_compositions(root)
    check_content_storage(root)
    # Every storage in the file must belong to an object.
    for entry in ole.listdir(streams=False, storages=True):
        if "/".join(entry) not in seen:
            fail("storage %s is not referenced" % "/".join(entry))
    report(objects, weak, len(paths))


def report(objects=(), weak=0, paths=0):
    if errors:
        for e in errors:
            print("error:", e)
        sys.exit(1)
    print("ok")
    print("objects", len(objects))
    print("weak", weak)
    print("paths", paths)
    counts = {}
    for o in objects:
        counts[o.clsid] = counts.get(o.clsid, 0) + 1
    for clsid in sorted(counts):
        print("class", clsid, counts[clsid])
    sys.exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])

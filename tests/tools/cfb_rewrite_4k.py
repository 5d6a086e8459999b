#!/usr/bin/env python3
"""Rewrites a compound file with 4096-byte sectors (compound file version 4).

    cfb_rewrite_4k.py <in> <out>

Reads every storage (with its CLSID) and stream of <in> with olefile and
writes them again, laid out by this script's own small writer: header
sector, big streams, the mini stream, the mini FAT, the directory and the
FAT, in that order. The header CLSID is carried over. The tests use it to
give the AAF reader a 4096-byte-sector file of known content (libgsf's own
4096-byte writer is unreliable).
"""
import struct
import sys

import olefile

SECTOR = 4096
MINI = 64
CUTOFF = 4096
FREESECT, ENDOFCHAIN, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


class Entry:
    def __init__(self, name, kind, clsid=b"\0" * 16, data=b""):
        self.name, self.kind, self.clsid, self.data = name, kind, clsid, data
        self.children = []
        self.left = self.right = self.child = NOSTREAM
        self.start, self.size = ENDOFCHAIN, 0
        self.index = 0


def sort_key(name):
    return (len(name), name.upper())


def read_tree(ole):
    root = Entry("Root Entry", 5, clsid_bytes(ole.root))
    nodes = {(): root}
    for path in sorted(ole.listdir(streams=True, storages=True), key=len):
        parent = nodes[tuple(path[:-1])]
        entry_type = ole.get_type(path)
        if entry_type == olefile.STGTY_STORAGE:
            e = Entry(path[-1], 1, clsid_bytes(ole.direntries[ole._find(path)]))
        else:
            e = Entry(path[-1], 2, data=ole.openstream(path).read())
        parent.children.append(e)
        nodes[tuple(path)] = e
    return root


def clsid_bytes(dirent):
    # olefile gives a CLSID as text ("%08X-%04X-%04X-%02X%02X-%02X..."), or "" when zero.
    text = dirent.clsid
    if not text:
        return b"\0" * 16
    h = text.replace("-", "")
    d1, d2, d3 = int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16)
    return struct.pack("<IHH", d1, d2, d3) + bytes.fromhex(h[16:32])


def flatten(root):
    entries = [root]

    def walk(e):
        for c in e.children:
            c.index = len(entries)
            entries.append(c)
        for c in e.children:
            walk(c)

    walk(root)
    # Children of each storage form a balanced binary search tree.
    def build(items):
        if not items:
            return NOSTREAM
        mid = len(items) // 2
        node = items[mid]
        node.left = build(items[:mid])
        node.right = build(items[mid + 1:])
        return node.index

    for e in entries:
        if e.kind in (1, 5):
            e.child = build(sorted(e.children, key=lambda c: sort_key(c.name)))
    return entries


def main(src, dst):
    ole = olefile.OleFileIO(src)
    with open(src, "rb") as f:
        header_clsid = f.read(24)[8:24]
    root = read_tree(ole)
    entries = flatten(root)

    fat = []  # sector -> next
    body = []  # sector payloads in order

    def alloc(data):
        count = max(1, (len(data) + SECTOR - 1) // SECTOR)
        first = len(fat)
        for i in range(count):
            fat.append(first + i + 1 if i + 1 < count else ENDOFCHAIN)
            body.append(data[i * SECTOR:(i + 1) * SECTOR].ljust(SECTOR, b"\0"))
        return first

    mini_stream = bytearray()
    mini_fat = []
    for e in entries:
        if e.kind != 2:
            continue
        e.size = len(e.data)
        if e.size == 0:
            e.start = ENDOFCHAIN
        elif e.size >= CUTOFF:
            e.start = alloc(e.data)
        else:
            count = (e.size + MINI - 1) // MINI
            e.start = len(mini_fat)
            for i in range(count):
                mini_fat.append(e.start + i + 1 if i + 1 < count else ENDOFCHAIN)
            mini_stream += e.data.ljust(count * MINI, b"\0")
    if mini_stream:
        root.start, root.size = alloc(bytes(mini_stream)), len(mini_stream)
    first_mini_fat, mini_fat_sectors = ENDOFCHAIN, 0
    if mini_fat:
        raw = b"".join(struct.pack("<I", v) for v in mini_fat)
        raw += struct.pack("<I", FREESECT) * ((-len(mini_fat)) % (SECTOR // 4))
        first_mini_fat = alloc(raw)
        mini_fat_sectors = len(raw) // SECTOR

    dir_raw = bytearray()
    for e in entries:
        name = e.name.encode("utf-16-le") + b"\0\0"
        dir_raw += struct.pack("<64sHBBIII16sIQQIQ", name.ljust(64, b"\0"), len(name), e.kind, 1,
                               e.left, e.right, e.child, e.clsid, 0, 0, 0,
                               e.start if e.kind != 1 else 0, e.size)
    while len(dir_raw) % SECTOR:
        dir_raw += struct.pack("<64sHBBIII16sIQQIQ", b"", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM, b"\0" * 16, 0, 0, 0, 0, 0)
    first_dir = alloc(bytes(dir_raw))
    dir_sectors = len(dir_raw) // SECTOR

    per = SECTOR // 4
    fat_sectors = 1
    while (len(fat) + fat_sectors + per - 1) // per > fat_sectors:
        fat_sectors += 1
    assert fat_sectors <= 109
    fat_first = len(fat)
    fat += [FATSECT] * fat_sectors
    fat += [FREESECT] * (fat_sectors * per - len(fat))
    fat_raw = b"".join(struct.pack("<I", v) for v in fat)

    difat = [fat_first + i for i in range(fat_sectors)] + [FREESECT] * (109 - fat_sectors)
    header = struct.pack("<8s16sHHHHH6sIIIIIIIII", bytes.fromhex("D0CF11E0A1B11AE1"), header_clsid,
                         0x3E, 4, 0xFFFE, 12, 6, b"\0" * 6, dir_sectors, fat_sectors, first_dir, 0, CUTOFF,
                         first_mini_fat, mini_fat_sectors, ENDOFCHAIN, 0)
    header += struct.pack("<109I", *difat)
    with open(dst, "wb") as out:
        out.write(header.ljust(SECTOR, b"\0"))
        for payload in body:
            out.write(payload)
        out.write(fat_raw)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])

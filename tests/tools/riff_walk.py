#!/usr/bin/env python3
"""Walks a RIFF/WAVE file chunk by chunk and prints what the export tests
check, one "key value" line each:

  file_length N / riff_size N
  chunk ID OFFSET SIZE        (in file order; OFFSET of the 8-byte header)
  format_tag N / channels N / sample_rate N / bits N
  mask 0xN                    (WAVE_FORMAT_EXTENSIBLE only)
  bext_version N / time_reference N / originator TEXT / originator_reference TEXT
  coding_history TEXT         (CR and LF written as \\r and \\n)
  coding_history_tail_nul 0|1 (everything after the text is NUL)
  ixml_size N / ixml_text_length N   (the text ends at the first NUL)
  data_size N

Usage: riff_walk.py FILE [--ixml OUT] (OUT receives the iXML text).
Independent of the program's own chunk code. Exits 1 on a file that is not
RIFF/WAVE or whose chunks run past its end.
"""
import os
import struct
import sys


def text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def main():
    if len(sys.argv) < 2:
        print("usage: riff_walk.py FILE [--ixml OUT]", file=sys.stderr)
        return 2
    path = sys.argv[1]
    ixml_out = sys.argv[3] if len(sys.argv) >= 4 and sys.argv[2] == "--ixml" else None
    length = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            print("error not RIFF/WAVE")
            return 1
        print("file_length", length)
        print("riff_size", struct.unpack("<I", head[4:8])[0])
        at = 12
        while at < length:
            f.seek(at)
            header = f.read(8)
            if len(header) < 8:
                print("error chunk header cut at", at)
                return 1
            cid = header[:4].decode("latin-1")
            size = struct.unpack("<I", header[4:8])[0]
            if at + 8 + size > length:
                print("error chunk", repr(cid), "at", at, "runs past the end")
                return 1
            print("chunk", cid.replace(" ", "_"), at, size)
            # Large chunks (audio) are never read whole.
            body = f.read(size) if cid != "data" else b""
            if cid == "fmt ":
                tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
                print("format_tag", tag)
                print("channels", channels)
                print("sample_rate", rate)
                print("bits", bits)
                if tag == 0xFFFE and size >= 40:
                    print("mask", hex(struct.unpack("<I", body[20:24])[0]))
            elif cid == "bext":
                print("originator", text(body[256:288]))
                print("originator_reference", text(body[288:320]))
                low, high = struct.unpack("<II", body[338:346])
                print("time_reference", low | (high << 32))
                print("bext_version", struct.unpack("<H", body[346:348])[0])
                history = body[602:]
                line = history.split(b"\0", 1)[0]
                print("coding_history", line.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n"))
                print("coding_history_tail_nul", int(all(b == 0 for b in history[len(line):])))
            elif cid == "iXML":
                print("ixml_size", size)
                ixml = body.split(b"\0", 1)[0]
                print("ixml_text_length", len(ixml))
                if ixml_out:
                    with open(ixml_out, "wb") as out:
                        out.write(ixml)
            elif cid == "data":
                print("data_size", size)
            at += 8 + size + (size & 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

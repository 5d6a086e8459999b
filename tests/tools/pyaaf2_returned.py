#!/usr/bin/env python3
"""Writes a returned session as AAF with pyaaf2, an independent AAF library,
the way a workstation hands an edit back: one top-level composition at 48 kHz
with a 25 fps timecode slot, one sound slot per track holding fillers, source
clips and cross-fade transitions, each clip through a master mob named as the
clip to a source mob whose descriptor locates the media file.

usage: pyaaf2_returned.py AAF2_DIR OUT.aaf CLIPS.tsv START_FRAME [RATE]

AAF2_DIR is the folder that holds the aaf2 package. CLIPS.tsv holds one clip a
line: track, position (samples from the composition's start), length, source
offset, clip name, media path, media frames. Clips of a track come in order;
a clip that starts before the previous one ends overlaps it by a transition.
RATE is the timecode slot's edit rate as NUM/DEN (25/1 when left out);
START_FRAME counts at it, and the timecode's frames per second are its
nominal whole rate (30 at 30000/1001).
"""
import sys
import urllib.parse


def main(argv):
    if len(argv) not in (5, 6):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sys.path.insert(0, argv[1])
    import aaf2
    from fractions import Fraction

    rate = Fraction(argv[5]) if len(argv) == 6 else Fraction(25)
    nominal = round(rate)

    out_path, clips_path, start_frame = argv[2], argv[3], int(argv[4])
    tracks, order = {}, []
    with open(clips_path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 7:
                continue
            track, position, length, offset, name, media, frames = fields
            if track not in tracks:
                tracks[track] = []
                order.append(track)
            tracks[track].append((int(position), int(length), int(offset), name, media, int(frames)))

    with aaf2.open(out_path, "w") as f:
        dissolve = f.create.OperationDef("0c3bea41-fc05-11d2-8a29-0050040ef7d2", "MonoAudioDissolve", "")
        dissolve.media_kind = "sound"
        dissolve["NumberInputs"].value = 2
        dissolve["IsTimeWarp"].value = False
        f.dictionary.register_def(dissolve)
        comp = f.create.CompositionMob("Reel")
        comp.usage = "Usage_TopLevel"
        f.content.mobs.append(comp)
        sources = {}

        def master_for(name, media, frames):
            key = (name, media)
            if key in sources:
                return sources[key]
            src = f.create.SourceMob(media.rsplit("/", 1)[-1])
            desc = f.create.PCMDescriptor()
            desc["SampleRate"].value = 48000
            desc["AudioSamplingRate"].value = 48000
            desc["Length"].value = frames
            desc["Channels"].value = 1
            desc["QuantizationBits"].value = 24
            desc["BlockAlign"].value = 3
            desc["AverageBPS"].value = 144000
            loc = f.create.NetworkLocator()
            loc["URLString"].value = "file://" + urllib.parse.quote(media)
            desc["Locator"].append(loc)
            src.descriptor = desc
            src_slot = src.create_empty_slot(edit_rate=48000, media_kind="sound", slot_id=1)
            src_slot.segment.length = frames
            f.content.mobs.append(src)
            master = f.create.MasterMob(name)
            f.content.mobs.append(master)
            slot = master.create_timeline_slot(edit_rate=48000, slot_id=1)
            slot.segment = src.create_source_clip(slot_id=1, start=0, length=frames, media_kind="sound")
            sources[key] = master
            return master

        for number, name in enumerate(order, 1):
            slot = comp.create_sound_slot(edit_rate=48000)
            slot.name = name
            sequence = slot.segment
            at = 0
            for position, length, offset, clip_name, media, frames in tracks[name]:
                if position > at:
                    sequence.components.append(f.create.Filler("sound", position - at))
                elif position < at and len(sequence.components) > 0:
                    fade = f.create.Transition("sound", at - position)
                    fade["OperationGroup"].value = f.create.OperationGroup(dissolve, at - position)
                    fade.cutpoint = (at - position) // 2
                    sequence.components.append(fade)
                master = master_for(clip_name, media, frames)
                clip = master.create_source_clip(slot_id=1, start=offset, length=length, media_kind="sound")
                sequence.components.append(clip)
                at = position + length
        tc_slot = comp.create_timeline_slot(rate)
        timecode = f.create.Timecode(nominal, False, nominal * 3600)
        timecode.start = start_frame
        tc_slot.segment = timecode
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

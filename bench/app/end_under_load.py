#!/usr/bin/env python3
"""The program's end beside a CPU hog, with an export running.

Each round starts quillfen on a private X server (null audio) with a copy of
the demo project, drops a sound on it (unsaved work), builds, and starts an
export (AAF, mixdown, stems); once the program says "export started", SIGTERM
is sent and the script times, from the signal: the program's first "[Exit]"
line (its frame loop saw the signal), the recovery mark on disk (the
recovery copy is written before its mark) and the process's exit.
`hogs` busy loops run the whole time (16 on 8 cores: load 16).

    bench/app/end_under_load.py [path/to/quillfen] [rounds] [hogs]

Prints every round, then min, median and max. Exit 77 when Xvfb is missing.
"""
import glob
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def hog():
    while True:
        pass


def wait_for(done, seconds, poll=0.002):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if done():
            return True
        time.sleep(poll)
    return done()


def one_round(program, work, display, n):
    home = os.path.join(work, f"home{n}")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    demo = os.path.join(os.path.dirname(program), "DemoContent/Projects/Quillfen Demo")
    project_dir = os.path.join(home, "Demo")
    shutil.copytree(demo, project_dir)
    project = glob.glob(os.path.join(project_dir, "*.qfproj"))[0]
    sounds = os.path.join(project_dir, "Audio")
    out = os.path.join(home, "Out")
    os.makedirs(out)
    env = {
        "DISPLAY": display, "HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config", "APPDATA": home + "/appdata",
        "USERPROFILE": home, "ASAN_OPTIONS": "detect_leaks=0", "LIBGL_ALWAYS_SOFTWARE": "1",
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
    }
    log_path = os.path.join(home, "log.txt")
    with open(log_path, "w") as log:
        proc = subprocess.Popen([program, project, "--null-audio", "--inject-drop", sounds, "--build-when-ready",
                                 "--export-when-built", out, "--export-kinds", "aaf,mix,stems"],
                                env=env, stdout=log, stderr=subprocess.STDOUT)

    def said(text):
        with open(log_path, errors="replace") as f:
            return text in f.read()

    if not wait_for(lambda: proc.poll() is not None or said("[Script] export started"), 600, 0.05) \
            or proc.poll() is not None:
        proc.kill()
        proc.wait()
        return None, None, "the export never started"
    time.sleep(0.3)  # well into the export
    marks = os.path.join(project_dir, "Backups", "*.recovery")
    asked = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    copy_at = None
    heard_at = None  # the program's first "[Exit]" line: the frame loop saw the signal
    while proc.poll() is None and time.monotonic() - asked < 60:
        if copy_at is None and glob.glob(marks):
            copy_at = time.monotonic() - asked
        if heard_at is None and said("[Exit] SIGTERM"):
            heard_at = time.monotonic() - asked
        time.sleep(0.002)
    if copy_at is None and glob.glob(marks):
        copy_at = time.monotonic() - asked
    if proc.poll() is None:
        proc.kill()
        proc.wait()
        return copy_at, None, "still running after 60 s"
    end_at = time.monotonic() - asked
    with open(log_path, errors="replace") as f:
        lines = [l.strip() for l in f if l.startswith("[Exit]") or (l.startswith("[Export]") and ("stop" in l or "abandon" in l))]
    heard = "?" if heard_at is None else f"{heard_at:.3f}"
    return copy_at, end_at, f"rc {proc.returncode}; signal seen at {heard} s; " + " | ".join(lines)


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "out/test/quillfen")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    hogs = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    if shutil.which("Xvfb") is None:
        print("Xvfb is not installed: skipped", file=sys.stderr)
        return 77
    work = tempfile.mkdtemp(prefix="qf-end-load-")
    display = f":{200 + os.getpid() % 500}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    workers = [multiprocessing.Process(target=hog, daemon=True) for _ in range(hogs)]
    for w in workers:
        w.start()
    try:
        time.sleep(1.0)
        copies, ends = [], []
        for n in range(rounds):
            copy_at, end_at, what = one_round(program, work, display, n)
            print(f"round {n + 1}: copy {copy_at if copy_at is None else f'{copy_at:.3f}'} s, "
                  f"end {end_at if end_at is None else f'{end_at:.3f}'} s, load {os.getloadavg()[0]:.1f} ({what})",
                  flush=True)
            if copy_at is not None:
                copies.append(copy_at)
            if end_at is not None:
                ends.append(end_at)
        for name, values in (("copy", copies), ("end", ends)):
            if values:
                print(f"{name}: min {min(values):.3f} s, median {statistics.median(values):.3f} s, "
                      f"max {max(values):.3f} s over {len(values)}")
    finally:
        for w in workers:
            w.terminate()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

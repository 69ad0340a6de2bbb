#!/usr/bin/env python3
"""LTR refresh benchmark of norvale-capture on one Xvfb.

Plays the host: acknowledges every long-term mark as soon as it arrives, asks
for an "ltr-refresh" every REFRESH_EVERY seconds and for an "idr" every
IDR_EVERY seconds, and prints, per content painted by norvale-x11-painter:

- the median size of refresh pictures and of keyframes, and their ratio;
- the gap between long-term marks (wall time);
- the reference age of each refresh: the time from the newest acknowledged mark
  to the refresh picture (the frame a refresh references first).

Runs with the program's defaults (idle skip on) at 1920x1080, 30 fps, 16 Mbit/s.
Prints figures only; it never fails on a figure.

usage: ltr_bench.py BUILD_DIR [SECONDS]
"""
import os
import statistics
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
REFRESH_EVERY = 2.5
IDR_EVERY = 10.0
capture = os.path.join(build, "capture", "norvale-capture")
painter = os.path.join(build, "tests", "capture", "norvale-x11-painter")
display = ":%d" % (250 + os.getpid() % 20)
env = dict(os.environ, DISPLAY=display)
END = b"\x00\x00\x00\x01\x09\xf0"
UUID = b"NorvaleLTRmeta01"


def metadata(unit):
    """The LTR metadata text of an access unit, or ""."""
    at = unit.find(UUID)
    if at < 3 or unit[at - 2] != 0x05:
        return ""
    size = unit[at - 1]
    return unit[at + 16:at + size].decode("ascii", "replace")


def has_idr(unit):
    i = unit.find(b"\x00\x00\x01")
    while i >= 0:
        if i + 3 < len(unit) and unit[i + 3] & 0x1F == 5:
            return True
        i = unit.find(b"\x00\x00\x01", i + 3)
    return False


def run(content, fps):
    paint = subprocess.Popen([painter, "--mode", content, "--fps", str(fps)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    p = subprocess.Popen([capture, "--fps", "30", "--bitrate", "16M"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    lock = threading.Lock()
    units = []  # (arrival time, size, metadata, idr)

    def reader():
        buf = b""
        while True:
            chunk = p.stdout.read1(1 << 16)
            if not chunk:
                return
            buf += chunk
            while True:
                end = buf.find(END)
                if end < 0:
                    break
                unit, buf = buf[:end + 6], buf[end + 6:]
                meta = metadata(unit)
                now = time.monotonic()
                with lock:
                    units.append((now, len(unit), meta, has_idr(unit)))
                for word in meta.split():
                    if word.startswith("ltr="):
                        p.stdin.write(("ltr-ack %s\n" % word[4:]).encode())
                        p.stdin.flush()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    start = time.monotonic()
    next_refresh, next_idr = start + 3.0, start + 3.0 + IDR_EVERY / 2
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_refresh:
            p.stdin.write(b"ltr-refresh\n")
            p.stdin.flush()
            next_refresh += REFRESH_EVERY
        if now >= next_idr:
            p.stdin.write(b"idr\n")
            p.stdin.flush()
            next_idr += IDR_EVERY
        time.sleep(0.05)
    p.stdin.close()
    p.wait(timeout=30)
    t.join(timeout=5)
    paint.terminate()
    paint.wait()

    refresh_sizes, idr_sizes, ages, mark_times = [], [], [], []
    last_mark = None  # arrival of the newest acknowledged mark
    for i, (at, size, meta, idr) in enumerate(units):
        if idr and i > 0:
            idr_sizes.append(size)
        if "refresh" in meta.split():
            refresh_sizes.append(size)
            if last_mark is not None:
                ages.append(at - last_mark)
        if "ltr=" in meta:
            mark_times.append(at)
            last_mark = at
        if idr:
            last_mark = at if "ltr=" in meta else None
    gaps = [b - a for a, b in zip(mark_times, mark_times[1:])]
    elapsed = units[-1][0] - units[0][0] if len(units) > 1 else 1.0
    med = lambda xs: statistics.median(xs) if xs else float("nan")
    print("%-14s %6.1f   %5d %8.1f   %4d %8.1f   %5.3f   %4d %5.2f/%5.2f   %5.2f/%5.2f" % (
        "%s@%d" % (content, fps), len(units) / elapsed, len(refresh_sizes), med(refresh_sizes) / 1024,
        len(idr_sizes), med(idr_sizes) / 1024, med(refresh_sizes) / med(idr_sizes) if idr_sizes else float("nan"),
        len(gaps), med(gaps), max(gaps) if gaps else float("nan"), med(ages), max(ages) if ages else float("nan")))


xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1.5)
print("content        pics/s   refresh  med KB   idr  med KB   ratio   marks gap s med/max   age s med/max")
try:
    for content, fps in [("desktop", 30), ("desktop", 2), ("motion", 30)]:
        run(content, fps)
finally:
    xvfb.terminate()
    xvfb.wait()

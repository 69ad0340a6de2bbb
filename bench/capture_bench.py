#!/usr/bin/env python3
"""Benchmark of norvale-capture against ffmpeg x11grab + libx264 on one Xvfb.

Runs each program on a 1920x1080 Xvfb at 30 fps and 16 Mbit/s for three
contents painted by norvale-x11-painter (full motion, a typical desktop with a
scrolling terminal area, a still screen) and prints CPU seconds per second and
per encoded frame, the achieved frame rate, norvale-capture's mean enc_ms, the X
server's CPU meanwhile (the painter's drawing plus each program's grabs), the painter's
own CPU, and how much of the machine's cores stayed idle (when nothing is left idle, the
machine, not the program, limits the frame rate).
Prints figures only; it never fails on a figure.

Each program runs REPEATS times per content, alternating; the cheapest run counts.
With three or more repeats a second table gives each figure's median [min-max].

THREADS, a comma-separated list of encoder thread counts (default "0", the
program's own choice), runs norvale-capture once per count in each round, as
separate entries ("norvale-capture t2"); CONTENTS limits the contents measured.

FPS (default 30) is the rate of the painter, of norvale-capture and of ffmpeg.

With REFERENCE=PATH in the environment, the norvale-capture at PATH (another build, say
the last release) runs in each round too, as "reference" entries beside this build's.

usage: capture_bench.py BUILD_DIR [SECONDS] [REPEATS] [THREADS] [CONTENTS] [FPS]
example: capture_bench.py build 10 5 1,2 motion 60
"""
import os
import re
import resource
import signal
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build-capture"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
thread_counts = [int(t) for t in (sys.argv[4] if len(sys.argv) > 4 else "0").split(",")]
contents = (sys.argv[5] if len(sys.argv) > 5 else "motion,desktop,still").split(",")
fps = sys.argv[6] if len(sys.argv) > 6 else "30"
capture = os.path.join(build, "capture", "norvale-capture")
painter = os.path.join(build, "tests", "capture", "norvale-x11-painter")
programs = [("norvale-capture", capture)] + ([("reference", os.environ["REFERENCE"])] if os.environ.get("REFERENCE") else [])
display = ":%d" % (230 + os.getpid() % 20)
env = dict(os.environ, DISPLAY=display)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def count_units(path, delimiter):
    data = open(path, "rb").read()
    return data.count(delimiter), len(data)


def run(cmd, out_path):
    """Runs cmd for `seconds`; returns (cpu seconds, wall seconds, stderr text)."""
    before = children_cpu()
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        start = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=out, stderr=err, env=env)
        # Steady state: the process's own CPU after a 2 s warm-up (start-up and the first
        # key picture excluded).
        time.sleep(2.0)
        steady0, server0, painter0, machine0 = proc_cpu(p.pid), proc_cpu(xvfb.pid), proc_cpu(run.painter_pid), machine_ticks()
        time.sleep(max(seconds - 2.0, 0.5))
        steady = (proc_cpu(p.pid) - steady0) / max(seconds - 2.0, 0.5)
        # The X server's CPU in the same time: the painter's drawing plus the grabs.
        run.server = (proc_cpu(xvfb.pid) - server0) / max(seconds - 2.0, 0.5)
        run.painter = (proc_cpu(run.painter_pid) - painter0) / max(seconds - 2.0, 0.5)
        machine1 = machine_ticks()
        run.idle = (machine1[0] - machine0[0]) / max(machine1[1] - machine0[1], 1)
        if cmd[0] != "ffmpeg":
            p.stdin.close()
        else:
            p.send_signal(signal.SIGINT)
        p.wait(timeout=30)
        wall = time.monotonic() - start
    run.steady = steady
    return children_cpu() - before, wall, open(out_path + ".err", errors="replace").read()


def machine_ticks():
    """(idle, total) clock ticks of all cores since boot, from /proc/stat."""
    v = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return v[3] + v[4], sum(v[:8])


def proc_cpu(pid):
    """utime + stime of one process in seconds."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1.5)
tmp = os.path.join(build, "bench-out")
os.makedirs(tmp, exist_ok=True)
print("content   program          cpu/s   cpu ms/frame   fps    enc_ms   ratio(cpu/frame, cpu/s)   steady cpu/s   Xvfb cpu/s"
      "   painter cpu/s   idle")
try:
    spread_lines = []
    for content in contents:
        paint = subprocess.Popen([painter, "--mode", content, "--fps", fps], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run.painter_pid = paint.pid
        time.sleep(1.0)
        results = {}
        samples = {}

        def keep(name, result):
            samples.setdefault(name, []).append(result)
            # The machine is shared and noisy: of the repeated runs, the cheapest counts
            # (interference only ever adds CPU time).
            if name not in results or result[0] / max(result[2], 1) < results[name][0] / max(results[name][2], 1):
                results[name] = result

        for _ in range(repeats):
            for threads in thread_counts:
                for label, binary in programs:
                    name = label + (" t%d" % threads if threads else "")
                    ours = os.path.join(tmp, content + "-norvale.h264")
                    cmd = [binary, "--fps", fps, "--bitrate", "16M"] + (["--threads", str(threads)] if threads else [])
                    cpu, wall, err = run(cmd, ours)
                    frames, size = count_units(ours, b"\x00\x00\x00\x01\x09\xf0")
                    # Every stats line but the first (start-up and the first key picture).
                    enc = [float(m) for m in re.findall(r"enc_ms=([0-9.]+)/", err)][1:]
                    keep(name, (cpu, wall, frames, sum(enc) / len(enc) if enc else float("nan"), run.steady, run.server,
                                run.painter, run.idle))
            ref = os.path.join(tmp, content + "-ffmpeg.h264")
            cpu, wall, err = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-framerate", fps,
                                  "-video_size", "1920x1080", "-draw_mouse", "0", "-i", display,
                                  "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                  "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", "16M", "-maxrate", "16M",
                                  "-bufsize", "16M", "-f", "h264", ref], ref)
            probe = subprocess.run(["ffprobe", "-v", "quiet", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", ref],
                                   capture_output=True, text=True).stdout.strip()
            keep("ffmpeg", (cpu, wall, int(probe or 0), float("nan"), run.steady, run.server, run.painter, run.idle))
        paint.terminate()
        paint.wait()
        ref_cpu_s = results["ffmpeg"][0] / results["ffmpeg"][1]
        ref_cpu_f = results["ffmpeg"][0] / max(results["ffmpeg"][2], 1)
        for name, (cpu, wall, frames, enc, steady, server, painted, idle) in results.items():
            cpu_s = cpu / wall
            cpu_f = cpu / max(frames, 1)
            print("%-9s %-15s %6.3f   %10.2f   %5.1f   %6.2f   %.2f, %.2f                %6.3f         %6.3f       %6.3f"
                  "       %3.0f %%" % (
                      content, name, cpu_s, cpu_f * 1000, frames / wall, enc, cpu_f / ref_cpu_f if ref_cpu_f else 0,
                      cpu_s / ref_cpu_s if ref_cpu_s else 0, steady, server, painted, idle * 100))
        if repeats >= 3:
            for name, runs in samples.items():
                def spread(values, scale=1.0):
                    v = sorted(x * scale for x in values)
                    return "%.2f [%.2f-%.2f]" % (v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2,
                                                  v[0], v[-1])
                spread_lines.append("%-9s %-19s cpu ms/frame %s   fps %s   enc_ms %s   steady cpu/s %s   "
                                    "Xvfb cpu/s %s   painter cpu/s %s   idle %% %s" % (
                                        content, name, spread([c / max(f, 1) for c, w, f, *_ in runs], 1000),
                                        spread([f / w for c, w, f, *_ in runs]), spread([r[3] for r in runs]),
                                        spread([r[4] for r in runs]), spread([r[5] for r in runs]),
                                        spread([r[6] for r in runs]), spread([r[7] for r in runs], 100)))
    if spread_lines:
        print("\nmedian [min-max] of %d runs each" % repeats)
        print("\n".join(spread_lines))
finally:
    xvfb.terminate()
    xvfb.wait()

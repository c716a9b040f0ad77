#!/usr/bin/env python3
"""What FFmpeg needs to remux the recorder's two camera streams into AVI.

The recorder muxes two H.264 streams as they arrive; the nearest public
tool doing the same work is FFmpeg's stream copy (`-c copy`) of the two
elementary streams into one AVI.  This script times it three ways, each as
CPU seconds (user + system, the kernel's accounting of the finished
process, wait4) per minute of the streams, over --runs runs (min / median /
max):

- copy: the whole streams as fast as FFmpeg can (`-c copy`);
- copy without its start-up: the same less a copy of the streams' first
  second (the process's start, probing, the file's header and index),
  divided by the rest of the streams' length;
- real time: the input paced at its frame rate (`-re` on both inputs), as a
  recorder is paced by its cameras, for --realtime seconds of the streams
  (the same less its first second, as above); this is the comparison for
  the recorder's own CPU per recorded minute;
- cat: the same bytes copied onto the same file system, the limit.

Usage: bench/ffmpeg_remux_bench.py FRONT.h264 REAR.h264 [--fps 30] [--runs 3] [--realtime 30]
       (or a folder of the recorder's AVI files: --avi DIR, whose streams are extracted first)
drive_bench.py calls it on the streams of its own run.  Run by hand, not by CTest.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def timed(cmd, stdout=None):
    """CPU seconds (user + sys) of a finished command (wait4)."""
    p = subprocess.Popen(cmd, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"ffmpeg_remux_bench: {' '.join(cmd)} failed ({code})")
    return ru.ru_utime + ru.ru_stime


def spread(values):
    """(min, median, max)."""
    return (min(values), statistics.median(values), max(values)) if values else (0.0, 0.0, 0.0)


def frames_of(stream):
    """The number of video frames of an elementary stream (ffprobe counts the packets)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", stream],
                       capture_output=True, text=True)
    try:
        return int(r.stdout.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0


def remux_cmd(streams, fps, out, seconds=None, paced=False):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    for s in streams:
        cmd += (["-re"] if paced else []) + ["-f", "h264", "-framerate", str(fps), "-i", s]
    for i in range(len(streams)):
        cmd += ["-map", str(i)]
    cmd += ["-c", "copy"] + (["-t", f"{seconds:g}"] if seconds else []) + [out]
    return cmd


def measure(streams, fps=30, runs=3, realtime=30.0, work=None):
    """{figure: (min, median, max) CPU seconds per minute of the streams}, and the streams' minutes."""
    own = work is None
    work = work or tempfile.mkdtemp(prefix="remux-")
    try:
        minutes = frames_of(streams[0]) / fps / 60.0
        if minutes <= 1 / 60.0:
            raise SystemExit("ffmpeg_remux_bench: the streams are shorter than 2 s")
        avi = os.path.join(work, "remux.avi")
        copy = os.path.join(work, "copy.bin")
        rt = min(realtime, minutes * 60.0)
        whole, net, paced, cat = [], [], [], []
        for _ in range(runs):
            c = timed(remux_cmd(streams, fps, avi))
            first = timed(remux_cmd(streams, fps, avi, seconds=1))
            whole.append(c / minutes)
            net.append(max(c - first, 0.0) / (minutes - 1 / 60.0))
            p = timed(remux_cmd(streams, fps, avi, seconds=rt, paced=True))
            p1 = timed(remux_cmd(streams, fps, avi, seconds=1, paced=True))
            paced.append(max(p - p1, 0.0) / ((rt - 1) / 60.0))
            with open(copy, "wb") as out:
                cat.append(timed(["cat"] + list(streams), stdout=out) / minutes)
        return {"copy": spread(whole), "copy without start-up": spread(net),
                "real time (paced), without start-up": spread(paced), "cat": spread(cat),
                "realtime_seconds": rt}, minutes
    finally:
        if own:
            shutil.rmtree(work, ignore_errors=True)


def extract(avi_files, work):
    """The two cameras' elementary streams of the recorder's AVI files, in order."""
    streams = []
    for ch in (0, 1):
        es = os.path.join(work, f"camera{ch}.h264")
        with open(es, "wb") as out:
            for f in avi_files:
                subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", f, "-map", f"0:v:{ch}", "-c", "copy",
                                "-f", "h264", "-"], stdout=out)
        streams.append(es)
    return streams


def table(figures, minutes, size=None):
    lines = [f"FFmpeg on {minutes:.2f} min of two camera streams"
             + (f" ({size / 1e6:.1f} MB)" if size else "") + ", CPU seconds per minute of the streams "
             f"(paced runs: {figures['realtime_seconds']:.0f} s of the streams):", "",
             "| remux | min | median | max |", "|---|---|---|---|"]
    for k, v in figures.items():
        if k != "realtime_seconds":
            lines.append(f"| {k} | {v[0]:.4f} | **{v[1]:.4f}** | {v[2]:.4f} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("streams", nargs="*", help="the front and rear elementary streams (H.264)")
    ap.add_argument("--avi", help="a folder of the recorder's AVI files instead")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--realtime", type=float, default=30.0, help="seconds of paced remux (default 30)")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="remux-")
    try:
        if args.avi:
            files = sorted(os.path.join(args.avi, n) for n in os.listdir(args.avi) if n.lower().endswith(".avi"))
            streams = extract(files, work)
        elif len(args.streams) >= 1:
            streams = args.streams
        else:
            ap.error("give the streams or --avi DIR")
        figures, minutes = measure(streams, args.fps, args.runs, args.realtime, work)
        print(table(figures, minutes, sum(os.path.getsize(s) for s in streams)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

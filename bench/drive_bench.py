#!/usr/bin/env python3
"""The recorder's benchmark on the simulated board: steady continuous recording.

Lays a board root and runs, in one `board run`, the recorder (1080p30 front +
D1 30 rear, driving) and this script's controller, which starts the partner,
waits for the recording, then measures a window of SECONDS of steady
continuous recording, triggers an impact and a manual recording, and powers
the recorder off.  Afterwards it reads the files and times, on the same
elementary streams, FFmpeg's `-c copy` remux into AVI and a plain `cat` onto
the card's file system.  It prints a Markdown report (and writes it with
--out):

- frames lost between the encoder ring and the files in the window: the
  encoder's sequence numbers of the frames in the continuous files (every
  frame the encoder put into the ring has the next number), against the
  frames recorded; and the encoder's own counter ("/board/vpu/frames",
  written once a second) over the same window;
- the recorder's CPU time per recorded minute, from the per-thread clocks of
  /proc/PID/task/*/stat, with the simulated board's threads (named "sim-*",
  "vsync*", "ksoftirqd/0") and the display multiplexer module's kernel
  threads ("qv_mux_thread*") apart;
- its peak memory (VmHWM; the simulated board's memory is in the same process);
- the delay from a trigger (the impact's time in the scenario, the manual
  recording's command) to the event file's start notice {2000, 2063};
- FFmpeg's stream copy of the same two streams into AVI
  (bench/ffmpeg_remux_bench.py: as fast as it goes, without its start-up,
  and paced in real time with `-re` for --realtime seconds) and `cat` of
  the same bytes (CPU time from the kernel's accounting of the finished
  process): CPU per minute of the streams (the median of --runs runs);
- with --card-files N, N finished recordings laid on the card before the
  start: the start-up (the main thread's CPU up to the window, the start
  command to the recording's notice) and the disk manager's CPU per quota
  pass.

The threads' CPU is the scheduler's count in ns (schedstat); the part spent
inside the simulated devices comes from the board's seam (BOARD_SEAM_CPU),
the rest is the recorder's own code, also by thread.  Beside the window
bench/rest_probe (built as build/bench/rest_probe) sleeps 10 ms at a time
and reports its CPU per wake-up: the floor of what the recorder's threads
whose work is a fixed-period rest (FIXED_RESTS) can cost on this machine;
their own code and the rest of the recorder's are given apart.  --repeat N runs the
whole bench N times per edition (--editions A,B in turn) and adds a table
of each figure's min / median / max.

With --rate R the board's clock runs R times as fast as the host's (the
window is R times shorter on the host); --rates 1,2,4 runs the window at each
rate and reports the frames lost at each and the highest rate with none lost.

Usage: bench/drive_bench.py [--build DIR] [--seconds S] [--edition E | --editions E1,E2] [--out FILE]
                            [--rate R | --rates R1,R2,...] [--trace on|off] [--repeat N]
                            [--card-files N] [--runs N] [--realtime S]
It is run by hand (not by CTest): see docs/BENCHMARK.md.
"""

import argparse
import importlib.util
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("drive", os.path.join(TOP, "tools", "drive.py"))
drive = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(drive)
_spec = importlib.util.spec_from_file_location("remux", os.path.join(TOP, "bench", "ffmpeg_remux_bench.py"))
remux = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(remux)

START = 25.0          # the window starts here (board time): well after the start-up's restarts
IMPACT_AFTER = 8.0    # the impact after the window: its pre-record (5 s) cuts no frame of the window
HZ = os.sysconf("SC_CLK_TCK")
REST_PROBE_MS = 10    # bench/rest_probe's period
# The recorder's threads whose whole work while driving is a rest of a fixed
# period: the motion detector's 10 ms cycle (it does nothing unless parked),
# the event manager's 25 ms poll of its message type, the G-sensor's 50 ms
# sample, the disk manager's quota pass (1 s; QLT580 250 ms) and the
# elapse-time thread's 800 ms count.
FIXED_RESTS = ("thread_proc_detect_motion", "t_event_manager", "gsensor_thread", "t_disk_manager",
               "ThreadProcCheckElapseTime")


def board_thread(name):
    return name.startswith("sim-") or name.startswith("vsync") or name.startswith("ksoftirqd")


def module_thread(name):
    return name.startswith("qv_mux_thread")


def threads(pid):
    """{tid: (name, cpu seconds, context switches)} of a process, and the process's own total."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        name = s[s.index("(") + 1:s.rindex(")")]
        fields = s[s.rindex(")") + 2:].split()
        switches = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except (OSError, ValueError):
            pass
        cpu = (int(fields[11]) + int(fields[12])) / HZ
        try:
            # the scheduler's own count of the thread's time on a CPU, in ns
            # (the stat fields above are whole clock ticks: 10 ms steps)
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
        out[int(tid)] = (name, cpu, switches)
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return out, (int(fields[11]) + int(fields[12])) / HZ


def seam_cpu(root, pid):
    """{tid: cpu seconds} the program's threads spent inside the board seam's device calls
    (the board's "board/seam_cpu.PID": records of int32 tid, uint32, uint64 calls, uint64 ns)."""
    out = {}
    try:
        with open(os.path.join(root, "board", f"seam_cpu.{pid}"), "rb") as f:
            data = f.read()
    except OSError:
        return out
    for off in range(0, len(data) - 23, 24):
        tid, _, calls, ns = struct.unpack_from("<iIQQ", data, off)
        if tid:
            out[tid] = ns / 1e9
    return out


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def counters(root):
    c = {}
    try:
        with open(os.path.join(root, "board", "vpu", "frames")) as f:
            for line in f:
                k, v = line.split()
                c[k] = int(v)
    except (OSError, ValueError):
        pass
    return c


def find_recorder(recorder, root):
    want = os.path.realpath(recorder)
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{p}/exe") != want:
                continue
            with open(f"/proc/{p}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if ("BOARD_ROOT=" + root).encode() in env:
                return int(p)
        except OSError:
            continue
    return None


# ------------------------------------------------------------ inside the board run

class Bench(drive.Controller):
    def run(self):
        a = self.args
        out = {}
        start = [self.partner, "--edition", self.edition, "start", "--drive"]
        started = self.now()
        proc = subprocess.Popen(start, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.listen, args=(proc,), daemon=True).start()
        if not self.wait_notice(2058, 0, 60) or self.now() > START - 5:
            out["error"] = "the recorder was not recording in time"
        out["startup"] = [started, self.first(2058, 0)]
        pid = find_recorder(a.recorder, self.root)
        if pid is None:
            out["error"] = "no recorder process"
        if "error" not in out:
            self.sleep_until(START)
            # a bare 10 ms rest beside the window, on the host's clock
            probe = subprocess.Popen([a.probe, f"{a.seconds / a.rate:g}", str(REST_PROBE_MS)],
                                     stdout=subprocess.PIPE, text=True) if a.probe else None
            t0, w0, c0, s0 = threads(pid), self.board_wall(), counters(self.root), seam_cpu(self.root, pid)
            self.sleep_until(START + a.seconds)
            t1, w1, c1, s1 = threads(pid), self.board_wall(), counters(self.root), seam_cpu(self.root, pid)
            if probe:
                m = re.match(r"wakes (\d+) cpu_ns (\d+)", probe.communicate(timeout=30)[0])
                if m and int(m.group(1)) > 0:
                    out["rest_probe_ns"] = int(m.group(2)) / int(m.group(1))
            out["seam"] = [s0, s1]
            out["pid"] = pid
            out.update(window=[w0, w1], seconds=a.seconds, counters=[c0, c1],
                       threads=[t0[0], t1[0]], process=[t0[1], t1[1]], vmhwm_kb=vm(pid, "VmHWM"),
                       vmrss_kb=vm(pid, "VmRSS"))
            # the impact (in the scenario) and, once its file has closed, a manual recording
            impact = START + a.seconds + IMPACT_AFTER
            self.wait_notice(2063, impact - 0.5, 10)
            out["impact"] = [impact, self.first(2063, impact - 0.5)]
            self.wait_notice(2064, impact, 60)
            self.sleep_until(self.now() + 3)
            t = self.now()
            self.send("manual-record")
            self.wait_notice(2063, t, 10)
            out["manual"] = [t, self.first(2063, t)]
            self.sleep_until(self.now() + 8)
        # written first: the board run ends with the recorder
        with open(os.path.join(self.root, "drive", "bench.json"), "w") as f:
            json.dump(out, f)
        t = self.now()
        self.send("power-off")
        self.wait_notice(2012, t, 60)
        proc.terminate()
        return 0

    def first(self, nid, since):
        with self.lock:
            ts = [t for t, n, _ in self.notices if n == nid and t >= since]
        return ts[0] if ts else None


# ------------------------------------------------------------ afterwards

PREFILLED = set()   # the names laid on the card before the run (--card-files)


def recordings(root):
    """The continuous files the run recorded (the card's laid files apart), by name."""
    d = os.path.join(root, "mnt", "SD0", "Normal")
    return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n not in PREFILLED]


def prefill(root, count):
    """COUNT finished continuous recordings on the card before the recorder
    starts, a minute apart on 1 January 2020 and after (older than anything
    the run records, so listed first and never a new file's name); 16 KiB
    each, so the group stays far within its share of the card."""
    d = os.path.join(root, "mnt", "SD0", "Normal")
    os.makedirs(d, exist_ok=True)
    PREFILLED.clear()
    body = b"RIFF" + struct.pack("<I", 16384 - 8) + b"AVI " + bytes(16384 - 12)
    base = time.mktime((2020, 1, 1, 0, 0, 0, 0, 0, -1))
    for i in range(count):
        t = time.localtime(base + 60 * i)
        name = time.strftime("%Y%m%d-%Hh%Mm%Ss_N.avi", t)
        with open(os.path.join(d, name), "wb") as f:
            f.write(body)
        PREFILLED.add(name)

def ring_loss(root, w0, w1):
    """Per camera over the continuous files, for the frames stamped in the
    window: (frames the encoder numbered from the first to the last,
    frames recorded, of the lost ones those lost where one file follows
    another)."""
    res = {}
    heads = {0: {}, 1: {}}
    for i, n in enumerate(recordings(root)):
        hs, _ = drive.frame_headers(n)
        for h in hs or []:
            t = h[1] + h[2] / 1000.0
            if h[0] in heads and w0 <= t <= w1:
                heads[h[0]][(h[1], h[2], h[3])] = (t, h[3], i)
    for ch, m in heads.items():
        v = sorted(m.values())
        numbered = 1 if v else 0
        at_change = 0
        for (ta, sa, fa), (tb, sb, fb) in zip(v, v[1:]):
            step = (sb - sa) & 0xFF or 256
            # 8-bit numbers: a gap longer than 255 frames shows in the times
            while (tb - ta) * 30 > step + 128:
                step += 256
            numbered += step
            if fa != fb:
                at_change += step - 1
        res[ch] = (numbered, len(v), at_change)
    return res


def files_in(root, w0, w1):
    n = 0
    for f in recordings(root):
        hs, _ = drive.frame_headers(f)
        ts = [h[1] + h[2] / 1000.0 for h in hs or [] if h[0] == 0]
        n += bool(ts) and ts[-1] >= w0 and ts[0] <= w1
    return n


def timed(cmd, stdout=None):
    """CPU seconds (user + sys) of a command, from the kernel's accounting of
    the finished child (wait4)."""
    p = subprocess.Popen(cmd, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"drive_bench: {' '.join(cmd)} failed ({p.returncode})")
    return ru.ru_utime + ru.ru_stime


def compare(root, runs, realtime):
    """FFmpeg's remux of the run's two camera streams (bench/ffmpeg_remux_bench.py) and cat."""
    work = os.path.join(root, "mnt", "SD0", "bench")
    os.makedirs(work, exist_ok=True)
    files = recordings(root)
    streams = remux.extract(files, work)
    figures, minutes = remux.measure(streams, 30, runs, realtime, work)
    size = sum(os.path.getsize(s) for s in streams)
    if not os.environ.get("KEEP_BOARD_ROOT"):
        shutil.rmtree(work)
    return figures, size, files, minutes


def thread_names(root):
    """{tid: function} from the recorder's own start-up lines ("[file:func] >>> thread id : N")."""
    names = {}
    try:
        with open(os.path.join(root, "drive", "console.log"), errors="replace") as f:
            for m in re.finditer(r"\[[^:\]\s]+:(\w+)\] >+ thread id : (\d+)", f.read()):
                names[int(m.group(2))] = m.group(1)
    except OSError:
        pass
    return names


def report(args, root, r):
    w0, w1 = r["window"]
    minutes = (w1 - w0) / 60.0
    t0, t1 = ({int(k): v for k, v in t.items()} for t in r["threads"])
    groups = {"recorder": 0.0, "module": 0.0, "board": 0.0}
    per_board = {}
    wakes = {}
    named = thread_names(root)
    seam0, seam1 = ({int(k): v for k, v in t.items()} for t in r.get("seam", [{}, {}]))
    in_seam = {"recorder": 0.0, "module": 0.0, "board": 0.0}
    own_by = {}   # the recorder's own code by thread
    for tid, v in t1.items():
        name, cpu = v[0], v[1]
        before = t0.get(tid, (name, 0.0, 0))
        d = cpu - before[1]
        g = "board" if board_thread(name) else "module" if module_thread(name) else "recorder"
        groups[g] += d
        in_seam[g] += seam1.get(tid, 0.0) - seam0.get(tid, 0.0)
        if g == "recorder" and len(v) > 2:
            sw = v[2] - (before[2] if len(before) > 2 else 0)
            key = named.get(tid, name)
            wakes[key] = wakes.get(key, 0) + sw
        if g == "recorder":
            key = named.get(tid, name)
            own_by[key] = own_by.get(key, 0.0) + d - (seam1.get(tid, 0.0) - seam0.get(tid, 0.0))
        if g == "board":
            per_board[name] = per_board.get(name, 0.0) + d
    ended = (r["process"][1] - r["process"][0]) - sum(groups.values())
    loss = ring_loss(root, w0, w1)
    c0, c1 = r["counters"]
    ffx, size, files, es_minutes = compare(root, args.runs, args.realtime)
    rec = groups["recorder"] / minutes
    ffm = ffx["copy"][1]
    ctm = ffx["cat"][1]
    total_recorded = sum(os.path.getsize(f) for f in files)
    own = (groups["recorder"] - in_seam["recorder"]) / minutes
    disk_pass = own_by.get("t_disk_manager", 0.0) / (w1 - w0)   # one quota pass a second
    st = r.get("startup", [None, None])
    startup = st[1] - st[0] if None not in st else None
    # the main thread's CPU up to the window: the start-up, whose card scan
    # (the disk manager's start) runs there; compare runs with --card-files
    main_cpu = t0.get(r.get("pid"), (None, None))[1] if r.get("pid") in t0 else None
    figures = {"own": own, "recorder": rec, "seam": in_seam["recorder"] / minutes,
               "module": groups["module"] / minutes,
               "wakes": sum(wakes.values()) / (w1 - w0), "disk_pass_ms": disk_pass * 1000,
               "main_cpu_ms": main_cpu * 1000 if main_cpu is not None else None,
               "startup": startup, "vmhwm": r["vmhwm_kb"] / 1024,
               "ffmpeg_copy": ffm, "ffmpeg_net": ffx["copy without start-up"][1],
               "ffmpeg_paced": ffx["real time (paced), without start-up"][1], "cat": ctm}
    for ch in (0, 1):
        figures[f"lost{ch}"] = loss[ch][0] - loss[ch][1]
    secs = w1 - w0
    fixed_own = sum(own_by.get(k, 0.0) for k in FIXED_RESTS)
    fixed_wakes = sum(wakes.get(k, 0) for k in FIXED_RESTS)
    rest_ns = r.get("rest_probe_ns")
    if seam1:
        figures.update(fixed_own=fixed_own / minutes, other_own=own - fixed_own / minutes,
                       fixed_us=fixed_own * 1e6 / fixed_wakes if fixed_wakes else None,
                       rest_us=rest_ns / 1000 if rest_ns else None)

    lines = []
    p = lines.append
    p(f"Edition {args.edition}, cameras 1920x1080 at 30 fps + 720x480 at 30 fps, driving, "
      f"a window of {w1 - w0:.0f} s of steady continuous recording at board rate {args.rate:g} "
      f"({(w1 - w0) / args.rate:.0f} s of the host); {os.cpu_count()} cores; CPU per recorded minute "
      f"of the board's clock.")
    p("")
    p("| figure | value |")
    p("|---|---|")
    for ch, label in ((0, "front"), (1, "rear")):
        numbered, kept, at_change = loss[ch]
        made = c1.get(f"ch{ch}", 0) - c0.get(f"ch{ch}", 0)
        p(f"| {label} camera: frames the encoder put in the ring / recorded / lost | "
          f"{numbered} / {kept} / **{numbered - kept}**"
          + (f", {at_change} of them where a file follows another" if at_change else "")
          + f" (encoder counter over the window: {made}) |")
    p(f"| continuous files in the window (they rotate about every 60 s) | {files_in(root, w0, w1)} |")
    p(f"| recorder's own threads: CPU per recorded minute | {rec:.2f} s ({100 * rec / 60:.1f} % of one core) |")
    if seam1:
        p(f"| recorder's own threads: of that, inside the simulated devices (board seam; trace "
          f"{args.trace}) / the recorder's own code | {in_seam['recorder'] / minutes:.3f} s / "
          f"**{own:.3f} s** |")
        top = sorted(own_by.items(), key=lambda kv: -kv[1])
        p(f"| recorder's own code by thread: CPU per recorded minute | "
          + ", ".join(f"{k} {v / minutes:.3f}" for k, v in top[:8]) + " |")
        if fixed_wakes:
            p(f"| the threads whose work here is a rest of a fixed period ({', '.join(FIXED_RESTS)}): "
              f"wake-ups per second / own code per recorded minute / per wake-up | {fixed_wakes / secs:.0f} / "
              f"{fixed_own / minutes:.3f} s / {fixed_own * 1e6 / fixed_wakes:.1f} us |")
        if rest_ns:
            p(f"| a bare {REST_PROBE_MS} ms rest on this machine during the window (bench/rest_probe): CPU per "
              f"wake-up; those threads' wake-ups at that cost | {rest_ns / 1000:.1f} us; "
              f"{fixed_wakes * rest_ns / 1e9 / minutes:.3f} s per recorded minute |")
        p(f"| the recorder's own code apart from those threads | **{own - fixed_own / minutes:.3f} s** |")
    p(f"| display multiplexer module's kernel threads: CPU per recorded minute | {groups['module'] / minutes:.2f} s |")
    p(f"| simulated board's threads: CPU per recorded minute (apart) | {groups['board'] / minutes:.2f} s "
      f"({', '.join(f'{k} {v / minutes:.1f}' for k, v in sorted(per_board.items()))}) |")
    if wakes:
        top = sorted(wakes.items(), key=lambda kv: -kv[1])
        p(f"| recorder's own threads: context switches (wake-ups) per second | {sum(wakes.values()) / secs:.0f} "
          f"({', '.join(f'{k} {n / secs:.0f}' for k, n in top[:8])}) |")
    if abs(ended) >= 0.05:
        p(f"| threads ended during the window: CPU per recorded minute | {ended / minutes:.2f} s |")
    if startup is not None:
        p(f"| start-up: the partner's start command to the recording's notice (2058), "
          f"{len(PREFILLED)} earlier recordings on the card | {startup:.2f} s |")
    p(f"| the disk manager thread (its quota pass once a second): own CPU per pass | {disk_pass * 1000:.3f} ms |")
    if main_cpu is not None:
        p(f"| the main thread's CPU from the start to the window (the start-up; the card scan runs "
          f"there) | {main_cpu * 1000:.1f} ms |")
    p(f"| peak memory (VmHWM, the simulated board's memory included) | {r['vmhwm_kb'] / 1024:.1f} MiB |")
    for key, label in (("impact", "impact (scenario time) to event file open"),
                       ("manual", "manual recording command to event file open")):
        a, b = r.get(key, [None, None])
        p(f"| {label} (notice 2063) | " + (f"{(b - a) * 1000:.0f} ms |" if a is not None and b is not None
                                            else "no file |"))
    p(f"| `ffmpeg -c copy` of the same streams into AVI: CPU per recorded minute | {ffm:.3f} s "
      f"(ratio to the recorder {ffm / rec:.3f}); without its start-up {figures['ffmpeg_net']:.3f} s |")
    p(f"| `ffmpeg -re ... -c copy`, the input paced in real time ({ffx['realtime_seconds']:.0f} s of the "
      f"streams), without its start-up: CPU per recorded minute | {figures['ffmpeg_paced']:.3f} s "
      f"(ratio to the recorder's own code {figures['ffmpeg_paced'] / own if own > 0 else 0:.2f}) |")
    p(f"| `cat` of the same bytes onto the card's file system: CPU per recorded minute | {ctm:.4f} s "
      f"(ratio to the recorder {ctm / rec:.4f}) |")
    p(f"| the compared streams: every continuous file of the run | {es_minutes:.2f} min, "
      f"{total_recorded / 1e6:.1f} MB of files, {size / 1e6:.1f} MB of elementary streams |")
    return "\n".join(lines) + "\n", figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--edition", choices=["varlo260", "qlt580"], default="varlo260")
    ap.add_argument("--seconds", type=float, default=120, help="the measured window (default 120)")
    ap.add_argument("--runs", type=int, default=3, help="runs of ffmpeg and cat (the median is shown)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="whole bench runs per edition; more than one adds a min / median / max table")
    ap.add_argument("--editions", help="comma-separated editions, each in turn (instead of --edition)")
    ap.add_argument("--card-files", type=int, default=0,
                    help="finished recordings laid on the card before the start (e.g. 2000)")
    ap.add_argument("--realtime", type=float, default=20.0,
                    help="seconds of the streams in ffmpeg's paced (real-time) remux (default 20)")
    ap.add_argument("--out", help="also write the report (Markdown) to this file")
    ap.add_argument("--rate", type=float, default=1.0, help="the board clock's rate (default 1)")
    ap.add_argument("--rates", help="comma-separated rates: the window at each, the frames lost at each")
    ap.add_argument("--trace", choices=["on", "off"], default="on",
                    help="the board's trace of device calls (default on)")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--partner", help=argparse.SUPPRESS)
    ap.add_argument("--recorder", help=argparse.SUPPRESS)
    ap.add_argument("--probe", help=argparse.SUPPRESS)     # bench/rest_probe, run beside the window
    ap.add_argument("--display-png", help=argparse.SUPPRESS)   # the controller's screenshots: none here
    args = ap.parse_args()
    if args.inner:
        return Bench(args).run()
    if args.rates:
        return sweep(args)
    editions = args.editions.split(",") if args.editions else [args.edition]
    texts = []
    for edition in editions:
        args.edition = edition
        runs = []
        for _ in range(max(1, args.repeat)):
            text, _, figures = run_once(args)
            if text is None:
                return 1
            print(text, flush=True)
            texts.append(text)
            runs.append(figures)
        if len(runs) > 1:
            summary = spread_table(args, runs)
            print(summary, flush=True)
            texts.append(summary)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(texts))
    return 0


SUMMARY = (("own", "recorder's own code: CPU per recorded minute (s)", "{:.3f}"),
           ("seam", "recorder's threads inside the simulated devices: CPU per recorded minute (s)", "{:.3f}"),
           ("recorder", "recorder's threads in all: CPU per recorded minute (s)", "{:.3f}"),
           ("fixed_own", "own code of the threads resting on fixed periods (s per minute)", "{:.3f}"),
           ("fixed_us", "those threads: own CPU per wake-up (us)", "{:.1f}"),
           ("rest_us", "a bare 10 ms rest on this machine: CPU per wake-up (us)", "{:.1f}"),
           ("other_own", "recorder's own code apart from those threads (s per minute)", "{:.3f}"),
           ("wakes", "recorder's threads: wake-ups per second", "{:.0f}"),
           ("module", "display multiplexer module's threads: CPU per recorded minute (s)", "{:.2f}"),
           ("disk_pass_ms", "disk manager: own CPU per quota pass (ms)", "{:.3f}"),
           ("startup", "start-up: start command to recording (s)", "{:.2f}"),
           ("main_cpu_ms", "main thread's CPU up to the window, the start-up with its card scan (ms)", "{:.1f}"),
           ("lost0", "front frames lost", "{:.0f}"), ("lost1", "rear frames lost", "{:.0f}"),
           ("vmhwm", "peak memory (MiB)", "{:.1f}"),
           ("ffmpeg_copy", "ffmpeg -c copy: CPU per minute of streams (s)", "{:.3f}"),
           ("ffmpeg_net", "ffmpeg -c copy without its start-up (s)", "{:.3f}"),
           ("ffmpeg_paced", "ffmpeg -re (paced, real time) without its start-up (s)", "{:.3f}"),
           ("cat", "cat: CPU per minute of streams (s)", "{:.4f}"))


def spread_table(args, runs):
    """Min / median / max of each figure over the runs of one edition."""
    import statistics
    lines = [f"Edition {args.edition}, {len(runs)} runs of {args.seconds:g} s windows, trace {args.trace}"
             + (f", {args.card_files} earlier recordings on the card" if args.card_files else "") + ":", "",
             "| figure | min | median | max |", "|---|---|---|---|"]
    for key, label, f in SUMMARY:
        v = [r[key] for r in runs if r.get(key) is not None]
        if v:
            lines.append(f"| {label} | {f.format(min(v))} | **{f.format(statistics.median(v))}** | "
                         f"{f.format(max(v))} |")
    return "\n".join(lines) + "\n"


def sweep(args):
    """The window at each rate: frames lost per camera, and the highest rate
    with none lost."""
    rows, best = [], None
    for text in args.rates.split(","):
        args.rate = float(text)
        report_text, lost, _ = run_once(args)
        if report_text is None:
            rows.append(f"| {args.rate:g} | the run failed | | | no |")
            continue
        print(report_text, flush=True)
        (lost_f, lost_r), (made_f, made_r), want = lost
        # the cameras' frames the encoder did not keep up with (it drops a
        # backlog longer than a frame), beyond one frame in 200
        short_f, short_r = max(0, want - made_f), max(0, want - made_r)
        held = lost_f == 0 and lost_r == 0 and short_f <= want // 200 and short_r <= want // 200
        rows.append(f"| {args.rate:g} | {lost_f} | {lost_r} | {made_f} / {made_r} of {want} | "
                    f"{'yes' if held else 'no'} |")
        if held:
            best = args.rate if best is None else max(best, args.rate)
    out = [f"Frames lost, {args.seconds:g} s windows of the board's clock: between the encoder ring and the "
           "files, and the cameras' frames the simulated encoder encoded (of 30 a second):",
           "", "| rate | front lost | rear lost | encoded front / rear | held |", "|---|---|---|---|---|"] + rows + [
           "", f"Highest rate with no frame lost (none between ring and files, the encoder at the "
           f"cameras' rate): {best:g}" if best is not None else
           "", "No rate without a lost frame." if best is None else ""]
    text = "\n".join(out).rstrip() + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0


def run_once(args):
    """One bench run at args.rate: (the report, the frames lost and encoded, the figures), or Nones."""
    build = os.path.abspath(args.build)
    board = os.path.join(build, "board", "cli", "board")
    recorder = os.path.join(build, args.edition, "mobrec_app")
    partner = os.path.join(build, "mobrec_app", "partner", "mobrec_partner")
    probe = os.path.join(build, "bench", "rest_probe")
    for p in (board, recorder, partner):
        if not os.access(p, os.X_OK):
            print(f"drive_bench: {p} is not built", file=sys.stderr)
            return None, None, None
    root = tempfile.mkdtemp(prefix="bench-root-", dir=build)
    try:
        subprocess.run([board, "init", root], check=True, stdout=subprocess.DEVNULL)
        prefill(root, args.card_files)
        os.makedirs(os.path.join(root, "drive"))
        open(os.path.join(root, "drive", "progress.log"), "w").close()
        impact = START + args.seconds + IMPACT_AFTER
        scenario = os.path.join(root, "drive", "bench.scn")
        with open(scenario, "w") as f:
            f.write(f"0 speed kmh=50\n{impact:g} impact g=2.5 axis=x\n")
        print(f"drive_bench: {args.edition} at rate {args.rate:g}, {args.seconds:g} s of steady recording "
              f"from {START:g} s, then an impact and a manual recording (about {impact + 60:.0f} s of the "
              f"board, {(impact + 60) / args.rate:.0f} s of the host)", flush=True)
        cmd = [board, "run", root] + (["--trace", "off"] if args.trace == "off" else []) + [
               "--scenario", scenario, "--until", "any", "--timeout", str(int(impact + 200)),
               "--rate", f"{args.rate:g}",
               "--", sys.executable, os.path.abspath(__file__), "--inner", "--edition", args.edition,
               "--seconds", str(args.seconds), "--partner", partner, "--recorder", recorder,
               "--rate", f"{args.rate:g}"] + (["--probe", probe] if os.access(probe, os.X_OK) else []) + [
               ":::", recorder]
        env = dict(os.environ, BOARD_SEAM_CPU="1")   # the board counts its devices' CPU per thread
        with open(os.path.join(root, "drive", "console.log"), "w") as out:
            subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
        with open(os.path.join(root, "drive", "bench.json")) as f:
            r = json.load(f)
        if "error" in r:
            print(f"drive_bench: {r['error']}", file=sys.stderr)
            return None, None, None
        w0, w1 = r["window"]
        loss = ring_loss(root, w0, w1)
        text, figures = report(args, root, r)
        return text, (tuple(loss[ch][0] - loss[ch][1] for ch in (0, 1)),
                                       tuple(loss[ch][0] for ch in (0, 1)), int(round(30 * (w1 - w0)))), figures
    finally:
        if os.environ.get("KEEP_BOARD_ROOT"):
            print(f"drive_bench: the board root is kept at {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

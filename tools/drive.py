#!/usr/bin/env python3
"""A recording drive on the simulated board.

Lays a board root, writes the drive's scenario (the world: speed, an impact,
parking, a car passing the rear camera) and runs, in one private IPC
namespace, the recorder and this script's own controller. The controller
plays the user-interface partner's part: it starts `mobrec_partner start`
(which sends what the recorder needs before it records and answers the
confirmations), sends the drive's commands at their times (a manual
recording, the switch to parking and back, the power-off) and reports the
notices. Progress is shown while it runs; at the end a summary lists the
recordings per folder with their durations, sizes and frame counts.

Usage: tools/drive.py [--edition varlo260|qlt580] [--duration S]
                      [--scenario FILE] [--root DIR] [--build DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS = ["Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"]
NOTICE_NAMES = {
    2001: "recorder up", 2004: "mode differs from ACC", 2006: "record stop confirmed",
    2012: "recorder closed", 2037: "driving switch, first step done", 2041: "parking",
    2042: "driving", 2058: "recording ready", 2059: "normal file start", 2060: "normal file end",
    2061: "motion file start", 2062: "motion file end", 2063: "event file start",
    2064: "event file end",
}


def plan(duration):
    """The drive's timeline in seconds from the board's start.

    The impact comes well after the recorder's first mode change (its whole
    pre-record exists); the manual recording after the impact's event file
    has closed (an event file being written drops other triggers); parking
    after the manual recording; the car passes the rear camera once motion
    detection has settled; then driving again and, at the end, the power-off.
    """
    d = max(float(duration), 200.0)
    return {
        "impact": 40.0,
        "manual": 85.0,
        "park": 125.0,
        "car": 150.0,
        "drive": 175.0,
        "off": round(d, 1),
    }


def write_scenario(path, p):
    with open(path, "w") as out:
        out.write("# the drive's world (written by tools/drive.py)\n")
        out.write("0 speed kmh=50\n")
        out.write(f"{p['impact']} impact g=2.5 axis=x\n")
        out.write(f"{p['park'] - 2} speed kmh=0\n")
        out.write(f"{p['park']} park\n")
        out.write(f"{p['car']} car_pass duration=6\n")
        out.write(f"{p['car']} motion duration=6\n")
        out.write(f"{p['drive']} drive\n")
        out.write(f"{p['drive'] + 1} speed kmh=50\n")


# --------------------------------------------------------------- controller

class Controller:
    """Runs inside the board run: the partner's side of the drive."""

    def __init__(self, args):
        self.args = args
        self.root = os.environ["BOARD_ROOT"]
        self.t0 = int(os.environ.get("BOARD_T0", "0"))
        self.partner = args.partner
        self.edition = args.edition
        self.progress = open(os.path.join(self.root, "drive", "progress.log"), "a", buffering=1)
        self.notices = []          # (time, id, text)
        self.mode = "starting"
        self.lock = threading.Lock()

    def now(self):
        return time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e9 - self.t0 / 1e9 if self.t0 else 0.0

    def say(self, text):
        self.progress.write(json.dumps({"t": round(self.now(), 1), "say": text}) + "\n")

    def listen(self, proc):
        for line in proc.stdout:
            line = line.strip()
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "notice":
                try:
                    nid = int(parts[1])
                except ValueError:
                    continue
                with self.lock:
                    self.notices.append((self.now(), nid, line))
                    if nid == 2041:
                        self.mode = "parking"
                    elif nid == 2042:
                        self.mode = "driving"
                self.progress.write(json.dumps({"t": round(self.now(), 1), "notice": nid, "text": line}) + "\n")

    def seen(self, nid, since=0.0):
        with self.lock:
            return any(n == nid and t >= since for t, n, _ in self.notices)

    def wait_notice(self, nid, since, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.seen(nid, since):
                return True
            time.sleep(0.1)
        self.say(f"no notice {nid} within {limit:.0f} s")
        return False

    def sleep_until(self, t):
        while self.now() < t:
            time.sleep(min(0.2, max(0.0, t - self.now())))

    def send(self, *words):
        self.say("partner: " + " ".join(words))
        subprocess.run([self.partner, "--edition", self.edition, "send", *words],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def tick(self, stop):
        while not stop.is_set():
            files = {}
            for g in GROUPS:
                d = os.path.join(self.root, "mnt", "SD0", g)
                try:
                    files[g] = len([f for f in os.listdir(d) if f.lower().endswith(".avi")])
                except OSError:
                    files[g] = 0
            with self.lock:
                mode, count = self.mode, len(self.notices)
            self.progress.write(json.dumps({"t": round(self.now(), 1), "mode": mode,
                                            "files": files, "notices": count}) + "\n")
            stop.wait(5)

    def run(self):
        p = plan(self.args.duration)
        start = [self.partner, "--edition", self.edition, "start",
                 "--motion", "3", "--parking-cameras", "2", "--drive"]
        proc = subprocess.Popen(start, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.listen, args=(proc,), daemon=True).start()
        stop = threading.Event()
        threading.Thread(target=self.tick, args=(stop,), daemon=True).start()
        self.say("partner started: frame rates, motion level 3, two-camera parking, driving")
        self.wait_notice(2058, 0, 90)

        self.sleep_until(p["manual"])
        self.send("manual-record")

        self.sleep_until(p["park"])
        t = self.now()
        self.send("park-switch", "1")
        self.wait_notice(2041, t, 90)

        self.sleep_until(p["drive"])
        t = self.now()
        self.send("drive-switch-pre")
        self.wait_notice(2037, t, 120)
        self.send("drive-switch-post")
        self.wait_notice(2042, t, 90)

        self.sleep_until(p["off"])
        t = self.now()
        self.send("power-off")
        self.wait_notice(2012, t, 60)
        time.sleep(2)
        stop.set()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        self.say("drive over")
        return 0


# --------------------------------------------------------------- summary

def probe(path):
    """Duration and per-stream packet counts of a recording, by ffprobe."""
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                              "format=duration:stream=index,codec_type,nb_read_packets",
                              "-of", "json", path], capture_output=True, text=True, timeout=60)
        info = json.loads(out.stdout or "{}")
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None
    streams = info.get("streams", [])
    dur = float(info.get("format", {}).get("duration", 0) or 0)
    return dur, streams


def clean(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-map", "0:a?",
                        "-f", "null", "-"], capture_output=True, text=True, timeout=300)
    return r.returncode == 0 and not r.stderr.strip()


def summary(root, check):
    print("\n== recordings")
    recorded = [0, 0]
    total = 0
    for g in GROUPS:
        d = os.path.join(root, "mnt", "SD0", g)
        names = sorted(f for f in os.listdir(d) if f.lower().endswith(".avi")) if os.path.isdir(d) else []
        print(f"{g}: {len(names)} file(s)")
        for n in names:
            path = os.path.join(d, n)
            size = os.path.getsize(path)
            total += 1
            info = probe(path)
            if not info:
                print(f"  {n}  {size / 1e6:8.2f} MB  (ffprobe cannot read it)")
                continue
            dur, streams = info
            video = [int(s.get("nb_read_packets", 0)) for s in streams if s.get("codec_type") == "video"]
            for i, v in enumerate(video[:2]):
                recorded[i] += v
            frames = "+".join(str(v) for v in video) or "0"
            ok = ""
            if check:
                ok = "  clean" if clean(path) else "  ERRORS (ffmpeg -v error)"
            print(f"  {n}  {size / 1e6:8.2f} MB  {dur:6.1f} s  video frames {frames}{ok}")
    print(f"{total} recording(s)")

    produced = {}
    try:
        with open(os.path.join(root, "board", "vpu", "frames")) as f:
            for line in f:
                k, v = line.split()
                produced[k] = int(v)
    except OSError:
        pass
    print("\n== frames")
    print(f"front camera: produced {produced.get('ch0', 0)}, recorded {recorded[0]}")
    print(f"rear camera:  produced {produced.get('ch1', 0)}, recorded {recorded[1]}")
    print("(restarts, mode switches and event cuts lose frames by design; event files repeat the "
          "pre-record; a file under 100 KB is discarded)")

    print("\n== events and notices")
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            for line in f:
                rec = json.loads(line)
                if "notice" in rec:
                    nid = rec["notice"]
                    print(f"  {rec['t']:7.1f} s  {nid} {NOTICE_NAMES.get(nid, '')}")
                elif "say" in rec:
                    print(f"  {rec['t']:7.1f} s  {rec['say']}")
    except OSError:
        pass


def follow(path, stop):
    """Prints the controller's progress as it arrives."""
    pos = 0
    last, shown = None, -1e9
    while not stop.is_set():
        try:
            with open(path) as f:
                f.seek(pos)
                for line in f:
                    if not line.endswith("\n"):
                        break
                    pos += len(line)
                    rec = json.loads(line)
                    if "mode" in rec:
                        files = ", ".join(f"{k} {v}" for k, v in rec["files"].items() if v)
                        state = f"mode {rec['mode']:8}  files: {files or 'none'}  notices: {rec['notices']}"
                        if state != last or rec["t"] - shown >= 30:
                            print(f"[{rec['t']:6.1f} s] {state}", flush=True)
                            last, shown = state, rec["t"]
                    elif "notice" in rec:
                        nid = rec["notice"]
                        print(f"[{rec['t']:6.1f} s] notice {nid} {NOTICE_NAMES.get(nid, '')}", flush=True)
                    elif "say" in rec:
                        print(f"[{rec['t']:6.1f} s] {rec['say']}", flush=True)
        except OSError:
            pass
        stop.wait(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--edition", choices=["varlo260", "qlt580"], default="varlo260")
    ap.add_argument("--duration", type=float, default=240, help="seconds until the power-off (at least 200)")
    ap.add_argument("--scenario", help="a scenario file to use instead of the drive's own")
    ap.add_argument("--root", help="the board root to lay, use and keep")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--check", action="store_true", help="also decode every recording with ffmpeg")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--partner", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.inner:
        return Controller(args).run()

    args.build = os.path.abspath(args.build)
    board = os.path.join(args.build, "board", "cli", "board")
    recorder = os.path.join(args.build, args.edition, "mobrec_app")
    partner = os.path.join(args.build, "mobrec_app", "partner", "mobrec_partner")
    for p in (board, recorder, partner):
        if not os.access(p, os.X_OK):
            print(f"drive: {p} is not built", file=sys.stderr)
            return 1
    root = os.path.abspath(args.root or tempfile.mkdtemp(prefix="drive-root-", dir=args.build))
    if os.path.exists(root) and os.listdir(root):
        shutil.rmtree(root)
    os.makedirs(root, exist_ok=True)
    subprocess.run([board, "init", root], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(root, "drive"), exist_ok=True)
    p = plan(args.duration)
    scenario = os.path.join(root, "drive", "drive.scn")
    if args.scenario:
        shutil.copy(args.scenario, scenario)
    else:
        write_scenario(scenario, p)

    print(f"drive: {args.edition} recorder on the simulated board at {root}")
    print(f"drive: impact at {p['impact']} s, manual recording at {p['manual']} s, parking at "
          f"{p['park']} s (car passing the rear camera at {p['car']} s), driving again at "
          f"{p['drive']} s, power-off at {p['off']} s")
    console = os.path.join(root, "drive", "console.log")
    progress = os.path.join(root, "drive", "progress.log")
    open(progress, "w").close()
    stop = threading.Event()
    t = threading.Thread(target=follow, args=(progress, stop), daemon=True)
    t.start()
    cmd = [board, "run", root, "--scenario", scenario, "--until", "any",
           "--timeout", str(int(p["off"] + 240)), "--",
           sys.executable, os.path.abspath(__file__), "--inner", "--edition", args.edition,
           "--duration", str(args.duration), "--partner", partner, ":::", recorder]
    with open(console, "w") as out:
        rc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode
    time.sleep(1.5)
    stop.set()
    t.join()
    print(f"drive: the run ended (status {rc}); the programs' output is in {console}")
    summary(root, args.check)
    print(f"\nThe board root is kept at {root}; the recordings are under {root}/mnt/SD0 "
          "(ffplay or any AVI player opens them).")
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A recording drive on the simulated board.

Lays a board root and runs, in one private IPC namespace, the recorder, the
front panel of its edition and this script's own controller, all following
one scenario (default scenarios/drive.scn; scenarios/README.md has the
format). The board's devices read the world from it (speed, an impact,
parking, a car passing the rear camera, the GPS route, a touch); the
controller plays the user-interface partner's part: once the front panel has
made the overlay segment it starts `mobrec_partner start` (which sends what
the recorder needs before it records, writes the overlay record's fields and
answers the confirmations), then the scenario's steps at their times
(`manual` recording, `park`, `drive`, `playback`, the power-off `off`, after
which it raises the front panel's SHUTDOWN event) and reports the notices.
Progress is shown while it runs; at the end a summary lists the recordings
per folder (sizes, durations, frames, the G-sensor peak of event files), the
events, the cameras' frames against the frames recorded, the GPS track, the
lane alerts and the speaker's plays, the playback, the front panel (its
start, the micro-controller link, its reboots), a labelled contact sheet and
the notices; drive/summary.json under the root holds the same. Every frame a
camera made that is in no file is explained by its reason (before the first
file, parked without an event, a discarded short file, at the power-off); a
frame in no file for no such reason fails the drive, as does a file that
does not decode with --check, and a front panel that did not start, went
silent on its link, rebooted the board during the drive or was gone at the
end.

With --rate R the board's clock (and so the recorder, the devices and the
controller) runs R times as fast as the host's: the same drive in 1/R of the
time.

Usage: tools/drive.py [--edition varlo260|qlt580] [--duration S] [--rate R]
                      [--scenario FILE] [--root DIR] [--build DIR] [--check]
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS = ["Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"]
NOTICE_NAMES = {
    2000: "start-up hand-shake", 2001: "recorder up", 2004: "mode differs from ACC", 2006: "record stop confirmed",
    2012: "recorder closed", 2037: "driving switch, first step done", 2041: "parking",
    2042: "driving", 2046: "playback's channel switched", 2052: "playback's frame rate",
    2058: "recording ready", 2059: "normal file start", 2060: "normal file end",
    2061: "motion file start", 2062: "motion file end", 2063: "event file start",
    2064: "event file end", 2047: "playback at the file's end", 2048: "playback stopped",
    2053: "playback's frames in the file", 7012: "lane departure alert",
}


ACTIONS = ("start", "manual", "park", "drive", "playback", "off")
# The lane settings: the band's rows and the tyre points (the recorder's
# control loop moves them by its margin: 30 in Varlo260, 15 in QLT580).
LANE_TYRES = {"varlo260": (170, 330), "qlt580": (185, 315)}
# The moments of the LCD kept as pictures (board time, name); the playback's
# own are taken by its step.
SHOTS = ((15.0, "main"), (43.0, "event"), (145.0, "parking"))
DEFAULT_SCENARIO = os.path.join(TOP, "scenarios", "drive.scn")
DEFAULT_OFF = 240.0
OVERLAY_KEY = 1577


def read_scenario(path):
    """The scenario's events as (time, name, words, keys), in file order.

    The board checks the file itself (`board run` refuses a faulty one); here
    only what the drive needs is read: a line is TIME NAME [WORD ...]
    [KEY=VALUE ...], '#' starts a comment.
    """
    events = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if len(line) < 2:
                continue
            try:
                t = float(line[0])
            except ValueError:
                raise SystemExit(f"drive: {path} line {number}: the time is not a number")
            words, keys = [], {}
            for tok in line[2:]:
                if "=" in tok[1:]:
                    k, v = tok.split("=", 1)
                    keys[k] = v
                else:
                    words.append(tok)
            events.append((t, line[1], words, keys))
    return events


def plan(events, duration):
    """The partner's side of the drive, from the scenario: (time, action, keys)
    in time order.  `duration`, when given, is the power-off's time (it
    replaces the scenario's `off`); without either the power-off is at 240 s.
    """
    steps = [(t, n, k) for t, n, _, k in events if n in ACTIONS and n != "off"]
    offs = [t for t, n, _, _ in events if n == "off"]
    off = float(duration) if duration is not None else (offs[0] if offs else DEFAULT_OFF)
    last = max([t for t, _, _ in steps], default=0.0)
    if off <= last:
        raise SystemExit(f"drive: the power-off at {off:g} s would come before the drive's last step at {last:g} s")
    steps.sort(key=lambda s: s[0])
    return steps + [(off, "off", {})]


def describe(events, steps):
    said = {"impact": "impact", "manual": "manual recording", "park": "parking",
            "drive": "driving again", "car_pass": "a car passing the rear camera",
            "lane_drift": "a lane drift", "mic": "a tone at the microphone",
            "playback": "the event file played", "touch": "a tap on the front panel", "off": "power-off"}
    parts = [f"{said[n]} at {t:g} s" for t, n, _, _ in events if n in said and n != "off"]
    parts.append(f"power-off at {steps[-1][0]:g} s")
    return ", ".join(parts)


def write_scenario(src, dst, off):
    """The scenario as the board reads it, its `off` at the drive's power-off."""
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            body = line.split("#", 1)[0].split()
            if len(body) >= 2 and body[1] == "off":
                continue
            out.write(line if line.endswith("\n") else line + "\n")
        out.write(f"{off:g} off\n")


# --------------------------------------------------------------- controller

class Controller:
    """Runs inside the board run: the partner's side of the drive."""

    def __init__(self, args):
        self.args = args
        self.root = os.environ["BOARD_ROOT"]
        self.t0 = int(os.environ.get("BOARD_T0", "0"))
        self.rate = float(os.environ.get("BOARD_RATE", "1") or 1)
        self.partner = args.partner
        self.edition = args.edition
        self.progress = open(os.path.join(self.root, "drive", "progress.log"), "a", buffering=1)
        self.notices = []          # (time, id, text)
        self.mode = "starting"
        self.lock = threading.Lock()
        self.display_png = args.display_png
        self.shots = os.path.join(self.root, "drive", "shots")
        os.makedirs(self.shots, exist_ok=True)

    def now(self):
        """Seconds of the board's clock since the run's start."""
        if not self.t0:
            return 0.0
        return (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - self.t0) / 1e9 * self.rate

    def board_wall(self):
        """The board's wall clock (seconds), as the run's clock file gives it:
        the board's monotonic clock plus the offset every program shares."""
        mono = self.t0 + (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - self.t0) * self.rate
        try:
            with open(os.path.join(self.root, "board", "clock"), "rb") as f:
                rec = f.read(64)
            offset = struct.unpack_from("<q", rec, 24)[0]
        except (OSError, struct.error):
            return time.time()
        return (mono + offset) / 1e9

    def pause(self, board_seconds):
        """Sleeps for seconds of the board's clock."""
        time.sleep(max(0.0, board_seconds) / self.rate)

    def say(self, text, digits=1):
        self.progress.write(json.dumps({"t": round(self.now(), digits), "say": text}) + "\n")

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
                    # in the progress log before anyone waiting for it sees it
                    t = self.now()
                    self.progress.write(json.dumps({"t": round(t, 3), "notice": nid, "text": line}) + "\n")
                    self.notices.append((t, nid, line))
                    if nid == 2041:
                        self.mode = "parking"
                    elif nid == 2042:
                        self.mode = "driving"

    def seen(self, nid, since=0.0):
        with self.lock:
            return any(n == nid and t >= since for t, n, _ in self.notices)

    def wait_notice(self, nid, since, limit):
        end = self.now() + limit
        while self.now() < end:
            if self.seen(nid, since):
                return True
            self.pause(0.1)
        self.say(f"no notice {nid} within {limit:.0f} s")
        return False

    def sleep_until(self, t):
        while self.now() < t:
            self.pause(min(0.2, t - self.now()))

    def send(self, *words):
        self.say("partner: " + " ".join(words))
        subprocess.run([self.partner, "--edition", self.edition, "send", *words],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def shot(self, name):
        """The LCD's picture now, as drive/shots/NAME.png."""
        if not self.display_png:
            return
        out = os.path.join(self.shots, f"lcd-{name}.png")
        r = subprocess.run([self.display_png, self.root, "lcd", out], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        self.say(f"LCD picture {name}" + ("" if r.returncode == 0 else " failed"))

    def shooter(self, stop):
        for t, name in SHOTS:
            while self.now() < t and not stop.is_set():
                stop.wait(0.2 / self.rate)
            if stop.is_set():
                return
            self.shot(name)

    def lane_settings(self):
        left, right = LANE_TYRES[self.edition]
        for words in (("ldws-top", "136"), ("ldws-bottom", "206"), ("ldws-left-tire", str(left)),
                      ("ldws-right-tire", str(right)), ("ldws-autocal", "0"), ("ldws-enable", "1"), ("ldws-on",)):
            self.send(*words)

    def event_file(self):
        d = os.path.join(self.root, "mnt", "SD0", "Event")
        try:
            names = sorted(f for f in os.listdir(d) if f.lower().endswith(".avi"))
        except OSError:
            names = []
        return "/mnt/SD0/Event/" + names[0] if names else None

    def playback(self):
        """The impact's event file played: play, pause and resume, a seek to
        the middle, the channel switch, the stop."""
        path = self.event_file()
        if not path:
            self.say("no event file to play")
            return False
        t = self.now()
        self.send("play", path)
        self.pause(5)
        self.shot("playback")
        self.send("player-pause")
        self.pause(2)
        self.send("player-pause")
        self.pause(2)
        self.send("player-seek", "50")
        self.pause(3)
        switched = self.now()
        self.send("player-switch")
        # The other channel is shown from its next key frame after the
        # switch's confirmation: kept a while after it.
        self.wait_notice(2046, switched, 5)
        self.pause(max(2.0, switched + 3 - self.now()))
        self.shot("playback-switched")
        self.send("player-quit")
        self.pause(2)
        return True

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
            stop.wait(5 / self.rate)

    def step(self, action, keys):
        """One step of the partner's side; False when the recorder did not answer."""
        t = self.now()
        self.progress.write(json.dumps({"t": round(t, 3), "step": action}) + "\n")
        if action == "manual":
            self.send("manual-record")
            return self.wait_notice(2063, t, 20)
        if action == "park":
            self.send("park-switch", "1")
            return self.wait_notice(2041, t, 90)
        if action == "drive":
            self.send("drive-switch-pre")
            ok = self.wait_notice(2037, t, 120)
            self.send("drive-switch-post")
            return self.wait_notice(2042, t, 90) and ok
        if action == "playback":
            return self.playback()
        if action == "off":
            self.send("power-off")
            closed = self.wait_notice(2012, t, 60)
            # The front panel's part of the power-off: its SHUTDOWN event
            # (command 2 to the micro-controller).
            return self.panel_event("SHUTDOWN") and closed
        return True

    def panel_event(self, name):
        """Raises the front panel's outside event "KEVOINPUTEVENT.NAME"
        through its GUI layer's socket; False when it is not answered."""
        import socket
        path = os.path.join(self.root, "board", "disko", "panel.sock")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(path)
                s.sendall(f"event {name}\n".encode())
                answer = s.recv(256).decode(errors="replace").strip()
        except OSError as e:
            answer = str(e)
        self.say(f"front panel: event {name}: {answer}")
        return answer == "ok"

    def overlay_segment(self, limit):
        """Waits until the front panel has made (and cleared) the overlay
        segment 1577; False after `limit` board seconds."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        end = self.now() + limit
        while self.now() < end:
            if libc.shmget(OVERLAY_KEY, 0, 0) >= 0:
                self.pause(0.5)   # made, attached and cleared at once
                return True
            self.pause(0.1)
        return False

    def run(self):
        steps = plan(read_scenario(self.args.scenario), self.args.duration)
        setup = next((k for _, n, k in steps if n == "start"), {})
        motion = setup.get("motion", "3")
        cameras = setup.get("parking_cameras", "2")
        # The front panel makes the overlay segment and clears it at its
        # start; the partner writes the user-interface fields after that.
        failed = False
        if self.overlay_segment(30):
            self.say("front panel: the overlay segment 1577 is there")
        else:
            self.say("front panel: no overlay segment 1577 within 30 s")
            failed = True
        start = [self.partner, "--edition", self.edition, "start",
                 "--motion", motion, "--parking-cameras", cameras, "--drive", "--no-overlay",
                 # the overlay line's GPS fields; utcOffset 12 (UTC) for the clock the fix sets
                 "--gps", "1", "--utc-offset", "12"]
        proc = subprocess.Popen(start, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.listen, args=(proc,), daemon=True).start()
        stop = threading.Event()
        threading.Thread(target=self.tick, args=(stop,), daemon=True).start()
        self.say(f"partner started: frame rates, motion level {motion}, "
                 f"{'two-camera' if cameras == '2' else 'one-camera'} parking, driving")
        failed = not self.wait_notice(2058, 0, 90) or failed
        # The normal colour key: the live picture shows through the front
        # panel's main screen where it has that colour (the QLT580 recorder
        # sets no key at its start).
        self.send("chromakey", "0")
        self.lane_settings()
        threading.Thread(target=self.shooter, args=(stop,), daemon=True).start()

        for t, action, keys in steps:
            if action == "start":
                continue
            self.sleep_until(t)
            if not self.step(action, keys):
                failed = True
        self.pause(2)   # notices after the last step are listed too
        stop.set()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        # to the ms: the board's stop (and the front panel's reboot) follows it
        self.say("drive over" + (" (the recorder missed a step)" if failed else ""), 3)
        return 1 if failed else 0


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


MUXER_RETIME = "Application provided invalid, non monotonically increasing dts to muxer in stream "
EMPTY_STREAM = "Cannot determine format of input stream 0:"


def _ffmpeg_null(path, maps, extra=()):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *maps, *extra, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=300)
    return r.returncode, [l for l in r.stderr.splitlines() if l.strip()]


def _probe(path, *args):
    r = subprocess.run(["ffprobe", "-v", "error", *args, "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=120)
    return [l for l in r.stdout.splitlines() if l.strip()]


def _count(text):
    """A count as ffprobe prints it: "N/A" (a stream without a packet) is 0."""
    text = str(text).strip()
    return int(text) if text.isdigit() else 0


def _rate(text):
    n, _, d = text.partition("/")
    try:
        return float(n) / float(d)
    except (ValueError, ZeroDivisionError):
        return 0.0


def clean(path):
    """True when ffmpeg decodes every video and audio stream without an error
    (`ffmpeg -v error -i F -map 0:v -map 0:a? -f null -` prints nothing).  Two
    complaints of ffmpeg's own are told apart, each only when shown to be that
    (the same rule as the tests'): the null output's re-timing onto a grid
    rate below the declared one (accepted when the guess is below and the
    decode on the file's own time base is silent), and a declared video stream
    without a frame (accepted when ffprobe counts none in it and the other
    streams decode cleanly)."""
    maps = ["-map", "0:v", "-map", "0:a?"]
    for attempt in range(2):
        status, lines = _ffmpeg_null(path, maps)
        retime = [l for l in lines if MUXER_RETIME in l]
        empty = [l for l in lines if EMPTY_STREAM in l or "Error marking filters as finished" in l]
        if len(retime) + len(empty) != len(lines) or (status != 0 and not empty):
            return False
        if empty:
            packets = [_count(x) for x in _probe(path, "-count_packets", "-select_streams", "v",
                                                 "-show_entries", "stream=nb_read_packets")]
            if attempt or not any(packets):
                return False
            maps = [a for i, n in enumerate(packets) if n for a in ("-map", "0:v:%d" % i)] + ["-map", "0:a?"]
            continue
        for l in retime:
            stream = "v:%d" % int(l.split(MUXER_RETIME, 1)[1].split(":")[0])
            rates = _probe(path, "-select_streams", stream, "-show_entries", "stream=r_frame_rate,avg_frame_rate")
            guess, _, declared = (rates[0] if rates else "").partition(",")
            if not _rate(guess) < _rate(declared):
                return False
        if retime:
            status, lines = _ffmpeg_null(path, maps, ("-enc_time_base", "-1"))
            return status == 0 and not lines
        return True
    return False


FSH_STARTCODE = 0x000001FF
FSH_VERSION = 0x03260A


def frame_headers(path):
    """The frame headers of a recording's data chunks ("NNtx", 72 bytes), read
    through its index: (channel, seconds, ms, sequence, g-sensor x, y, z) each;
    None when the file has no index, and a count of data chunks that are no
    frame header (a wrong start code or version).  Each header also carries
    its GPS fix: (speed km/h, latitude, longitude, UTC seconds) at [7]."""
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < 2060 or b[2036:2040] != b"LIST":
        return None, 0
    idx = 2044 + struct.unpack_from("<I", b, 2040)[0]
    if idx + 8 > len(b) or b[idx:idx + 4] != b"idx1":
        return None, 0
    n = struct.unpack_from("<I", b, idx + 4)[0] // 16
    headers, bad = [], 0
    for i in range(n):
        e = idx + 8 + 16 * i
        if e + 16 > len(b):
            break
        tag = b[e:e + 4]
        off, size = struct.unpack_from("<II", b, e + 8)
        if tag[2:] != b"tx" or size != 72 or off + 8 + 72 > len(b):
            continue
        w = struct.unpack_from("<10I3fI3fI", b, off + 8)
        if w[0] != FSH_STARTCODE or (w[1] & 0xFFFFFF) != FSH_VERSION:
            bad += 1
            continue
        headers.append((w[2] & 0xF, w[3], w[6] >> 16, w[1] >> 24, w[10], w[11], w[12],
                        (w[14], w[15], w[16], w[17])))
    return headers, bad


REASONS = ("before the first file", "parked without an event", "a discarded short file", "at the power-off")


def timeline(root):
    """What the frames in no file are explained by: the controller's steps
    and notices (board seconds) and the recordings the file manager removed
    as too short (the wall time their names carry)."""
    steps, notices = [], []
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            for line in f:
                rec = json.loads(line)
                if "step" in rec:
                    steps.append((rec["t"], rec["step"]))
                elif "notice" in rec:
                    notices.append((rec["t"], rec["notice"]))
    except (OSError, ValueError):
        pass
    parked = []   # [from, to): a park step up to the driving confirmation after the next drive step
    for t, action in steps:
        if action == "park":
            parked.append([t, float("inf")])
        elif action == "drive" and parked and parked[-1][1] == float("inf"):
            confirm = [n for n in notices if n[1] == 2042 and n[0] >= t]
            parked[-1][1] = confirm[0][0] if confirm else float("inf")
    off = next((t for t, action in steps if action == "off"), float("inf"))
    removed = []
    try:
        with open(os.path.join(root, "drive", "console.log"), errors="replace") as f:
            for line in f:
                at = line.find("[FILE  Removed] ")
                if at < 0:
                    continue
                name = os.path.basename(line[at + 16:].split("(")[0].strip())
                try:
                    removed.append(time.mktime(time.strptime(name[:18].replace("T", "-"), "%Y%m%d-%Hh%Mm%Ss")))
                except ValueError:
                    pass
    except OSError:
        pass
    return parked, off, removed


def frames_in_no_file(root, distinct):
    """The cameras' frames (the simulated encoder's "/board/vpu/frame_log":
    channel, sequence, capture seconds and ms, board seconds) that are in no
    file, in runs of consecutive frames, each run with its reason (None when
    nothing explains it).  None when the log is missing."""
    made = {0: [], 1: []}
    try:
        with open(os.path.join(root, "board", "vpu", "frame_log")) as f:
            for line in f:
                w = line.split()
                if len(w) == 5 and int(w[0]) in made:
                    made[int(w[0])].append((int(w[2]), int(w[3]), int(w[1]), float(w[4])))
    except (OSError, ValueError):
        return None
    parked, off, removed = timeline(root)
    result = {}
    for c, frames in made.items():
        runs, run = [], []
        for i, fr in enumerate(frames):
            if fr[:3] in distinct[c]:
                if run:
                    runs.append(run)
                    run = []
            else:
                run.append(i)
        if run:
            runs.append(run)
        out = []
        for r in runs:
            first, last = frames[r[0]], frames[r[-1]]
            t0, t1 = first[3], last[3]
            reason = None
            if r[0] == 0:
                reason = REASONS[0]
            elif r[-1] == len(frames) - 1 and t0 >= off - 0.5:
                reason = REASONS[3]
            elif any(a - 0.5 <= t0 and t1 <= b + 1.0 for a, b in parked):
                reason = REASONS[1]
            elif any(first[0] - 2 <= n <= last[0] + 1 for n in removed):
                reason = REASONS[2]
            out.append({"frames": len(r), "from": round(t0, 3), "to": round(t1, 3), "reason": reason,
                        "first": {"sec": first[0], "ms": first[1], "seq": first[2]}})
        result[c] = {"produced": len(frames), "runs": out}
    return result


def summary(root, check, run=None, edition="varlo260"):
    """Prints the recordings, the events and the frames; writes the same into
    drive/summary.json.  Returns the count of faulty files."""
    print("\n== recordings")
    distinct = [set(), set()]
    track = {}                 # UTC second -> (speed, latitude, longitude), the front camera's headers
    listed, faults = [], 0
    for g in GROUPS:
        d = os.path.join(root, "mnt", "SD0", g)
        names = sorted(f for f in os.listdir(d) if f.lower().endswith(".avi")) if os.path.isdir(d) else []
        print(f"{g}: {len(names)} file(s)")
        for n in names:
            path = os.path.join(d, n)
            size = os.path.getsize(path)
            rec = {"folder": g, "name": n, "path": path, "bytes": size}
            listed.append(rec)
            info = probe(path)
            headers, bad = frame_headers(path)
            if not info or headers is None:
                print(f"  {n}  {size / 1e6:8.2f} MB  (unreadable: {'no index' if headers is None else 'ffprobe'})")
                faults += 1
                continue
            dur, streams = info
            video = [_count(s.get("nb_read_packets", 0)) for s in streams if s.get("codec_type") == "video"]
            per = [sum(1 for h in headers if h[0] == c) for c in (0, 1)]
            for h in headers:
                if h[0] in (0, 1):
                    distinct[h[0]].add((h[1], h[2], h[3]))
            rest = [h for h in headers if h[0] == 0]
            for h in rest:
                if h[7][3] and h[7][1]:
                    track[h[7][3]] = h[7][:3]
            peak = max((max(abs(h[4]), abs(h[5]), abs(h[6] - 1.0)) for h in rest), default=0.0)
            rec.update(seconds=round(dur, 2), video_frames=video, frame_headers=per, bad_headers=bad,
                       gsensor_peak=round(peak, 3))
            ok = ""
            if check:
                rec["clean"] = clean(path)
                ok = "  clean" if rec["clean"] else "  ERRORS (ffmpeg -v error)"
                faults += not rec["clean"]
            if bad:
                faults += 1
                ok += f"  {bad} data chunk(s) without a frame header"
            frames = "+".join(str(v) for v in video) or "0"
            g_text = f"  G peak {peak:4.2f} g" if g != "Normal" else ""
            print(f"  {n}  {size / 1e6:8.2f} MB  {dur:6.1f} s  video frames {frames}{g_text}{ok}")
    print(f"{len(listed)} recording(s)")

    events = [r for r in listed if r["folder"] in ("Event", "Parking", "Motion", "Camcorder")]
    kinds = {"Event": "impact while driving", "Parking": "impact while parked",
             "Motion": "motion while parked", "Camcorder": "manual recording"}
    print("\n== events")
    for r in events:
        print(f"  {r['name']}  {kinds[r['folder']]}, {r.get('seconds', 0):.1f} s, "
              f"G-sensor peak {r.get('gsensor_peak', 0):.2f} g in its frame headers")
    if not events:
        print("  none")

    produced = {}
    try:
        with open(os.path.join(root, "board", "vpu", "frames")) as f:
            for line in f:
                k, v = line.split()
                produced[k] = int(v)
    except (OSError, ValueError):
        pass
    print("\n== frames (the cameras' encoded frames against the distinct frames in the files)")
    frames = {}
    missing = frames_in_no_file(root, distinct)
    if missing is None:
        print("  the encoder's frame log (/board/vpu/frame_log) is missing: frames in no file are not explained")
        faults += 1
    for c, label in ((0, "front camera"), (1, "rear camera ")):
        made, kept = produced.get(f"ch{c}", 0), len(distinct[c])
        frames[f"ch{c}"] = {"produced": made, "recorded": kept}
        print(f"  {label}: produced {made}, recorded {kept} ({made - kept} in no file)")
        if missing is None:
            continue
        runs = missing[c]["runs"]
        by = {r: sum(x["frames"] for x in runs if x["reason"] == r) for r in REASONS}
        unexplained = [x for x in runs if x["reason"] is None]
        frames[f"ch{c}"].update(in_no_file=by, unexplained=sum(x["frames"] for x in unexplained), runs=runs)
        print("    in no file: " + ", ".join(f"{by[r]} {r}" for r in REASONS) +
              f"; {frames[f'ch{c}']['unexplained']} unexplained")
        for x in unexplained:
            print(f"    UNEXPLAINED: {x['frames']} frame(s) in no file at {x['from']:.2f}-{x['to']:.2f} s "
                  f"(from sequence {x['first']['seq']} at {x['first']['sec']}.{x['first']['ms']:03d})")
        faults += len(unexplained)

    gps = gps_track(track)
    lane = lane_and_sound(root)
    played = playback_frames(root)
    panel = front_panel(root, edition)
    faults += panel["faults"]
    sheet = contact_sheet(root, listed)

    print("\n== notices")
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
    with open(os.path.join(root, "drive", "summary.json"), "w") as out:
        json.dump({"recordings": listed, "frames": frames, "gps": gps, "lane": lane, "playback": played,
                   "front_panel": panel, "contact_sheet": sheet, "faults": faults, "run": run or {}}, out, indent=1)
    return faults


def gps_track(track):
    """The GPS track the frame headers carry: one point per second of a fix."""
    import math
    print("\n== GPS track (the front camera's frame headers)")
    points = sorted(track.items())
    out = {"points": len(points)}
    if not points:
        print("  no point with a fix")
        return out
    dist = 0.0
    for (_, a), (_, b) in zip(points, points[1:]):
        dlat = math.radians(b[1] - a[1])
        dlon = math.radians(b[2] - a[2]) * math.cos(math.radians(a[1]))
        dist += 6371000.0 * math.hypot(dlat, dlon)
    gaps = [(t1 - t0) for (t0, _), (t1, _) in zip(points, points[1:]) if t1 - t0 > 2]
    speeds = sorted({round(p[0]) for _, p in points})
    first = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(points[0][0]))
    last = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(points[-1][0]))
    out.update(distance_m=round(dist, 1), first_utc=first, last_utc=last, gaps_s=gaps,
               speeds_kmh=speeds)
    print(f"  {len(points)} point(s), {dist / 1000:.3f} km, UTC {first} to {last}")
    print(f"  speeds (km/h, rounded): {', '.join(str(v) for v in speeds)}")
    print(f"  gaps without a fix: {', '.join(f'{g} s' for g in gaps) or 'none'}")
    return out


def lane_and_sound(root):
    """The lane alerts the partner heard and the speaker's sound (sox)."""
    print("\n== lane warning and the speaker")
    alerts = 0
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            alerts = sum(1 for line in f if json.loads(line).get("notice") == 7012)
    except (OSError, ValueError):
        pass
    out = {"alerts": alerts}
    wav = os.path.join(root, "sim", "sound", "speaker.wav")
    size = os.path.getsize(wav) if os.path.isfile(wav) else 0
    out["speaker_bytes"] = size
    print(f"  lane alerts (notice 7012): {alerts}")
    if size > 44:
        r = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True, timeout=60)
        stats = {}
        for line in r.stderr.splitlines():
            k, _, v = line.partition(":")
            if v.strip():
                stats[k.strip()] = v.strip()
        out["sox"] = stats
        keep = ("Length (seconds)", "Maximum amplitude", "RMS     amplitude", "Rough   frequency")
        print(f"  speaker ({size} bytes): " + ", ".join(f"{k.split()[0].lower()} {stats[k]}" for k in keep if k in stats))
        total = (size - 44) / 2 / SPEAKER_RATE
        out["plays"] = speaker_plays(root, total)
        for p in out["plays"]:
            print(f"    {p['seconds']:5.2f} s from {p['at']:6.1f} s: {p['what']}")
    else:
        print("  the speaker played nothing")
    return out


SPEAKER_RATE = 22050


def speaker_plays(root, total):
    """What the speaker played, from the sound card's trace: each run of the
    playback stream (from its start to its underrun, the last one to the
    speaker file's end) with its start (board seconds), length and what it
    was: the played file's sound while a playback step ran, else an alert."""
    runs, start = [], None
    try:
        with open(os.path.join(root, "trace.log"), errors="replace") as f:
            for line in f:
                if "\ttcc pcm playback\t" not in line:
                    continue
                w = line.rstrip("\n").split("\t")
                if len(w) < 5:
                    continue
                if w[3] == "alsa start":
                    start = float(w[0])
                elif w[3] == "alsa xrun" and start is not None:
                    played = next((x for fld in w[4:] for x in fld.split() if x.startswith("played=")), "played=0")
                    runs.append([start, int(played[7:]) / SPEAKER_RATE])
                    start = None
    except (OSError, ValueError):
        return []
    if start is not None:
        runs.append([start, max(0.0, total - sum(r[1] for r in runs))])
    playing = []
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            for line in f:
                rec = json.loads(line)
                if rec.get("step") == "playback":
                    playing.append([rec["t"], float("inf")])
                elif rec.get("notice") == 2048 and playing and playing[-1][1] == float("inf"):
                    playing[-1][1] = rec["t"]
    except (OSError, ValueError):
        pass
    return [{"at": round(t, 2), "seconds": round(n, 2),
             "what": "the played file's sound" if any(a <= t <= b for a, b in playing) else "an alert sound"}
            for t, n in runs]


def front_panel(root, edition):
    """The front panel's part of the drive: its start, the micro-controller
    link on the wire (the trace), its reboots.  Faults: no complete start, no
    command 2 at its end, a silent link, a reboot before the drive's end, or
    no front panel left at the end (the board's stop finds it running: its
    signal handler's reboot)."""
    print(f"\n== front panel (frontend_{edition})")
    out = {"started": False, "heartbeats": 0, "commands_2": 0, "reports": 0, "reboots": [], "faults": 0}
    try:
        with open(os.path.join(root, "drive", "console.log"), errors="replace") as f:
            console = f.read()
    except OSError:
        console = ""
    out["started"] = "Creator ... Complete" in console
    failures = ("loading XML Error", "loadDialog() Error", "init() Error", "shmget Error", "shmat Error")
    out["errors"] = [l.strip() for l in console.splitlines()
                     if ("SysCtrl" in l or "PopupCtrl" in l) and any(e in l for e in failures)][:10]
    cmd2 = []
    try:
        with open(os.path.join(root, "trace.log"), errors="replace") as f:
            for line in f:
                if "\t/dev/ttyTCC2\t" not in line:
                    continue
                w = line.rstrip("\n").split("\t")
                if len(w) < 5 or not w[1].startswith("frontend"):
                    continue
                if w[3] == "rx":
                    out["reports"] += 1
                elif w[3] == "tx":
                    b = w[4].split()
                    for i in range(0, len(b) - 3, 4):
                        if b[i + 1] == "01":
                            out["heartbeats"] += 1
                        elif b[i + 1] == "02":
                            out["commands_2"] += 1
                            cmd2.append(float(w[0]))
    except (OSError, ValueError):
        pass
    first_cmd2 = cmd2[0] if cmd2 else None
    out["command_2_at"] = cmd2
    touches = 0
    try:
        with open(os.path.join(root, "trace.log"), errors="replace") as f:
            for line in f:
                if "\t/dev/input/event0\tread\t" in line:
                    w = line.rstrip("\n").split("\t")
                    try:
                        touches += max(0, int(w[-1].split()[0])) // 24   # input_event records
                    except (ValueError, IndexError):
                        pass
    except OSError:
        pass
    out["touch_records"] = touches
    end = off = None
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            for line in f:
                rec = json.loads(line)
                if rec.get("say", "").startswith("drive over"):
                    end = rec["t"]
                elif rec.get("step") == "off":
                    off = rec["t"]
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(root, "board", "power", "reboot")) as f:
            for line in f:
                w = line.strip().split("\t")
                if len(w) >= 3:
                    out["reboots"].append({"t": float(w[0]), "program": w[1], "how": w[2]})
    except (OSError, ValueError):
        pass
    # The board's stop comes after the controller's end ("drive over", to
    # the ms; the reboot record's time is to the µs).
    early = [r for r in out["reboots"] if end is None or r["t"] < end - 0.001]
    at_end = [r for r in out["reboots"] if r not in early and r["program"].startswith("frontend")]
    print(f"  start: {'complete (Creator ... Complete)' if out['started'] else 'NOT COMPLETE'}"
          + (f", command 2 at {first_cmd2:.1f} s" if first_cmd2 is not None else ", no command 2"))
    print(f"  micro-controller link: {out['reports']} report(s) heard, {out['heartbeats']} heartbeat(s) "
          f"(command 1), {out['commands_2']} command 2 (at " + ", ".join(f"{t:.1f} s" for t in cmd2) + ")")
    shutdown = any(t >= off for t in cmd2) if off is not None else False
    print("  power-off: " + ("the SHUTDOWN event's command 2 sent" if shutdown else "NO command 2 after the power-off"))
    print(f"  touch screen: {touches} input record(s) read (no control of the main screen takes a touch)")
    for e in out["errors"]:
        print(f"  {e}")
    faults_seen = len(out["errors"])
    for r in early:
        print(f"  REBOOT at {r['t']:.1f} s by {r['program']} ({r['how']}): every program of the run was ended")
    if at_end:
        print(f"  running to the end: its signal handler's reboot at the board's stop ({at_end[0]['t']:.1f} s)")
    else:
        print("  NOT RUNNING at the end (no reboot by its signal handler at the board's stop)")
    faults = (not out["started"]) + (first_cmd2 is None) + len(early) + (not at_end) + faults_seen + (not shutdown)
    # one heartbeat after every wait of at most a second on the port
    if end is not None and out["heartbeats"] < 0.8 * end:
        print(f"  a silent link: {out['heartbeats']} heartbeat(s) in {end:.0f} s")
        faults += 1
    out["faults"] = faults
    return out


def playback_frames(root):
    """The frames the playback pushed to the decoder, from the board's trace."""
    n = 0
    try:
        with open(os.path.join(root, "trace.log"), errors="replace") as f:
            n = sum(1 for line in f if "/dev/vpu_dec" in line and "V_DECODER_STREAM_PUSH" in line)
    except OSError:
        pass
    print(f"\n== playback: {n} frame(s) pushed to the decoder and shown")
    return {"frames": n}


LCD_LABELS = {"main": "main screen", "event": "an event being recorded", "parking": "parked",
              "playback": "playback of the event file", "playback-switched": "playback, channel switched"}
REC_FRAME_AT = 1   # seconds into a recording of its picture on the sheet


def shot_times(root):
    """Board seconds at which each LCD picture was kept (progress log)."""
    times = {}
    try:
        with open(os.path.join(root, "drive", "progress.log")) as f:
            for line in f:
                rec = json.loads(line)
                say = rec.get("say", "")
                if say.startswith("LCD picture ") and not say.endswith(" failed"):
                    times[say[len("LCD picture "):]] = rec["t"]
    except (OSError, ValueError):
        pass
    return times


def contact_sheet(root, listed):
    """The LCD pictures and one frame of each recording (its overlay line
    burnt in), tiled by ffmpeg into drive/contact-sheet.png, each tile
    labelled below its picture: the LCD's moment and board time, or the
    recording's folder and file name (its start time) and the second shown."""
    shots = os.path.join(root, "drive", "shots")
    os.makedirs(shots, exist_ok=True)
    labels = {}
    for i, r in enumerate(listed):
        name = f"rec-{i:02d}-{r['folder']}.png"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(REC_FRAME_AT), "-i", r["path"],
                        "-map", "0:v:0", "-frames:v", "1", os.path.join(shots, name)],
                       capture_output=True, timeout=120)
        labels[name] = f"{r['folder']}/{r['name']}  at {REC_FRAME_AT} s"
    taken = shot_times(root)
    order = []
    for n in ("main", "event", "parking", "playback", "playback-switched"):
        f = f"lcd-{n}.png"
        if os.path.isfile(os.path.join(shots, f)):
            order.append(f)
            at = f"  at {taken[n]:.1f} s" if n in taken else ""
            labels[f] = f"LCD: {LCD_LABELS[n]}{at}"
    order += sorted(f for f in os.listdir(shots) if f.startswith("rec-") and f in labels)
    print(f"\n== contact sheet: {len(order)} picture(s)")
    if not order:
        return {"pictures": []}
    tiles = os.path.join(shots, "tiles")
    shutil.rmtree(tiles, ignore_errors=True)
    os.makedirs(tiles)
    # Each picture to one tile's size first (the tile filter takes frames of
    # one size) with its label in a band below; the LCD's memory holds its
    # picture turned a quarter to the right (a portrait panel), turned back
    # here.  The label is read from a file (no escaping of the text).
    for i, f in enumerate(order):
        turn = "transpose=2," if f.startswith("lcd-") else ""
        with open(os.path.join(tiles, f"{i:03d}.txt"), "w") as t:
            t.write(labels[f])
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", os.path.join(shots, f), "-vf",
                        turn + "scale=400:300:force_original_aspect_ratio=decrease,"
                        "pad=400:300:(ow-iw)/2:(oh-ih)/2,pad=400:326:0:0:color=0x202020,"
                        f"drawtext=textfile={i:03d}.txt:fontcolor=white:fontsize=14:x=8:y=306,format=rgb24",
                        f"{i:03d}.png"], cwd=tiles, capture_output=True, timeout=60)
    cols = 4
    rows = (len(order) + cols - 1) // cols
    sheet = os.path.join(root, "drive", "contact-sheet.png")
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "1", "-i",
                        os.path.join(tiles, "%03d.png"), "-vf", f"tile={cols}x{rows}:padding=4:color=gray",
                        "-frames:v", "1", "-update", "1", sheet],
                       capture_output=True, text=True, timeout=120)
    for i, f in enumerate(order):
        print(f"  {i + 1:2d}. {labels[f]}")
    print(f"  {sheet}" + ("" if r.returncode == 0 else f"  (ffmpeg failed: {r.stderr.strip()[:200]})"))
    return {"pictures": order, "labels": [labels[f] for f in order], "path": sheet if r.returncode == 0 else None}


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
    ap.add_argument("--duration", type=float,
                    help="seconds from the start to the power-off (default: the scenario's `off`, else 240)")
    ap.add_argument("--scenario", help="the drive's scenario (default scenarios/drive.scn)")
    ap.add_argument("--root", help="the board root to lay, use and keep (an empty folder, or one an "
                                   "earlier drive laid)")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--check", action="store_true", help="also decode every recording with ffmpeg")
    ap.add_argument("--rate", type=float, default=1.0,
                    help="runs the board's clock this many times as fast as the host's (default 1)")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--partner", help=argparse.SUPPRESS)
    ap.add_argument("--display-png", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.inner:
        return Controller(args).run()

    args.build = os.path.abspath(args.build)
    board = os.path.join(args.build, "board", "cli", "board")
    recorder = os.path.join(args.build, args.edition, "mobrec_app")
    partner = os.path.join(args.build, "mobrec_app", "partner", "mobrec_partner")
    frontend = os.path.join(args.build, "frontend", "src", f"frontend_{args.edition}")
    for p in (board, recorder, partner, frontend):
        if not os.access(p, os.X_OK):
            print(f"drive: {p} is not built", file=sys.stderr)
            return 1
    source = os.path.abspath(args.scenario or DEFAULT_SCENARIO)
    events = read_scenario(source)
    steps = plan(events, args.duration)
    off = steps[-1][0]

    root = os.path.abspath(args.root or tempfile.mkdtemp(prefix="drive-root-", dir=args.build))
    if os.path.isdir(root) and os.listdir(root):
        # Only a board root that an earlier drive laid is laid again.
        if not os.path.isfile(os.path.join(root, "drive", "progress.log")):
            print(f"drive: {root} is not empty and no earlier drive's board root", file=sys.stderr)
            return 1
        shutil.rmtree(root)
    os.makedirs(root, exist_ok=True)
    subprocess.run([board, "init", root], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(root, "drive"), exist_ok=True)
    scenario = os.path.join(root, "drive", "drive.scn")
    write_scenario(source, scenario, off)

    print(f"drive: {args.edition} recorder on the simulated board at {root}")
    print(f"drive: {os.path.relpath(source, TOP) if source.startswith(TOP + os.sep) else source}: "
          f"{describe(events, steps)}")
    console = os.path.join(root, "drive", "console.log")
    progress = os.path.join(root, "drive", "progress.log")
    open(progress, "w").close()
    stop = threading.Event()
    t = threading.Thread(target=follow, args=(progress, stop), daemon=True)
    t.start()
    if not args.rate > 0:
        print("drive: --rate takes a number above 0", file=sys.stderr)
        return 1
    # The run ends with the controller (the first program): it has seen the
    # recorder's last notice, or it fails.
    cmd = [board, "run", root, "--scenario", scenario, "--until", "first", "--rate", f"{args.rate:g}",
           "--timeout", str(int(off + 240)), "--",
           sys.executable, os.path.abspath(__file__), "--inner", "--edition", args.edition,
           "--scenario", scenario, "--duration", f"{off:g}", "--partner", partner,
           "--display-png", os.path.join(args.build, "board", "kernel", "display_png"),
           ":::", frontend, ":::", recorder]
    started = time.monotonic()
    with open(console, "w") as out:
        rc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode
    host_seconds = time.monotonic() - started
    time.sleep(1.5)
    stop.set()
    t.join()
    print(f"drive: the run ended (status {rc}) after {host_seconds:.1f} s of the host at rate {args.rate:g}; "
          f"the programs' output is in {console}")
    faults = summary(root, args.check, {"rate": args.rate, "host_seconds": round(host_seconds, 2),
                                        "board_seconds": off}, args.edition)
    print(f"\nThe board root is kept at {root}; the recordings are under {root}/mnt/SD0 "
          "(ffplay or any AVI player opens them).")
    return 0 if rc == 0 and not faults else 1


if __name__ == "__main__":
    sys.exit(main())

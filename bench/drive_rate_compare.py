#!/usr/bin/env python3
"""The drive at the board clock's rate 1 and at a higher rate, compared.

Runs tools/drive.py --check on one scenario (default scenarios/drive.scn) at
rate 1 and at --rate R, and prints per folder the count of files and each
file's duration side by side, whether every file decoded cleanly, the
frames the cameras produced against those recorded, and the host time of
each run.  Exits 1 when the folders, the counts of files, a duration (more
than --tolerance seconds apart) or a decode differ.  Run by hand (not by
CTest): a fast rate holds only while the machine has the processor time for
it (the simulated encoder encodes R times as many frames per host second),
see docs/BENCHMARK.md.

Usage: bench/drive_rate_compare.py [--build DIR] [--edition E] [--rate R]
                                   [--scenario FILE] [--tolerance S]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def drive(args, rate, work):
    root = os.path.join(work, f"rate{rate:g}")
    cmd = [sys.executable, os.path.join(TOP, "tools", "drive.py"), "--build", args.build, "--root", root,
           "--edition", args.edition, "--check", "--rate", f"{rate:g}"]
    if args.scenario:
        cmd += ["--scenario", os.path.abspath(args.scenario)]
    print(f"drive_rate_compare: the drive at rate {rate:g} ...", flush=True)
    rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    with open(os.path.join(root, "drive", "summary.json")) as f:
        s = json.load(f)
    folders = {}
    for r in s["recordings"]:
        folders.setdefault(r["folder"], []).append(r)
    for v in folders.values():
        v.sort(key=lambda r: r["name"])
    return rc, s, folders


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--edition", choices=["varlo260", "qlt580"], default="varlo260")
    ap.add_argument("--rate", type=float, default=4.0)
    ap.add_argument("--scenario")
    ap.add_argument("--tolerance", type=float, default=1.0, help="seconds a duration may differ (default 1)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="rate-compare-", dir=args.build)
    try:
        rc1, s1, f1 = drive(args, 1.0, work)
        rcr, sr, fr = drive(args, args.rate, work)
    finally:
        if not os.environ.get("KEEP_BOARD_ROOT"):
            shutil.rmtree(work, ignore_errors=True)
    same = rc1 == 0 and rcr == 0 and sorted(f1) == sorted(fr)
    print(f"\n| folder | files at 1 / at {args.rate:g} | durations at 1 (s) | durations at {args.rate:g} (s) |")
    print("|---|---|---|---|")
    for folder in sorted(set(f1) | set(fr)):
        a, b = f1.get(folder, []), fr.get(folder, [])
        same = same and len(a) == len(b) and all(abs(x["seconds"] - y["seconds"]) <= args.tolerance
                                                 for x, y in zip(a, b))
        da = ", ".join("%.1f" % x["seconds"] for x in a)
        db = ", ".join("%.1f" % y["seconds"] for y in b)
        print(f"| {folder} | {len(a)} / {len(b)} | {da} | {db} |")
    clean1 = all(r["clean"] for r in s1["recordings"])
    cleanr = all(r["clean"] for r in sr["recordings"])
    same = same and clean1 and cleanr
    h1, hr = s1.get("run", {}).get("host_seconds", 0), sr.get("run", {}).get("host_seconds", 0)
    print(f"\ndecoded cleanly: rate 1 {'yes' if clean1 else 'NO'}, rate {args.rate:g} {'yes' if cleanr else 'NO'}")
    for label, s in (("1", s1), (f"{args.rate:g}", sr)):
        fr_ = s.get("frames", {})
        print(f"frames at rate {label}: {json.dumps(fr_)}")
    print(f"host time of the run: rate 1 {h1:.1f} s, rate {args.rate:g} {hr:.1f} s "
          f"({hr / h1 if h1 else 0:.2f} of it; a quarter is {0.25:.2f} at rate 4)")
    print("same recordings" if same else "the recordings DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

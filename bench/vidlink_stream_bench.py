#!/usr/bin/env python3
"""The bring-up tool's raw Ethernet stream over a minute on the simulated board.

Lays a board root and runs, in one `board run --net`, the tool and the
receiving station (tests/vidlink/eth_receiver) on the other end of the run's
veth pair.  Once the stream flows it measures a window of SECONDS at the
receiver: encoded frames a second (whole frames, reassembled by their
fragment codes), the video bit rate in kbit/s (stream data only) and on the
wire (1046-byte Ethernet frames), fragments lost (gaps in the sequence
numbers), and the frame sizes.  Needs root (the run's network namespaces).

Usage: bench/vidlink_stream_bench.py [--build DIR] [--seconds S]
Run by hand (not by CTest).
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time


def read_pcap(path):
    frames = []
    with open(path, 'rb') as f:
        data = f.read()
    at = 24
    while at + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack_from('<IIII', data, at)
        at += 16
        if at + incl > len(data):
            break
        frames.append((sec + usec / 1e6, data[at:at + incl]))
        at += incl
    return frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default='build')
    ap.add_argument('--seconds', type=float, default=60)
    ap.add_argument('--warmup', type=float, default=10)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    board = os.path.join(build, 'board/cli/board')
    vidlink = os.path.join(build, 'vidlink/vidlink')
    receiver = os.path.join(build, 'tests/vidlink/eth_receiver')
    with tempfile.TemporaryDirectory(prefix='vidlink-bench-') as tmp:
        root = os.path.join(tmp, 'root')
        subprocess.run([board, 'init', root], check=True, stdout=subprocess.DEVNULL)
        pcap = os.path.join(tmp, 'stream.pcap')
        run = subprocess.Popen([board, 'run', root, '--net', '--trace', 'off', '--grace', '3', '--',
                                vidlink, ':::', '@peer', receiver, pcap],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 60
            while time.time() < deadline and (not os.path.exists(pcap) or os.path.getsize(pcap) <= 24):
                time.sleep(0.2)
            time.sleep(a.warmup + a.seconds + 1)
        finally:
            run.terminate()
            run.wait(timeout=30)
        frames = read_pcap(pcap)
    if not frames:
        print('no frames received', file=sys.stderr)
        return 1
    t0 = frames[0][0] + a.warmup
    t1 = t0 + a.seconds
    window = [(t, f) for t, f in frames if t0 <= t < t1]
    whole, data_bytes, lost, sizes, cur = 0, 0, 0, [], 0
    prev = None
    for t, f in window:
        seq, code = f[16], f[17]
        length = f[34] << 8 | f[35]
        if prev is not None and seq != (prev + 1) & 0xff:
            lost += (seq - prev - 1) & 0xff
        prev = seq
        data_bytes += length
        cur += length
        if code == 3:
            whole += 1
            sizes.append(cur)
            cur = 0
    span = a.seconds
    sizes.sort()
    print('| measure | value |')
    print('|---|---|')
    print(f'| window | {span:.0f} s after {a.warmup:.0f} s of stream |')
    print(f'| encoded frames a second | {whole / span:.2f} (set: 30) |')
    print(f'| video bit rate | {data_bytes * 8 / 1024 / span:.0f} kbit/s (set: 10240) |')
    print(f'| on the wire | {len(window) * 1046 * 8 / 1024 / span:.0f} kbit/s, {len(window) / span:.0f} frames/s |')
    print(f'| fragments lost | {lost} |')
    if sizes:
        print(f'| frame size (min / median / max) | {sizes[0]} / {sizes[len(sizes) // 2]} / {sizes[-1]} bytes |')
    return 0


if __name__ == '__main__':
    sys.exit(main())

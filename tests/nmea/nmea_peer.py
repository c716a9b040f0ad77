#!/usr/bin/env python3
"""Decodes NMEA sentences (one a line, from a file) with pynmea2 and prints
one tab-separated line for each: accepted (1/0), latitude, longitude, speed
in km/h, track, date (YYYY-MM-DD), time (HH:MM:SS.ffffff), altitude; "-" for
a field the sentence does not give."""
import sys

import pynmea2


def field(v):
    return "-" if v is None or v == "" else str(v)


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        lines = f.read().split("\n")
    for line in lines[:-1]:
        try:
            m = pynmea2.parse(line.strip("\r"), check=False)
        except Exception:  # noqa: BLE001 - any refusal counts the same
            print("0\t-\t-\t-\t-\t-\t-\t-")
            continue
        lat = lon = spd = trk = date = tim = alt = None
        try:
            if getattr(m, "lat", "") and getattr(m, "lon", ""):
                lat, lon = "%.9f" % m.latitude, "%.9f" % m.longitude
        except Exception:  # noqa: BLE001
            lat = lon = None
        knots = getattr(m, "spd_over_grnd", None)
        if knots not in (None, ""):
            spd = "%.6f" % (float(knots) * 1.852)
        t = getattr(m, "true_course", None)
        if t not in (None, ""):
            trk = "%.6f" % float(t)
        d = getattr(m, "datestamp", None)
        if d is not None and not isinstance(d, str):
            date = d.isoformat()
        if m.sentence_type == "ZDA" and getattr(m, "year", None):
            try:
                date = "%04d-%02d-%02d" % (int(m.year), int(m.month), int(m.day))
            except ValueError:
                date = None
        ts = getattr(m, "timestamp", None)
        if ts is not None and not isinstance(ts, str):
            tim = ts.strftime("%H:%M:%S.%f")
        a = getattr(m, "altitude", None)
        if a not in (None, ""):
            alt = "%.3f" % float(a)
        print("\t".join(["1", field(lat), field(lon), field(spd), field(trk), field(date), field(tim), field(alt)]))


main()

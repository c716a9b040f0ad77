#!/bin/bash
# Prints the geoid table of mobrec_app/app/event/geoid.cpp: the EGM96 geoid
# (PROJ's egm96_15.gtx; apt-get install proj-bin proj-data) sampled on the
# 10-degree grid, 90 S to 90 N, 180 W to 180 E, in whole metres.  The poles'
# rows and the equator's are the recorder's own and are kept as they stand
# in the source.
set -euo pipefail
for lat in $(seq -90 10 90); do
  for lon in $(seq -180 10 180); do echo "$lon $lat 0 0"; done |
    cct -d 3 +proj=vgridshift +grids=egm96_15.gtx +multiplier=1 |
    awk '{ v = $3; r = (v < 0) ? -int(-v + 0.5) : int(v + 0.5); printf "%s%4d", (NR > 1 ? "," : ""), r } END { print "," }'
done

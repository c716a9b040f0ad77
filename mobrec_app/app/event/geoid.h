// geoid.h - the geoid's separation from the WGS84 ellipsoid.
#pragma once

// Metres (whole-metre grid, interpolated) at a latitude within -90..90 and
// a longitude within -180..180 degrees.
double wgs84_separation(double lat, double lon);
// Linear in x and y between the corners (x1, y1) z11, (x1, y2) z12,
// (x2, y1) z21, (x2, y2) z22.
double bilinear(double x1, double y1, double x2, double y2, double x, double y, double z11, double z12, double z21,
                double z22);

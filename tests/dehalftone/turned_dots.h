// A round-dot screen turned off the pixel grid, as a printer's screen is
// laid: the fixture of the tests that a screen no cell holds is found.
#pragma once

#include <cmath>

// The threshold (0 .. 255) of pixel (y, x) under round dots of the period
// (in pixels) turned by the angle: it falls with the pixel's nearness to a
// dot's centre, so dots grow from the centres and, past half grey, the
// holes shrink towards the corners.
inline double turnedDotThreshold(int y, int x, double period, double degrees)
{
    const double pi = 3.14159265358979323846, a = degrees * pi / 180.0;
    double u = ((x + 0.5) * std::cos(a) + (y + 0.5) * std::sin(a)) / period;
    double v = (-(x + 0.5) * std::sin(a) + (y + 0.5) * std::cos(a)) / period;
    double s = (std::cos(2 * pi * (u - std::floor(u) - 0.5)) + std::cos(2 * pi * (v - std::floor(v) - 0.5))) / 2;
    return 255.0 * (1.0 - s) / 2.0;
}

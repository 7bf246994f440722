#include "image_resolution.h"

#include <cmath>

namespace {

constexpr double METRES_PER_INCH = 0.0254;
constexpr double CM_PER_METRE = 100.0;
// pHYs holds each number in four bytes, of which PNG allows 31 bits.
constexpr double PNG_DENSITY_MAX = 2147483647.0;

bool hasLength(int unit)
{
    return unit == RESOLUTION_PER_INCH || unit == RESOLUTION_PER_CM || unit == RESOLUTION_PER_METRE;
}

double perMetre(double value, int unit)
{
    switch (unit) {
    case RESOLUTION_PER_INCH: return value / METRES_PER_INCH;
    case RESOLUTION_PER_CM: return value * CM_PER_METRE;
    default: return value;  // per metre, or no unit (a shape)
    }
}

bool pngNumber(double value, uint32_t *number)
{
    double rounded = std::round(value);
    if (!(rounded >= 1.0 && rounded <= PNG_DENSITY_MAX))
        return false;
    *number = static_cast<uint32_t>(rounded);
    return true;
}

// The whole number of dots per inch that a PNG writer would store as
// exactly this many pixels per metre, or 0 when there is none.
double wholeInchesFor(double pixelsPerMetre)
{
    double dpi = std::round(pixelsPerMetre * METRES_PER_INCH);
    return dpi >= 1.0 && std::round(dpi / METRES_PER_INCH) == pixelsPerMetre ? dpi : 0.0;
}

}  // namespace

ImageResolution tiffResolution(const ImageResolution &r)
{
    if (r.unit != RESOLUTION_PER_METRE)
        return r;
    double dpiX = wholeInchesFor(r.x), dpiY = wholeInchesFor(r.y);
    if (dpiX > 0.0 && dpiY > 0.0)
        return ImageResolution{r.present, static_cast<float>(dpiX), static_cast<float>(dpiY), RESOLUTION_PER_INCH};
    return ImageResolution{r.present, static_cast<float>(r.x / CM_PER_METRE), static_cast<float>(r.y / CM_PER_METRE),
                           RESOLUTION_PER_CM};
}

bool pngDensity(const ImageResolution &r, PngDensity *d)
{
    if (!r.present)
        return false;
    d->perMetre = hasLength(r.unit);
    return pngNumber(perMetre(r.x, r.unit), &d->x) && pngNumber(perMetre(r.y, r.unit), &d->y);
}

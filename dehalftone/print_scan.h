// A print-and-scan simulator: what a scanner gives of a picture printed
// with a clustered-dot screen. Used by the tests and by the measurements
// of the scan restoration (dehalftone/scan_measure.cpp).
//
// The steps, in the order a print and a scan take them:
//   1. the original (grey, 0..255, on the scan grid) is enlarged to the
//      printer's grid, printerScale times finer along each axis, by
//      bilinear interpolation;
//   2. each printer pixel is inked where the darkness of the picture
//      (1 - level / 255) exceeds the screen's threshold there. The
//      threshold is the spot function over the screen cell (period scan
//      pixels on a side, turned by angle degrees), mapped to its rank over
//      the cell so that a darkness d inks a fraction d of it;
//   3. the ink spreads: a Gaussian of inkSpread scan pixels over the ink
//      map (which keeps the mean coverage);
//   4. the scanner averages each printerScale x printerScale block into one
//      scan pixel;
//   5. Gaussian noise of noise levels (seeded, the same on every machine)
//      is added and the result rounded to 8 bits.
#pragma once

#include <cstdint>
#include <vector>

enum SpotFunction {
    SPOT_ROUND,    // (cos 2 pi u + cos 2 pi v) / 2: round dots that join at half tone
    SPOT_DIAMOND,  // 1 - |u| - |v| over the cell: square dots at half tone
};

struct PrintScanParams {
    double period = 6.0;     // screen period, scan pixels
    double angle = 45.0;     // screen angle, degrees counter-clockwise from the rows
    int spot = SPOT_ROUND;
    int printerScale = 4;    // printer pixels per scan pixel along an axis
    double inkSpread = 0.3;  // sigma of the ink's spread, scan pixels
    double noise = 2.0;      // sigma of the scanner's noise, 8-bit levels
    uint64_t seed = 1;
};

// The simulated scan of grey (width x height, row-major) as 8-bit grey.
std::vector<uint8_t> simulatePrintScan(const uint8_t *grey, int width, int height, const PrintScanParams &params);

// The customary screen angles of the process inks, degrees.
constexpr double CYAN_ANGLE = 15.0, MAGENTA_ANGLE = 75.0, YELLOW_ANGLE = 0.0, BLACK_ANGLE = 45.0;

// A colour print and scan: rgb (width x height x 3, interleaved) is
// separated into cyan, magenta, yellow and black (black as the grey
// component the three share), each ink screened at its angle with the
// period, spread and noise of params (params.angle is not used), and the
// scan's red, green and blue are the light the inks let through.
std::vector<uint8_t> simulateColourPrintScan(const uint8_t *rgb, int width, int height,
                                             const PrintScanParams &params);

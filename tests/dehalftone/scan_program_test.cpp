// dehalftone on grey scans: a printed picture's screen found and taken
// out, in the input's form, and a photograph passed through unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form_fixtures.h"
#include "print_scan.h"
#include "scan.h"
#include "test_support.h"

namespace {

// Runs the built dehalftone program on files in a temporary directory and judges it by its exit
// status, its stderr text and the bytes it writes. Most tests pass a crop of the camera sample
// through a simulated print and scan, then store the result as PGM, PPM or TIFF. The clean crop
// stays behind as the reference, so restoration is measured as a PSNR gain over the untreated
// scan. The tests match the -v report literally, so a change to its wording or number of decimals
// breaks them. Each test makes its own TempDir and shares only the program path with the others.
const std::string program = DEHALFTONE_BIN;

// A grey PGM of the picture's bytes.
std::string greyPgm(int width, int height, const std::vector<uint8_t> &pixels)
{
    return pgmFile(width, height, std::string(pixels.begin(), pixels.end()));
}

// The camera sample's central 256 x 256, its grey levels as stored.
std::vector<uint8_t> cameraCrop()
{
    std::string bytes = readFile(samplePath("camera.pgm"));
    // Counting back from the end skips the header whatever its length, but relies on a 512 x 512
    // sample with nothing after its pixels. In a shorter file the unsigned subtraction wraps and
    // substr throws.
    std::string samples = bytes.substr(bytes.size() - 512 * 512);
    std::vector<uint8_t> c;
    // Rows and columns 128 to 383 are kept, 65536 bytes in all; the first comes from offset 128 *
    // 512 + 128 = 65664.
    for (int y = 128; y < 384; ++y)
        c.insert(c.end(), samples.begin() + y * 512 + 128, samples.begin() + y * 512 + 384);
    return c;
}

// Takes the last count bytes, so the header need not be parsed and P6 data works too, with count
// in bytes, not pixels. A file shorter than count gives an empty vector instead of an iterator
// before its start.
std::vector<uint8_t> pgmSamples(const std::string &bytes, size_t count)
{
    return count <= bytes.size() ? std::vector<uint8_t>(bytes.end() - static_cast<long>(count), bytes.end())
                                 : std::vector<uint8_t>{};
}

TEST(DehalftoneScan, TakesTheScreenOutAndSaysWhichItWas)
{
    TempDir dir;
    std::vector<uint8_t> original = cameraCrop();
    PrintScanParams p;
    p.period = 6;
    p.angle = 45;
    std::vector<uint8_t> scan = simulatePrintScan(original.data(), 256, 256, p);
    writeFile(dir.path("scan.pgm"), greyPgm(256, 256, scan));
    // A leading @/ stands for the temporary directory, so these are the same files that dir.path
    // names.
    RunResult r = dir.run(program, {"-v", "@/scan.pgm", "@/out.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kind: grey scan"), std::string::npos) << r.err;
    // One decimal is printed, so the period found must round to 6.0; an estimate of 6.1 would
    // fail.
    EXPECT_NE(r.err.find("screen: period 6.0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("angle 45.0 degrees"), std::string::npos) << r.err;
    std::string out = readFile(dir.path("out.pgm"));
    // The header is 3 + 8 + 4 = 15 bytes. Checking it first pins the form and size, so that the
    // samples cut from the end line up with the original's.
    ASSERT_EQ(out.substr(0, 15), "P5\n256 256\n255\n");
    std::vector<uint8_t> restored = pgmSamples(out, scan.size());
    // A gain of 3 dB means that the mean squared error against the clean picture is about halved.
    EXPECT_GT(psnr(original.data(), restored.data(), restored.size()),
              psnr(original.data(), scan.data(), scan.size()) + 3);
}

// A TIFF scan gives its resolution: the screen is also said in lines per
// inch, and the output is a TIFF.
TEST(DehalftoneScan, TiffResolutionGivesLinesPerInch)
{
    TempDir dir;
    std::vector<uint8_t> original = cameraCrop();
    PrintScanParams p;
    p.period = 4;
    p.angle = 15;
    Picture page;
    page.width = page.height = 256;
    page.samples = simulatePrintScan(original.data(), 256, 256, p);
    TiffPage kind;
    kind.bits = 8;
    kind.minIsWhite = false;
    kind.levels = true;
    kind.xResolution = kind.yResolution = 600;
    writeFile(dir.path("scan.tif"), asTiff({page}, {kind}));
    RunResult r = dir.run(program, {"-v", "@/scan.tif", "@/out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 600 pixels per inch over a period of 4 pixels gives 150 lines per inch.
    EXPECT_NE(r.err.find("screen: 150 lines per inch at 600 pixels per inch"), std::string::npos) << r.err;
    Decoded d = decodeTiff(readFile(dir.path("out.tif")));
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.pages[0].width, 256);
}

// A colour scan (P6) is restored channel by channel and written as P6.
TEST(DehalftoneScan, ColourScanIsRestoredInColour)
{
    TempDir dir;
    std::vector<uint8_t> grey = cameraCrop(), rgb;
    for (size_t i = 0; i < grey.size(); ++i) {
        uint8_t v = grey[i];
        // The channels get different tones from one grey level: 200 becomes 200, 155 and 164.
        // Green runs against the other two. The casts are needed because a braced list does not
        // allow narrowing from int.
        rgb.insert(rgb.end(), {v, static_cast<uint8_t>(255 - v / 2), static_cast<uint8_t>(v / 2 + 64)});
    }
    PrintScanParams p;
    p.period = 5;
    std::vector<uint8_t> scan = simulateColourPrintScan(rgb.data(), 256, 256, p);
    writeFile(dir.path("scan.ppm"), "P6\n256 256\n255\n" + std::string(scan.begin(), scan.end()));
    RunResult r = dir.run(program, {"-v", "@/scan.ppm", "@/out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kind: colour scan"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dehalftone: red: screen: period 5.0"), std::string::npos) << r.err;
    std::string out = readFile(dir.path("out.ppm"));
    ASSERT_EQ(out.substr(0, 15), "P6\n256 256\n255\n");
    std::vector<uint8_t> restored = pgmSamples(out, scan.size());
    // The PSNR pools the interleaved bytes of all three channels, so it does not show how each one
    // fares.
    EXPECT_GT(psnr(rgb.data(), restored.data(), restored.size()), psnr(rgb.data(), scan.data(), scan.size()) + 3);
}

// Heavy inks: -v names each channel blended with a blur.
TEST(DehalftoneScan, HeavyInkChannelsAreNamed)
{
    TempDir dir;
    std::vector<uint8_t> rgb;
    // Red is squeezed into 80 to 182, green into 128 to 255 and blue into 64 to 191, so no channel
    // comes near black. Red's narrower range is what differs from the colour test above.
    for (uint8_t v : cameraCrop())
        rgb.insert(rgb.end(), {static_cast<uint8_t>(80 + 0.4 * v), static_cast<uint8_t>(255 - v / 2),
                               static_cast<uint8_t>(64 + v / 2)});
    PrintScanParams p;
    p.period = 7;
    std::vector<uint8_t> scan = simulateColourPrintScan(rgb.data(), 256, 256, p);
    writeFile(dir.path("scan.ppm"), "P6\n256 256\n255\n" + std::string(scan.begin(), scan.end()));
    RunResult r = dir.run(program, {"-v", "@/scan.ppm", "@/out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *channel : {"red", "green", "blue"})
        EXPECT_NE(r.err.find(std::string("dehalftone: ") + channel + ": blended half and half"), std::string::npos)
            << r.err;
}

TEST(DehalftoneScan, APhotographPassesThroughUnchanged)
{
    TempDir dir;
    RunResult r = dir.run(program, {"-v", samplePath("camera.pgm"), "@/out.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no print screen found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("it passes through unchanged"), std::string::npos) << r.err;
    // Whole files are compared, so the header must come out byte for byte as well as the pixels.
    EXPECT_EQ(readFile(dir.path("out.pgm")), readFile(samplePath("camera.pgm")));
}

// Two pictures side by side, each printed with its own screen: -v names
// both with the tiles that have them, and a map of the tiles.
TEST(DehalftoneScan, APageOfTwoScreensIsToldRegionByRegion)
{
    TempDir dir;
    std::vector<uint8_t> original = cameraCrop(), page;
    PrintScanParams p;
    p.period = 4;
    p.angle = 15;
    std::vector<uint8_t> left = simulatePrintScan(original.data(), 256, 256, p);
    // Only the period and angle change; the picture and the other parameters stay the same, so the
    // halves differ by their screens alone.
    p.period = 7;
    p.angle = 45;
    std::vector<uint8_t> right = simulatePrintScan(original.data(), 256, 256, p);
    // Rows of the two scans alternate, which makes each page row 512 bytes: left picture in
    // columns 0 to 255, right picture in 256 to 511.
    for (int y = 0; y < 256; ++y) {
        page.insert(page.end(), left.begin() + y * 256, left.begin() + (y + 1) * 256);
        page.insert(page.end(), right.begin() + y * 256, right.begin() + (y + 1) * 256);
    }
    writeFile(dir.path("scan.pgm"), greyPgm(512, 256, page));
    RunResult r = dir.run(program, {"-v", "@/scan.pgm", "@/out.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A width of 512 needs two tiles of 448, the second only 64 columns wide; a height of 256
    // needs one.
    EXPECT_NE(r.err.find("dehalftone: screens by region, in tiles of 448 x 448 pixels (2 across, 1 down)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("screen a: period 4.00 pixels, angle 15.0 degrees"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("screen b: period 7.00 pixels, angle 45.0 degrees"), std::string::npos) << r.err;
    // The pictures meet at column 256, inside the first tile, so the letter a also covers 192
    // columns of the right picture. The map therefore cannot show that those columns were restored
    // with their own screen; the check of each half below measures them.
    EXPECT_NE(r.err.find("dehalftone: tiles, row by row (a letter a screen, . none): ab\n"), std::string::npos)
        << r.err;
    std::vector<uint8_t> restored = pgmSamples(readFile(dir.path("out.pgm")), page.size());
    // Each half is cut out and measured against the same original, so a good half cannot make up
    // for a poor one.
    for (int half = 0; half < 2; ++half) {
        std::vector<uint8_t> got, scan;
        for (int y = 0; y < 256; ++y) {
            got.insert(got.end(), restored.begin() + y * 512 + half * 256, restored.begin() + y * 512 + half * 256 + 256);
            scan.insert(scan.end(), page.begin() + y * 512 + half * 256, page.begin() + y * 512 + half * 256 + 256);
        }
        EXPECT_GT(psnr(original.data(), got.data(), got.size()), psnr(original.data(), scan.data(), scan.size()) + 3)
            << "half " << half;
    }
}

// --linear takes a scan's screen out in linear light: another result, and
// a photograph still passes through unchanged.
TEST(DehalftoneScan, LinearFiltersAScanInLinearLight)
{
    TempDir dir;
    std::vector<uint8_t> original = cameraCrop();
    PrintScanParams p;
    std::vector<uint8_t> scan = simulatePrintScan(original.data(), 256, 256, p);
    writeFile(dir.path("scan.pgm"), greyPgm(256, 256, scan));
    ASSERT_EQ(dir.run(program, {"@/scan.pgm", "@/plain.pgm"}).status, 0);
    RunResult r = dir.run(program, {"--linear", "@/scan.pgm", "@/linear.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -v a successful run must print nothing.
    EXPECT_EQ(r.err, "");
    // This shows only that the option changes the result, not that the result is better.
    EXPECT_NE(readFile(dir.path("linear.pgm")), readFile(dir.path("plain.pgm")));
    ASSERT_EQ(dir.run(program, {"--linear", samplePath("camera.pgm"), "@/photo.pgm"}).status, 0);
    EXPECT_EQ(readFile(dir.path("photo.pgm")), readFile(samplePath("camera.pgm")));
}

// A scan is written as its bands are done, but a file that ends early
// fails and leaves no output behind, nor changes one already there.
TEST(DehalftoneScan, AScanThatEndsEarlyLeavesNoOutput)
{
    TempDir dir;
    std::vector<uint8_t> original = cameraCrop(), tall;
    // Eight copies of the crop stacked make 2048 rows, several tiles high.
    for (int k = 0; k < 8; ++k)
        tall.insert(tall.end(), original.begin(), original.end());
    PrintScanParams p;
    std::vector<uint8_t> scan = simulatePrintScan(tall.data(), 256, 2048, p);
    std::string file = greyPgm(256, 2048, scan);
    // The header still promises 2048 rows but only 1448 remain, more than three tile heights of
    // 448, so the data breaks off far down the page and not in its first tiles.
    writeFile(dir.path("short.pgm"), file.substr(0, file.size() - 256 * 600));
    RunResult r = dir.run(program, {"@/short.pgm", "@/out.pgm"});
    EXPECT_EQ(r.status, 1);
    // The match is exact, so the message must name the path as given and be the only output on
    // stderr.
    EXPECT_EQ(r.err, dir.expand("dehalftone: '@/short.pgm' ends before its last pixel\n"));
    EXPECT_FALSE(fileExists(dir.path("out.pgm")));
    // A failed run must also leave an existing file at the output path with its old contents, not
    // truncated or removed.
    writeFile(dir.path("kept.pgm"), "before");
    EXPECT_EQ(dir.run(program, {"@/short.pgm", "@/kept.pgm"}).status, 1);
    EXPECT_EQ(readFile(dir.path("kept.pgm")), "before");
}

}  // namespace


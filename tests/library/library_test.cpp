// libdescreen through its public header, as a user links it: the programs'
// bytes from views and from rows, and every failure as a status and a
// message. Run in the sanitizer builds too, where the Python module is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "descreen/descreen.h"
#include "test_support.h"

namespace {

// Holds the samples of one grey picture, packed row after row with no padding. It owns the bytes,
// while the views made from it only point at them.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
    // The stride passed is the width, which is right only because the rows are packed. The view
    // borrows bytes.data(), so it is valid as long as this Picture lives and its vector is not
    // resized.
    descreen::ImageView view() const { return {width, height, width, bytes.data()}; }
};

// The samples are P5 with a plain "P5\n512 512\n255\n" header.
Picture samplePicture(const std::string &name)
{
    // The header is skipped by counting back 512 * 512 = 262144 bytes from the end instead of
    // being parsed. The sample must therefore be exactly 512 by 512, one byte a pixel, with
    // nothing after the last pixel.
    std::string file = readFile(samplePath(name));
    Picture p{512, 512, {}};
    p.bytes.assign(file.end() - 512 * 512, file.end());
    return p;
}

// The pixels of a program's P5 result (the bytes after its header).
std::vector<unsigned char> programPixels(const std::vector<std::string> &argv, size_t pixels)
{
    // The output file lives in this directory, so its bytes are read back before the function
    // returns.
    TempDir dir;
    // A copy is edited because argv is const. Only an argument equal to OUT as a whole is replaced
    // here; the caller must already have put a real path in place of IN.
    std::vector<std::string> args = argv;
    for (std::string &a : args)
        if (a == "OUT")
            a = dir.path("out.pgm");
    RunResult r = runProgram(args);
    // EXPECT is used and not ASSERT because gtest's fatal assertions return without a value, which
    // a function returning a vector cannot do.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = readFile(dir.path("out.pgm"));
    EXPECT_GE(out.size(), pixels);
    return std::vector<unsigned char>(out.end() - static_cast<std::ptrdiff_t>(pixels), out.end());
}

using ViewEntry = std::function<descreen::Result(const descreen::ImageView &, const descreen::MutableImageView &)>;

// Pairs a library call with the command line that must produce the same pixels.
struct ProgramCase {
    const char *name;
    ViewEntry entry;
    std::vector<std::string> argv;  // IN and OUT stand for the files
};

// The options in each lambda and the arguments beside it have to describe the same run, since the
// results are compared byte for byte. If one side changes, the other must change with it.
std::vector<ProgramCase> programCases()
{
    // The eddescreen entry asks for 3 threads while its command line names no thread count, so the
    // comparison also requires that threading leaves the bytes alone.
    return {
        {"dehalftone", [](auto &in, auto &out) { return descreen::dehalftone(in, out); }, {DEHALFTONE_BIN, "IN", "OUT"}},
        {"dehalftone_classic",
         [](auto &in, auto &out) { return descreen::dehalftone(in, out, {"auto", "classic", 2, ""}); },
         {DEHALFTONE_BIN, "--method", "classic", "IN", "OUT"}},
        {"eddescreen", [](auto &in, auto &out) { return descreen::eddescreen(in, out, {3}); }, {EDDESCREEN_BIN, "IN", "OUT"}},
        {"descreen", [](auto &in, auto &out) { return descreen::descreen(in, out, {0, 10, 2, 2}); },
         {DESCREEN_BIN, "IN", "OUT", "0", "10", "2"}},
    };
}

// Runs each entry on three samples, each with a different kind of halftone, and holds the
// library's buffer against the pixels of the file the program writes.
TEST(Library, ViewsGiveTheProgramsBytes)
{
    for (const char *sample : {"camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm"}) {
        Picture in = samplePicture(sample);
        // The case is taken by value because its argv is edited below. The list is also built anew
        // for each sample, so IN is still there to be replaced the next time round.
        for (ProgramCase c : programCases()) {
            SCOPED_TRACE(std::string(c.name) + " on " + sample);
            std::vector<unsigned char> got(in.bytes.size());
            // The result view has the same packed layout as the input, so got can be compared
            // directly with the tail of the program's file.
            descreen::Result r = c.entry(in.view(), {in.width, in.height, in.width, got.data()});
            ASSERT_TRUE(r.ok()) << r.message;
            // This replaces IN only; OUT is left for programPixels, which knows the temporary
            // directory.
            for (std::string &a : c.argv)
                if (a == "IN")
                    a = samplePath(sample);
            EXPECT_EQ(got, programPixels(c.argv, got.size()));
        }
    }
}

// Rows from a picture into a result, counting the calls.
struct Rows {
    // Held by reference, so the picture has to outlive this object.
    const Picture &in;
    std::vector<unsigned char> out;
    // Both counters start at 0 and move on only after a row has been handed over or taken, so each
    // is also the index of the next row.
    int read = 0, written = 0;
    // With -1 no call fails, as a counter never takes that value. A value of n lets rows 0 to n -
    // 1 through and refuses row n.
    int failReadAt = -1, failWriteAt = -1;
    // The returned function captures this, so the Rows object must stay in place and alive while
    // an entry uses it. The same holds for sink().
    descreen::RowSource source()
    {
        return [this](unsigned char *row) {
            if (read == failReadAt)
                return false;
            // The offset is computed in size_t before the counter moves on: with width 512, the
            // call that finds read at 2 copies from byte 1024. Nothing here stops at the last row,
            // so the entry must not ask for more rows than the height it was given.
            std::copy_n(in.bytes.data() + static_cast<size_t>(read++) * in.width, in.width, row);
            return true;
        };
    }
    descreen::RowSink sink()
    {
        return [this](const unsigned char *row) {
            // Refusing before the insert keeps out and written in step: a refused row is neither
            // stored nor counted.
            if (written == failWriteAt)
                return false;
            out.insert(out.end(), row, row + in.width);
            written++;
            return true;
        };
    }
};

using RowEntry = std::function<descreen::Result(int, int, const descreen::RowSource &, const descreen::RowSink &)>;

// The lambdas are needed because these names are overloaded for views and for rows, so a bare
// function name could not be stored. No options are passed, so the defaults apply.
std::vector<std::pair<const char *, RowEntry>> rowEntries()
{
    return {
        {"dehalftone", [](int w, int h, auto &in, auto &out) { return descreen::dehalftone(w, h, in, out); }},
        {"eddescreen", [](int w, int h, auto &in, auto &out) { return descreen::eddescreen(w, h, in, out); }},
        {"descreen", [](int w, int h, auto &in, auto &out) { return descreen::descreen(w, h, in, out); }},
        {"restoreScan", [](int w, int h, auto &in, auto &out) { return descreen::restoreScan(w, h, in, out); }},
    };
}

// A page taller than dehalftone's leading block, which it streams.
Picture tallPicture()
{
    // Three copies of one sample, one below the other, make 512 columns by 1536 rows. Row 700,
    // used by the failure test, is row 188 of the second copy.
    Picture one = samplePicture("camera_bayer8.pgm"), tall{512, 3 * 512, {}};
    for (int i = 0; i < 3; ++i)
        tall.bytes.insert(tall.bytes.end(), one.bytes.begin(), one.bytes.end());
    return tall;
}

// Feeds the same tall picture through each row entry and through its view counterpart, and expects
// identical bytes.
TEST(Library, RowsGiveTheBytesOfViews)
{
    Picture in = tallPicture();
    for (auto &[name, entry] : rowEntries()) {
        SCOPED_TRACE(name);
        Rows rows{in, {}};
        ASSERT_TRUE(entry(in.width, in.height, rows.source(), rows.sink()).ok());
        // Each row must have been asked for, and none more than once, since the source can only
        // move forward.
        EXPECT_EQ(rows.read, in.height);
        std::vector<unsigned char> whole(in.bytes.size());
        descreen::MutableImageView out{in.width, in.height, in.width, whole.data()};
        // A std::string makes the comparisons below compare text; == on two const char pointers
        // would compare addresses.
        std::string n = name;
        // Any name not listed falls through to descreen, so a new entry in rowEntries() needs its
        // own branch here or it is compared with the wrong function.
        descreen::Result r = n == "dehalftone"    ? descreen::dehalftone(in.view(), out)
                             : n == "eddescreen"  ? descreen::eddescreen(in.view(), out)
                             : n == "restoreScan" ? descreen::restoreScan(in.view(), out)
                                                  : descreen::descreen(in.view(), out);
        ASSERT_TRUE(r.ok());
        // Vector equality covers the length too, so a missing or an extra written row fails here
        // as well as a wrong byte.
        EXPECT_EQ(rows.out, whole);
    }
}

// Checks that a callback returning false ends the call with a status for its side and a message
// naming the row, counted from 0.
TEST(Library, FailingRowsAreReportedWithTheRow)
{
    Picture in = tallPicture();
    for (auto &[name, entry] : rowEntries()) {
        SCOPED_TRACE(name);
        Rows reading{in, {}};
        // Rows 0 to 699 are supplied and the next request is refused. The sink accepts everything
        // in this half, so the failure can only come from reading.
        reading.failReadAt = 700;
        descreen::Result r = entry(in.width, in.height, reading.source(), reading.sink());
        EXPECT_EQ(r.status, descreen::Status::read_failed);
        EXPECT_EQ(r.message, "the row source gave no row 700");
        // A fresh object is used so that the counters start at 0 again and the read failure set
        // above is gone.
        Rows writing{in, {}};
        writing.failWriteAt = 300;
        r = entry(in.width, in.height, writing.source(), writing.sink());
        EXPECT_EQ(r.status, descreen::Status::write_failed);
        EXPECT_EQ(r.message, "the row sink refused row 300");
        // Rows 0 to 299 were delivered before the refusal, so rows already accepted are not held
        // back or delivered twice.
        EXPECT_EQ(writing.written, 300);
    }
}

// Each bad argument must come back as a status with its exact text, including the wording that
// names a command-line option.
TEST(Library, RefusalsAreStatusesWithTheProgramsMessages)
{
    Picture in = samplePicture("camera_fs.pgm");
    std::vector<unsigned char> out(in.bytes.size());
    descreen::MutableImageView result{in.width, in.height, in.width, out.data()};
    // The width is 3 but the stride stays 512, so this is a well-formed view of the picture's
    // first three columns. It is refused for its width and not for its layout.
    descreen::ImageView narrow{3, in.height, in.width, in.bytes.data()};
    descreen::MutableImageView narrowResult{3, in.height, in.width, out.data()};
    descreen::DehalftoneOptions unknownKind, noModels;
    unknownKind.kind = "halftone";
    noModels.models = "/nonexistent";
    descreen::DescreenOptions typeZero;
    typeZero.kind = 0;
    // The calls run while this array is being initialised, in the order written, and the loop
    // below only compares what they returned. In the last entry the stride of 1 is less than the
    // width of 512, which breaks the rule that rows lie at least a width apart.
    struct {
        descreen::Result got;
        descreen::Status status;
        std::string message;
    } cases[] = {
        {descreen::dehalftone(in.view(), result, unknownKind), descreen::Status::invalid_argument,
         "unknown kind 'halftone' (auto, error-diffusion, dispersed or clustered)"},
        {descreen::dehalftone(in.view(), result, noModels), descreen::Status::no_model,
         "no model for error-diffusion (looked for '/nonexistent/error-diffusion.dhm')"},
        {descreen::eddescreen(in.view(), result, {300}), descreen::Status::invalid_argument,
         "--threads takes a whole number from 1 to 256, not '300'"},
        {descreen::eddescreen(narrow, narrowResult), descreen::Status::unsupported_size,
         "Image width 3 is out of range: eddescreen takes 4 to 32761 columns."},
        {descreen::descreen(in.view(), result, typeZero), descreen::Status::invalid_argument,
         "Type of halftoning, 0, is not an integer greater than or equal to 1."},
        {descreen::descreen(narrow, narrowResult), descreen::Status::unsupported_size,
         "Image of 512 rows and 3 columns is too small: at least 5 of each are needed."},
        {descreen::dehalftone(in.view(), narrowResult), descreen::Status::invalid_argument,
         "the result's view must have the picture's width and height"},
        {descreen::analyse({in.width, in.height, 1, in.bytes.data()}, nullptr), descreen::Status::invalid_argument,
         "the picture needs a width and height above 0, bytes, and rows at least a width apart"},
    };
    // The expected message is printed with a failed status check, because the entries have no
    // names of their own.
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.status, c.status) << c.message;
        EXPECT_EQ(c.got.message, c.message);
    }
}

// Four threads read one shared picture and each writes its own buffer, so differing results would
// point to state shared inside the library.
TEST(Library, CallsFromSeveralThreadsAtOnceGiveTheSameBytes)
{
    Picture in = samplePicture("camera_cluster8.pgm");
    // All the buffers exist before the first thread starts. The vector must not grow afterwards,
    // as the threads hold references to its elements.
    std::vector<std::vector<unsigned char>> out(4, std::vector<unsigned char>(in.bytes.size()));
    std::vector<std::thread> callers;
    for (auto &o : out)
        callers.emplace_back([&in, &o] { descreen::dehalftone(in.view(), {in.width, in.height, in.width, o.data()}); });
    // Joining comes before the comparison, so that the writes are finished, and before the vector
    // is destroyed, since destroying a joinable std::thread ends the program.
    for (std::thread &t : callers)
        t.join();
    for (const auto &o : out)
        EXPECT_EQ(o, out[0]);
}

// Covers a sample with a repeating screen and one without.
TEST(Library, AnalysisFindsTheScreenAndItsPhase)
{
    descreen::Analysis a;
    // The temporary Picture lives until the end of the full expression holding the call, which is
    // long enough for the view into it.
    ASSERT_TRUE(descreen::analyse(samplePicture("camera_bayer8.pgm").view(), &a).ok());
    EXPECT_EQ(a.kind, "dispersed");
    EXPECT_TRUE(a.has_period && a.has_phase);
    EXPECT_EQ(a.period_rows, 8);
    // The same Analysis is passed again, still holding true flags from the first call. The checks
    // below therefore also require that analyse clears earlier findings.
    ASSERT_TRUE(descreen::analyse(samplePicture("camera_fs.pgm").view(), &a).ok());
    EXPECT_EQ(a.kind, "error-diffusion");
    EXPECT_FALSE(a.has_period || a.has_phase);
}

// ---- Scans ----

constexpr int SCAN_SIZE = 256;
// Measured in pixels along each axis of the screen. It is both what the scans are made with and
// what the findings are checked against.
constexpr double SCAN_PERIOD = 6.0;

// The light a screen of SCAN_PERIOD at angle degrees lets through at
// (x, y): 0.5 to 1, waves along both of the screen's axes.
double screenAt(int x, int y, double angle)
{
    // The angle comes in degrees and std::cos and std::sin take radians.
    const double pi = 3.14159265358979323846, a = angle * pi / 180.0;
    // Rows run down: a screen turned counter-clockwise as seen.
    double u = x * std::cos(a) - y * std::sin(a), w = x * std::sin(a) + y * std::cos(a);
    // The two cosines sum to between -2 and 2, so the second term stays within 0.25 either way. At
    // angle 0, the point (0, 0) gives 0.75 + 0.25 = 1, and (3, 3), half a period along both axes,
    // gives 0.75 - 0.25 = 0.5.
    return 0.75 + 0.125 * (std::cos(2 * pi * u / SCAN_PERIOD) + std::cos(2 * pi * w / SCAN_PERIOD));
}

// A crop of camera behind screens at the given angles, one a channel,
// channels bytes a pixel (a fourth: alpha, a ramp).
std::vector<unsigned char> screenedCamera(const std::vector<double> &angles, int channels)
{
    // The number of colour channels comes from angles.size(); channels only decides whether alpha
    // is added. The two must agree: three angles with 3 or 4, one angle with 1.
    Picture camera = samplePicture("camera.pgm");
    std::vector<unsigned char> scan;
    for (int y = 0; y < SCAN_SIZE; ++y)
        for (int x = 0; x < SCAN_SIZE; ++x) {
            // The crop starts at row and column 128 and ends at 383, inside the 512 by 512
            // picture. Its first pixel is byte 128 * 512 + 128 = 65664.
            int v = camera.bytes[static_cast<size_t>(y + 128) * 512 + x + 128];
            for (size_t c = 0; c < angles.size(); ++c) {
                // Each channel gets a different picture, so mixed-up channels would show. A v of
                // 100 gives 100, then 255 - 50 = 205, then 50 + 64 = 114. No level exceeds 255,
                // and the screen only lowers it, so the rounded product fits a byte.
                int level = c == 0 ? v : c == 1 ? 255 - v / 2 : v / 2 + 64;
                scan.push_back(static_cast<unsigned char>(std::lround(level * screenAt(x, y, angles[c]))));
            }
            // Alpha goes after the colours and skips the screen. x runs from 0 to 255, so it fits
            // a byte, and the tests can predict it from the column alone.
            if (channels == 4)
                scan.push_back(static_cast<unsigned char>(x));
        }
    return scan;
}

// The size written is SCAN_SIZE both ways whatever the vector holds, so the caller must pass 65536
// samples for P5 or 196608 for P6.
std::string netpbm(const char *magic, const std::vector<unsigned char> &samples)
{
    return std::string(magic) + "\n" + std::to_string(SCAN_SIZE) + " " + std::to_string(SCAN_SIZE) + "\n255\n" +
           std::string(samples.begin(), samples.end());
}

// The command's result for a scan in netpbm form (its samples).
std::vector<unsigned char> commandResult(const std::string &file, const std::vector<std::string> &options, size_t bytes)
{
    // Returns the last bytes of the command's output, which leaves out the header without parsing
    // it.
    TempDir dir;
    writeFile(dir.path("scan.pnm"), file);
    std::vector<std::string> argv = {DEHALFTONE_BIN};
    // The options go in before the two file names.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {dir.path("scan.pnm"), dir.path("out.pnm")});
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = readFile(dir.path("out.pnm"));
    EXPECT_GE(out.size(), bytes);
    // The EXPECT above records a short output but does not stop. Taking the smaller count keeps
    // the start of the range inside the string, and the caller's comparison then fails on length.
    return std::vector<unsigned char>(out.end() - static_cast<std::ptrdiff_t>(std::min(bytes, out.size())), out.end());
}

// Compares the grey scan entry with the command, with and without linear, then checks the screen
// found and a view with a negative stride.
TEST(LibraryScans, AGreyScanGivesTheCommandsBytesAndItsScreen)
{
    std::vector<unsigned char> scan = screenedCamera({45}, 1);
    descreen::ImageView in{SCAN_SIZE, SCAN_SIZE, SCAN_SIZE, scan.data()};
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear" : "levels");
        std::vector<unsigned char> out(scan.size());
        descreen::ScanOptions options;
        options.linear = linear;
        // Declared inside the loop so that the second pass cannot succeed on findings left by the
        // first.
        descreen::ScanFindings found;
        descreen::Result r = descreen::restoreScan(in, {SCAN_SIZE, SCAN_SIZE, SCAN_SIZE, out.data()}, options, &found);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(out, commandResult(netpbm("P5", scan), linear ? std::vector<std::string>{"--linear"}
                                                                : std::vector<std::string>{}, out.size()));
        // The outer list has one element for each channel and the inner one has one for each
        // screen. The waves along the two axes must be reported as a single screen, not as two.
        ASSERT_EQ(found.channels.size(), 1u);
        ASSERT_EQ(found.channels[0].size(), 1u);
        // Period and angle are measured from the samples, so they are compared within a tolerance
        // and not exactly.
        EXPECT_NEAR(found.channels[0][0].period, SCAN_PERIOD, 0.05);
        EXPECT_NEAR(found.channels[0][0].angle, 45, 0.5);
    }
    // A picture stored bottom up reads the same.
    std::vector<unsigned char> flipped(scan.size()), upright(scan.size()), fromFlipped(scan.size());
    // Row y moves to row 255 - y, so the top row ends up last in memory, starting at byte 255 *
    // 256 = 65280.
    for (int y = 0; y < SCAN_SIZE; ++y)
        std::copy_n(scan.data() + static_cast<size_t>(y) * SCAN_SIZE, SCAN_SIZE,
                    flipped.data() + static_cast<size_t>(SCAN_SIZE - 1 - y) * SCAN_SIZE);
    ASSERT_TRUE(descreen::restoreScan(in, {SCAN_SIZE, SCAN_SIZE, SCAN_SIZE, upright.data()}).ok());
    // A view with a negative stride starts at the row shown on top, which here lies last in
    // memory. Each further row is then 256 bytes earlier, ending at the buffer's start.
    const unsigned char *lastRow = flipped.data() + static_cast<size_t>(SCAN_SIZE - 1) * SCAN_SIZE;
    ASSERT_TRUE(descreen::restoreScan({SCAN_SIZE, SCAN_SIZE, -SCAN_SIZE, lastRow},
                                      {SCAN_SIZE, SCAN_SIZE, SCAN_SIZE, fromFlipped.data()})
                    .ok());
    // The result view has a positive stride, so the output is upright and can be compared directly
    // with the ordinary call.
    EXPECT_EQ(fromFlipped, upright);
}

// With no screen to remove, the output has to equal the input exactly.
TEST(LibraryScans, APhotoWithNoScreenPassesThroughWithNoneFound)
{
    Picture camera = samplePicture("camera.pgm");
    std::vector<unsigned char> out(camera.bytes.size());
    descreen::ScanFindings found;
    ASSERT_TRUE(descreen::restoreScan(camera.view(), {512, 512, 512, out.data()}, {}, &found).ok());
    EXPECT_EQ(out, camera.bytes);
    // The channel still has its entry in the findings; it is that entry's list of screens that is
    // empty.
    ASSERT_EQ(found.channels.size(), 1u);
    EXPECT_TRUE(found.channels[0].empty());
}

// Each channel with its own screen, on any number of threads; alpha
// copied; rows further apart than their pixels (a padded stride) read and
// written in place.
TEST(LibraryScans, AColourScanGivesTheCommandsBytesChannelByChannel)
{
    // Both scans come from the same angles and formulas, so their colours are identical. The
    // three-channel result can then serve as the expected colours for the four-channel run below.
    std::vector<unsigned char> rgb = screenedCamera({15, 75, 0}, 3), rgba = screenedCamera({15, 75, 0}, 4);
    std::vector<unsigned char> out(rgb.size());
    descreen::ScanFindings found;
    descreen::Result r = descreen::restoreColourScan({SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, rgb.data()},
                                                     {SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, out.data()}, {}, &found);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(out, commandResult(netpbm("P6", rgb), {}, out.size()));
    ASSERT_EQ(found.channels.size(), 3u);
    const double angles[] = {15, 75, 0};
    for (int c = 0; c < 3; ++c) {
        // The list is checked first because the next lines index its first element. ASSERT stops
        // the test before an empty one is read.
        ASSERT_FALSE(found.channels[c].empty()) << c;
        EXPECT_NEAR(found.channels[c][0].period, SCAN_PERIOD, 0.05) << c;
        EXPECT_NEAR(found.channels[c][0].angle, angles[c], 0.5) << c;
    }
    // The same bytes on every thread count.
    for (int threads : {1, 2, 7}) {
        // A new buffer for each count, so no bytes from an earlier run can pass for this one's.
        // The counts lie below and above the number of channels.
        std::vector<unsigned char> again(rgb.size());
        descreen::ScanOptions o;
        o.threads = threads;
        ASSERT_TRUE(descreen::restoreColourScan({SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, rgb.data()},
                                                {SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, again.data()}, o)
                        .ok());
        EXPECT_EQ(again, out) << threads << " threads";
    }

    // A row takes 256 * 4 = 1024 bytes of pixels and 12 of padding, so rows start 1036 bytes
    // apart.
    const std::ptrdiff_t padded = SCAN_SIZE * 4 + 12;
    // The result is filled with 7 so that a write into the padding can be noticed afterwards.
    std::vector<unsigned char> in(static_cast<size_t>(padded) * SCAN_SIZE), result(in.size(), 7);
    for (int y = 0; y < SCAN_SIZE; ++y)
        std::copy_n(rgba.data() + static_cast<size_t>(y) * SCAN_SIZE * 4, SCAN_SIZE * 4, in.data() + y * padded);
    ASSERT_TRUE(descreen::restoreColourScan({SCAN_SIZE, SCAN_SIZE, 4, padded, in.data()},
                                            {SCAN_SIZE, SCAN_SIZE, 4, padded, result.data()})
                    .ok());
    for (int y = 0; y < SCAN_SIZE; ++y)
        for (int x = 0; x < SCAN_SIZE; ++x) {
            // The two buffers need different arithmetic: result has padded rows of four-byte
            // pixels, while out has packed rows of three-byte pixels.
            const unsigned char *pixel = result.data() + y * padded + x * 4;
            ASSERT_TRUE(std::equal(pixel, pixel + 3, out.data() + (static_cast<size_t>(y) * SCAN_SIZE + x) * 3))
                << x << ", " << y;
            // Alpha was made equal to the column, so a copied value must still be x. A filtered or
            // misplaced one would differ.
            ASSERT_EQ(pixel[3], x);
        }
    // Byte 1024 is the first one after the pixels of row 0, so it must still hold the fill value.
    EXPECT_EQ(result[static_cast<size_t>(SCAN_SIZE) * 4], 7) << "the padding is not written";
}

// Covers malformed views, results whose shape differs from the picture's, a thread count out of
// range and an empty size.
TEST(LibraryScans, RefusalsAreStatusesWithMessages)
{
    std::vector<unsigned char> rgb = screenedCamera({15, 75, 0}, 3), out(rgb.size());
    descreen::ColourImageView in{SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, rgb.data()};
    descreen::MutableColourImageView result{SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 3, out.data()};
    descreen::ScanOptions tooMany;
    tooMany.threads = 300;
    const std::string colourView = "the colour picture needs a width and height above 0, 3 or 4 channels, bytes, "
                                   "and rows at least a width of pixels apart";
    // As the entries are built the calls are made, each with one thing wrong. In the second, rows
    // 512 bytes apart cannot hold 256 pixels of 3 bytes, which take 768. In the last, both
    // callbacks would succeed, so only the width of 0 can cause the refusal.
    struct {
        descreen::Result got;
        descreen::Status status;
        std::string message;
    } cases[] = {
        {descreen::restoreColourScan({SCAN_SIZE, SCAN_SIZE, 2, SCAN_SIZE * 3, rgb.data()}, result),
         descreen::Status::invalid_argument, colourView},
        {descreen::restoreColourScan({SCAN_SIZE, SCAN_SIZE, 3, SCAN_SIZE * 2, rgb.data()}, result),
         descreen::Status::invalid_argument, colourView},
        {descreen::restoreColourScan(in, {SCAN_SIZE, SCAN_SIZE, 4, SCAN_SIZE * 4, out.data()}),
         descreen::Status::invalid_argument, "the result's view must have the picture's width, height and channels"},
        {descreen::restoreColourScan(in, result, tooMany), descreen::Status::invalid_argument,
         "--threads takes a whole number from 1 to 256, not '300'"},
        {descreen::restoreScan({SCAN_SIZE, SCAN_SIZE, SCAN_SIZE, rgb.data()}, {SCAN_SIZE, 3, SCAN_SIZE, out.data()}),
         descreen::Status::invalid_argument, "the result's view must have the picture's width and height"},
        {descreen::restoreScan(0, 5, [](unsigned char *) { return true; }, [](const unsigned char *) { return true; }),
         descreen::Status::invalid_argument, "the picture has a width or height of 0 or less"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.status, c.status) << c.message;
        EXPECT_EQ(c.got.message, c.message);
    }
}

// ---- Picture files ----

descreen::Page levelsPage(int width, int height, descreen::Resolution resolution = {})
{
    // Builds a page with exactly width * height bytes.
    descreen::Page p;
    p.width = width;
    p.height = height;
    p.resolution = resolution;
    // The levels run from 1 to 251 and do not repeat within 251 pixels, as 37 and 251 have no
    // common factor, so a shifted or swapped pixel in these small pages shows. Pixel 7 gives 259 %
    // 251 + 1 = 9.
    for (int i = 0; i < width * height; ++i)
        p.bytes.push_back(static_cast<unsigned char>(i * 37 % 251 + 1));
    return p;
}

// Writes each set of pages, reads the file back and compares everything a page carries.
TEST(LibraryFiles, PagesComeBackWithTheirLevelsFormAndResolution)
{
    using descreen::FileForm;
    using descreen::ResolutionUnit;
    // The file name can outweigh the form: c.png is given as pgm and comes back as png, while the
    // .out names leave the choice to the form. The unequal x and y resolutions would reveal
    // swapped axes, and the two TIFF pages differ in size, so their order is checked too.
    struct {
        const char *name;
        FileForm form;
        std::vector<descreen::Page> pages;
        FileForm readBack;
    } cases[] = {
        {"a.pgm", FileForm::pgm, {levelsPage(7, 5)}, FileForm::pgm},
        {"b.out", FileForm::pbm, {levelsPage(7, 5)}, FileForm::pgm},  // a PBM's result is a P5
        {"c.png", FileForm::pgm, {levelsPage(9, 4, {true, 11811, 5906, ResolutionUnit::per_metre})}, FileForm::png},
        {"d.out", FileForm::tiff,
         {levelsPage(6, 3, {true, 200, 100, ResolutionUnit::per_cm}), levelsPage(3, 8, {true, 300, 300, ResolutionUnit::per_inch})},
         FileForm::tiff},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        descreen::ImageFile written{c.form, c.pages}, read;
        ASSERT_TRUE(descreen::writeImage(dir.path(c.name), written).ok());
        descreen::Result r = descreen::readImage(dir.path(c.name), &read);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(read.form, c.readBack);
        // The page count must match before the loop indexes both lists with the same i.
        ASSERT_EQ(read.pages.size(), c.pages.size());
        for (size_t i = 0; i < c.pages.size(); ++i) {
            EXPECT_EQ(read.pages[i].width, c.pages[i].width);
            EXPECT_EQ(read.pages[i].height, c.pages[i].height);
            EXPECT_EQ(read.pages[i].bytes, c.pages[i].bytes);
            EXPECT_EQ(read.pages[i].resolution.present, c.pages[i].resolution.present);
            EXPECT_EQ(read.pages[i].resolution.x, c.pages[i].resolution.x);
            EXPECT_EQ(read.pages[i].resolution.y, c.pages[i].resolution.y);
            EXPECT_EQ(read.pages[i].resolution.unit, c.pages[i].resolution.unit);
        }
    }
}

// Makes reads and writes fail in different ways and checks the status, the text, the silence on
// standard error and what is left behind.
TEST(LibraryFiles, FailuresAreStatusesWithTheCommandsMessagesAndPrintNothing)
{
    TempDir dir;
    writeFile(dir.path("photo.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'x'));
    writeFile(dir.path("notes.txt"), "not a picture at all\n");
    // The header promises 4 * 4 = 16 pixels and only 3 bytes follow.
    writeFile(dir.path("short.pgm"), pgmFile(4, 4, "abc"));
    writeFile(dir.path("kept.png"), "the previous output");
    // The pages themselves are valid; it is their number that a PNG cannot hold.
    descreen::ImageFile twoPages{descreen::FileForm::png, {levelsPage(4, 4), levelsPage(4, 4)}};
    descreen::ImageFile onePage{descreen::FileForm::pgm, {levelsPage(4, 4)}};
    descreen::ImageFile badPage = onePage;
    // The page now claims 5 * 4 = 20 pixels but still has the 16 bytes made for a width of 4.
    badPage.pages[0].width = 5;
    // Shared by the failing reads below, so that one check at the end shows that none of them left
    // pages in it.
    descreen::ImageFile file;

    // Capturing has to start before the array, because the calls run while it is being
    // initialised.
    testing::internal::CaptureStderr();
    // The @ in the messages stands for the temporary directory, whose path is known only at run
    // time; expand() fills it in when they are compared.
    struct {
        descreen::Result got;
        descreen::Status status;
        std::string message;
    } cases[] = {
        {descreen::readImage(dir.path("missing.pgm"), &file), descreen::Status::read_failed,
         "cannot open '@/missing.pgm' for reading"},
        {descreen::readImage(dir.path("photo.jpg"), &file), descreen::Status::read_failed,
         "'@/photo.jpg' is a colour picture or a JPEG: the library reads grey pictures"},
        {descreen::readImage(dir.path("notes.txt"), &file), descreen::Status::read_failed,
         "'@/notes.txt' is not a picture this program reads (PBM, PGM, PPM, PAM, PNG, TIFF or JPEG)"},
        {descreen::readImage(dir.path("short.pgm"), &file), descreen::Status::read_failed,
         "'@/short.pgm' ends before its last pixel"},
        {descreen::writeImage(dir.path("none.pgm"), descreen::ImageFile{}), descreen::Status::invalid_argument,
         "the picture has no page"},
        {descreen::writeImage(dir.path("bad.pgm"), badPage), descreen::Status::invalid_argument,
         "a page needs a width and height above 0 and width x height bytes"},
        {descreen::writeImage(dir.path("kept.png"), twoPages), descreen::Status::write_failed,
         "Error writing file '@/kept.png'. A PNG file holds one image."},
        {descreen::writeImage(dir.path("no/such/folder.pgm"), onePage),
         descreen::Status::write_failed, "cannot open '@/no/such/folder.pgm' for writing"},
    };
    // Capturing ends before the comparisons, so that only output from the library calls is
    // counted.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.status, c.status) << c.message;
        EXPECT_EQ(c.got.message, dir.expand(c.message));
    }
    EXPECT_TRUE(file.pages.empty());
    EXPECT_EQ(readFile(dir.path("kept.png")), "the previous output");  // replaced whole or not at all
}

}  // namespace

// libdescreen: the restorations of descreen, eddescreen and dehalftone and
// dehalftone's analysis, on pictures in memory or streamed a row at a time.
//
// Every entry gives the bytes its program gives for the same samples, on
// every machine and thread count. Nothing here prints, exits or throws: each
// entry returns a Result, whose status says what went wrong and whose
// message is the one the program prints (descreen's filter chain alone still
// ends the process when its working rows, about 1 MiB a thread, cannot be
// had). Entries may be called from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace descreen {

// What became of a call.
enum class Status {
    ok,
    invalid_argument,  // an option out of range, views of different sizes, no bytes
    unsupported_size,  // a picture smaller (or larger) than the restoration takes
    no_model,          // dehalftone's model missing or unreadable
    read_failed,       // a row source gave no row
    write_failed,      // a row sink refused a row
    out_of_memory,
};

struct Result {
    Status status = Status::ok;
    std::string message;  // empty when ok
    bool ok() const { return status == Status::ok; }
};

// A greyscale picture of one byte a pixel: row y starts at bytes + y *
// stride (stride >= width, or negative for a picture stored bottom up).
struct ImageView {
    int width = 0, height = 0;
    std::ptrdiff_t stride = 0;
    const unsigned char *bytes = nullptr;
};

// The same for a result: the caller owns the bytes; width and height must
// be the input's.
struct MutableImageView {
    int width = 0, height = 0;
    std::ptrdiff_t stride = 0;
    unsigned char *bytes = nullptr;
};

// Streaming: a source puts the next row of width bytes into row and
// returns true, or returns false when it has none (the call then fails
// with Status::read_failed); a sink takes the next row of width bytes,
// rows in order, and returns false to stop the call with
// Status::write_failed. Restorations that need the whole picture (descreen,
// and dehalftone for the classic method or a kind no model knows) read every row
// before writing the first; the others hold a bounded number of rows.
using RowSource = std::function<bool(unsigned char *row)>;
using RowSink = std::function<bool(const unsigned char *row)>;

// Worker threads: 0 means what the programs use (DESCREEN_THREADS, else one
// per processor this process may run on); else 1 to 256. The bytes never
// depend on it.
constexpr int DEFAULT_THREADS = 0;

// descreen's filter chain, with its arguments' meaning: kind 1 error
// diffusion, 2 dispersed dither, 3 clustered dither; threshold and gain >= 0.
// Input samples are taken as they are (the program's PGM bytes).
struct DescreenOptions {
    int threshold = 1;
    int gain = 6;
    int kind = 1;
    int threads = DEFAULT_THREADS;
};

// eddescreen's filter (error diffusion); a sample is set when non-zero.
struct EddescreenOptions {
    int threads = DEFAULT_THREADS;
};

// dehalftone with the command's options: kind "auto", "error-diffusion",
// "dispersed" or "clustered"; method "learned" or "classic"; models a
// folder of model files (empty: DEHALFTONE_MODELS, else the ones installed
// beside the library). A sample is set when non-zero.
struct DehalftoneOptions {
    std::string kind = "auto";
    std::string method = "learned";
    int threads = DEFAULT_THREADS;
    std::string models;
};

// What dehalftone's analysis finds in a halftone (from its first 1024
// rows). kind is one of dehalftone's names: "error-diffusion", "dispersed"
// and "clustered" (the models' 8x8 screens), "ordered screen" (another
// screen on the pixel grid, its thresholds estimated), "screen off the
// pixel grid" (turned, or of a period not a whole number of pixels),
// "white-noise dither" or "text or line art" (not a halftone: restored as
// it is). A screen has a period in rows and columns: 8 x 8,
// the estimated cell, or for a screen off the grid the shortest lag of its
// lattice, whose angle from the rows is angle (degrees; 0 on the grid).
// phase is where an 8x8 screen of the models is laid (rows, columns).
// has_period and has_phase are false where there is none (error diffusion
// and white noise have neither).
struct Analysis {
    std::string kind;
    bool has_period = false;
    int period_rows = 0, period_columns = 0;
    double angle = 0.0;
    bool has_phase = false;
    int phase_rows = 0, phase_columns = 0;
};

Result descreen(const ImageView &in, const MutableImageView &out, const DescreenOptions &options = {});
Result descreen(int width, int height, const RowSource &in, const RowSink &out,
                const DescreenOptions &options = {});

Result eddescreen(const ImageView &in, const MutableImageView &out, const EddescreenOptions &options = {});
Result eddescreen(int width, int height, const RowSource &in, const RowSink &out,
                  const EddescreenOptions &options = {});

Result dehalftone(const ImageView &in, const MutableImageView &out, const DehalftoneOptions &options = {});
Result dehalftone(int width, int height, const RowSource &in, const RowSink &out,
                  const DehalftoneOptions &options = {});

Result analyse(const ImageView &in, Analysis *analysis);

// ---- Scans of printed pictures ----
// dehalftone's restoration of a grey or colour scan (more than two levels):
// the print's screen is found from the spectrum and taken out, keeping the
// picture's detail up to the screen's frequency. These entries take the
// picture for a scan as it is; a bilevel halftone is restored by
// dehalftone() above. The result's bytes are the command's for the same
// samples (a grey scan's PGM, a colour scan's P6 or PAM).
//
// The caller owns every view's bytes, before and after: the library keeps
// no pointer past the call and gives back nothing to free (its working
// memory is its own and is released before the call returns).

// linear: the levels are sRGB-encoded light, filtered in linear light and
// encoded back (dehalftone --linear). threads as above; the bytes never
// depend on it (a colour scan's channels run side by side, and each
// channel's tiles on its share of the threads).
struct ScanOptions {
    bool linear = false;
    int threads = DEFAULT_THREADS;
};

// A screen taken out: its period in pixels and its angle in degrees,
// counter-clockwise from the rows, 0 to 90.
struct ScanScreen {
    double period = 0, angle = 0;
};

// What was taken out of each channel (one for a grey scan; red, green and
// blue for a colour one): a grey scan's distinct screens, region by region,
// or a colour channel's one or two (its ink's and black's). A channel with
// none passed through unchanged.
struct ScanFindings {
    std::vector<std::vector<ScanScreen>> channels;
};

// A colour picture of channels bytes a pixel (3: red, green, blue; 4: and
// alpha, which is copied unchanged), interleaved: row y starts at bytes +
// y * stride (|stride| >= width * channels).
struct ColourImageView {
    int width = 0, height = 0, channels = 3;
    std::ptrdiff_t stride = 0;
    const unsigned char *bytes = nullptr;
};

// The same for a result, of the input's width, height and channels.
struct MutableColourImageView {
    int width = 0, height = 0, channels = 3;
    std::ptrdiff_t stride = 0;
    unsigned char *bytes = nullptr;
};

// A grey scan, held whole or streamed (its working memory bounded by the
// width, about 40 MB at 4096 columns whatever the height). findings, when
// given, is filled in. Fails as Status::invalid_argument (views, threads),
// Status::out_of_memory (working memory beyond what the machine has,
// checked before any row is read), or read_failed / write_failed from the
// callbacks.
Result restoreScan(const ImageView &in, const MutableImageView &out, const ScanOptions &options = {},
                   ScanFindings *findings = nullptr);
Result restoreScan(int width, int height, const RowSource &in, const RowSink &out, const ScanOptions &options = {},
                   ScanFindings *findings = nullptr);

// A colour scan, channel by channel, each with its own screens. It is held
// whole: besides the views, the library takes a copy of the picture,
// restored in place, and two bytes a pixel for each channel restored at
// once (up to three, as threads allow), checked against the machine's
// memory first (Status::out_of_memory).
Result restoreColourScan(const ColourImageView &in, const MutableColourImageView &out,
                         const ScanOptions &options = {}, ScanFindings *findings = nullptr);

// ---- Picture files ----
// dehalftone's reading and writing, for a program that restores files as
// the command does: `readImage`, a restoration of each page's view, then
// `writeImage` gives the bytes `dehalftone INPUT OUTPUT` writes, for a
// halftone in any form the command reads. (A scan's pages are restored by
// restoreScan; colour files are read by the command alone.)

// The forms a picture file is read in. Plain PBM and PGM count as PBM and
// PGM; PAM is one of depth 1 or 2 (grey, with alpha).
enum class FileForm { pgm, pbm, pam, png, tiff };

// A page's resolution as its file gives it: a TIFF's XResolution,
// YResolution and ResolutionUnit, or a PNG's pHYs (pixels per metre).
// Written back with the page, converted where the output form needs it.
enum class ResolutionUnit { none = 1, per_inch = 2, per_cm = 3, per_metre = 4 };
struct Resolution {
    bool present = false;  // the page carries one
    float x = 0, y = 0;    // pixels per unit
    ResolutionUnit unit = ResolutionUnit::per_inch;
};

// One page: width x height grey levels, row after row with no gap (a
// PBM's black is 0 and its white 255; a deeper sample is scaled to 0..255
// with a non-zero sample never 0, so that zero against non-zero, which is
// all a halftone's restoration looks at, is as stored).
struct Page {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
    Resolution resolution;
    ImageView view() const { return ImageView{width, height, width, bytes.data()}; }
    MutableImageView mutableView() { return MutableImageView{width, height, width, bytes.data()}; }
};

// A picture file's pages (one, but a TIFF's every page) and its form.
struct ImageFile {
    FileForm form = FileForm::pgm;
    std::vector<Page> pages;
};

// Reads every page of path ("-": standard input) into *file, replacing
// what it held. Fails, with *file emptied, as Status::read_failed with the
// command's message (a file that cannot be opened or read, a raw file, a
// foreign format, a colour picture, a damaged or short file),
// Status::unsupported_size (a page too large to hold), or
// Status::out_of_memory. Nothing is printed.
Result readImage(const std::string &path, ImageFile *file);

// Writes file's pages to path ("-": standard output) in the form its name
// asks for (ending in .png, .tif or .tiff, .pgm or .pnm, in any case),
// else the form that follows file.form (P5 for PGM, PBM and PAM; PNG; a
// TIFF of a page per page), each page with its resolution: the bytes the
// command writes. A named file is replaced whole or not at all. Fails as
// Status::invalid_argument (no page, a page whose bytes are not width x
// height, a PNG of several pages) or Status::write_failed with the
// command's message; the previous file is then left as it was. Nothing is
// printed.
Result writeImage(const std::string &path, const ImageFile &file);

// The library's version, as the programs' --version prints it.
const char *version();

}  // namespace descreen

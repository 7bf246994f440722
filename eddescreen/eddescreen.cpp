#include "eddescreen.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "readWritePPM.h"

// ---------------------------------------------------------------------------
// Allocation, command line and files
// ---------------------------------------------------------------------------

int count = 0;

void *allocate_array(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        fprintf(stderr, "Failed to allocate array %d.  Exiting.\n", count);
        exit(-1);
    }
    count++;
    return p;
}

int16_t parse_size(const char *text)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    // Only the value modulo 65536 is kept, so accumulating in 16 unsigned
    // bits gives it exactly, however many digits there are.
    uint16_t value = 0;
    while (*s >= '0' && *s <= '9') {
        value = static_cast<uint16_t>(value * 10u + (*s - '0'));
        s++;
    }
    if (negative)
        value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

static void print_usage(const char *program)
{
    fprintf(stderr,
            "Usage: %s infile outfile [xsize] [ysize]\n"
            "This is a fast inverse halftoning algorithm for error diffused\n"
            "halftones. The infile can be either a raw image or a portable\n"
            "graymap (PGM) file. For raw images, xsize and ysize default to %d.\n"
            "See docs/algorithms.md, shipped with these programs,\n"
            "for an explanation of the algorithm.\n",
            program, 512);
}

// Opening the output truncates it, so writing over the input would destroy
// it before a byte is read. Any path to the same file (another spelling, a
// hard link, a symbolic link) is caught by comparing device and inode.
// Only regular files can lose their contents that way.
static bool output_is_input(FILE *ifp, const char *outName)
{
    struct stat in;
    struct stat out;
    if (fstat(fileno(ifp), &in) != 0 || !S_ISREG(in.st_mode))
        return false;
    if (stat(outName, &out) != 0)
        return false;  // the output does not exist yet
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Every failure after the record exists ends here: the streams are closed
// and the record released, so that nothing is left behind unaccounted for.
[[noreturn]] static void end_run(filedata *fd)
{
    if (fd->ifp != nullptr)
        fclose(fd->ifp);
    if (fd->ofp != nullptr)
        fclose(fd->ofp);
    free(fd);
    exit(-1);
}

filedata *process_args(int argc, char **argv)
{
    filedata *fd = static_cast<filedata *>(allocate_array(sizeof(filedata)));
    fd->ifp = nullptr;
    fd->ofp = nullptr;

    if (argc < 3 || argc > 5) {
        print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "eddescreen");
        fprintf(stderr, "You passed %d arguments and 2-4 arguments are required.\n", argc - 1);
        end_run(fd);
    }
    fd->ifp = fopen(argv[1], "rb");
    if (fd->ifp == nullptr) {
        fprintf(stderr, "Can't open file %s\n for reading", argv[1]);
        end_run(fd);
    }
    if (output_is_input(fd->ifp, argv[2])) {
        fprintf(stderr, "Output file %s is the same file as input file %s\n", argv[2], argv[1]);
        end_run(fd);
    }
    fd->ofp = fopen(argv[2], "wb");
    if (fd->ofp == nullptr) {
        fprintf(stderr, "Can't open file %s\n for writing", argv[2]);
        end_run(fd);
    }

    fd->xsize = 512;
    if (argc > 3) {
        fd->xsize = parse_size(argv[3]);
        if (fd->xsize == 0) {
            fprintf(stderr, "Invalid xsize\n");
            end_run(fd);
        }
    }
    fd->ysize = 512;
    if (argc > 4) {
        fd->ysize = parse_size(argv[4]);
        if (fd->ysize == 0) {
            fprintf(stderr, "Invalid ysize\n");
            end_run(fd);
        }
    }
    return fd;
}

// The row window needs three image columns and rows beside each edge one,
// and its padded rows must fit 16 bits; anything else would make the loop
// read or write outside the window, so it is refused before streaming.
static void refuse_sizes_out_of_range(filedata *fd, int width, int height)
{
    if (width < MIN_SIZE || width > MAX_XSIZE) {
        fprintf(stderr, "Image width %d is out of range: eddescreen takes %d to %d columns.\n",
                width, MIN_SIZE, MAX_XSIZE);
        end_run(fd);
    }
    if (height < MIN_SIZE || height > MAX_YSIZE) {
        fprintf(stderr, "Image height %d is out of range: eddescreen takes %d to %d rows.\n",
                height, MIN_SIZE, MAX_YSIZE);
        end_run(fd);
    }
}

static void refuse_read_error(filedata *fd, const char *inName)
{
    if (ferror(fd->ifp) != 0) {
        fprintf(stderr, "Error reading file %s\n", inName);
        end_run(fd);
    }
}

// Settles the image size from the input's header, if it has one, and
// leaves the input at the first pixel byte. A grey header is copied to the
// output (always with 255 as the maximum value); a colour one is reported
// and what follows it is streamed as grey bytes.
static void header_step(filedata *fd, const char *inName)
{
    int xsizeInt = 0;
    int ysizeInt = 0;
    int dummy = 0;
    int imageType = ReadPPMFileHeader(fd->ifp, &xsizeInt, &ysizeInt, &dummy);
    // The header reader cannot tell a failed read from the end of the
    // input; the stream's error flag can, before a rewind clears it. An
    // input that cannot be read at all (a folder) is refused here, before
    // anything is written.
    refuse_read_error(fd, inName);

    if (imageType == GREY_IMAGE) {
        // Checked as int: a header number beyond 16 bits must not wrap
        // into an acceptable size.
        refuse_sizes_out_of_range(fd, xsizeInt, ysizeInt);
        fd->xsize = static_cast<int16_t>(xsizeInt);
        fd->ysize = static_cast<int16_t>(ysizeInt);
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, nullptr, GREY_IMAGE, xsizeInt, ysizeInt);
        FileWritePPMHeader(fd->ofp, &block);
        return;
    }
    if (imageType == COLOUR_IMAGE)
        fprintf(stderr, "File '%s' is a color image, but color images are currently not supported.\n",
                inName);
    else
        rewind(fd->ifp);  // no header: every byte is pixel data
    refuse_sizes_out_of_range(fd, fd->xsize, fd->ysize);
}

int eddescreen_main(int argc, char **argv)
{
    filedata *fd = process_args(argc, argv);
    header_step(fd, argv[1]);

    int16_t xpadsize = static_cast<int16_t>(fd->xsize + 6);
    size_t windowBytes = 7 * static_cast<size_t>(xpadsize);
    pixel *window = static_cast<pixel *>(allocate_array(windowBytes));
    // Only an input shorter than four rows leaves window bytes unread;
    // clearing makes them zero rather than whatever the heap held.
    memset(window, 0, windowBytes);

    stream_inverse_halftone(fd->ifp, fd->ofp, fd->xsize, fd->ysize, window);

    // A short input is accepted (its last row repeats), but a failed read
    // must not pass for one: the error flag tells them apart.
    bool readFailed = ferror(fd->ifp) != 0;
    fclose(fd->ifp);
    // A full disk shows only here: the output is written through a buffer
    // and nothing that putc returns is examined.
    bool writeFailed = ferror(fd->ofp) != 0;
    if (fclose(fd->ofp) != 0)
        writeFailed = true;
    free(fd);
    free(window);
    if (readFailed) {
        fprintf(stderr, "Error reading file %s\n", argv[1]);
        exit(-1);
    }
    if (writeFailed) {
        fprintf(stderr, "Error writing file %s\n", argv[2]);
        exit(-1);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The pixel filter
// ---------------------------------------------------------------------------

constexpr filt f2x[5][5] = {
    {19, 32, 0, -32, -19},
    {55, 92, 0, -92, -55},
    {72, 120, 0, -120, -72},
    {55, 92, 0, -92, -55},
    {19, 32, 0, -32, -19},
};

// The bottom row's middle entry is -71, so this mask sums to 1.
constexpr filt f2y[5][5] = {
    {19, 55, 72, 55, 19},
    {32, 92, 120, 92, 32},
    {0, 0, 0, 0, 0},
    {-32, -92, -120, -92, -32},
    {-19, -55, -71, -55, -19},
};

constexpr filt f3x[7][7] = {
    {12, 27, 25, 0, -25, -27, -12},
    {30, 68, 64, 0, -64, -68, -30},
    {45, 103, 96, 0, -96, -103, -45},
    {54, 124, 114, 0, -114, -124, -54},
    {45, 103, 96, 0, -96, -103, -45},
    {30, 68, 64, 0, -64, -68, -30},
    {12, 27, 25, 0, -25, -27, -12},
};

constexpr filt f3y[7][7] = {
    {12, 30, 45, 54, 45, 30, 12},
    {27, 68, 103, 124, 103, 68, 27},
    {25, 64, 96, 114, 96, 64, 25},
    {0, 0, 0, 0, 0, 0, 0},
    {-25, -64, -96, -114, -96, -64, -25},
    {-27, -68, -103, -124, -103, -68, -27},
    {-12, -30, -45, -54, -45, -30, -12},
};

masked_sums masked_sums_plain(const pixel *window, int xpadsize, int c)
{
    int t2x = 0, t2y = 0, t3x = 0, t3y = 0;
    for (int i = 0; i < 7; i++) {
        const pixel *row = window + i * xpadsize + c;
        for (int j = 0; j < 7; j++) {
            if (row[j] == 0)
                continue;
            t3x += f3x[i][j];
            t3y += f3y[i][j];
            if (i >= 1 && i <= 5 && j >= 1 && j <= 5) {
                t2x += f2x[i - 1][j - 1];
                t2y += f2y[i - 1][j - 1];
            }
        }
    }
    return {static_cast<fout>(t2x), static_cast<fout>(t2y), static_cast<fout>(t3x),
            static_cast<fout>(t3y)};
}

float gradient_measure(fout t2, fout t3)
{
    return static_cast<float>(t2) * static_cast<float>(t3) * static_cast<float>(t3) * filtscale;
}

float filter_parameter(float measure)
{
    if (measure == 0.0f)
        return 3.33f;
    float x = std::fabs(measure);
    // 0.0141909899 is where 3.33 - 5.7 * cbrt(x) reaches 1.95.
    if (static_cast<double>(x) > 0.0141909899)
        return 1.95f;

    // Cube root of x: a linear first guess and exactly two Newton steps.
    float y;
    if (static_cast<double>(x) <= 0.001)
        y = static_cast<float>(98.87505 * static_cast<double>(x) + 0.027);
    else
        y = static_cast<float>(9.6742 * static_cast<double>(x) + 0.116165);
    float x3 = static_cast<float>(static_cast<double>(x) * 0.3333333333);
    for (int step = 0; step < 2; step++) {
        float q = x3 / (y * y);
        y = static_cast<float>(0.66666666 * static_cast<double>(y) + static_cast<double>(q));
    }
    return static_cast<float>(3.33 - 5.7 * static_cast<double>(y));
}

float second_parameter(float c1)
{
    double d = c1;
    return static_cast<float>(((0.4630577 * d - 2.426115) * d + 4.659894) * d - 3.611679);
}

void filter_taps(float c1, float c2, int32_t taps[7])
{
    float s = c2 + 2.0f;
    taps[0] = taps[6] = static_cast<int32_t>((s - c1) * 1024.0f);
    taps[1] = taps[5] = static_cast<int32_t>(c2 * 1024.0f);
    taps[2] = taps[4] = static_cast<int32_t>(c1 * 1024.0f);
    taps[3] = 4096;
}

int32_t filter_sum_plain(const pixel *window, int xpadsize, int c, const int32_t fx[7],
                         const int32_t fy[7])
{
    int32_t out = 0;
    for (int i = 0; i < 7; i++) {
        const pixel *row = window + i * xpadsize + c;
        int32_t outrow = 0;
        for (int j = 0; j < 7; j++)
            if (row[j] != 0)
                outrow += fx[j];
        out += fy[i] * outrow;
    }
    return out;
}

pixel normalise_output(int32_t out, float cx2, float cy2)
{
    float out2 = filtscale2 * static_cast<float>(out) / ((cx2 + 2.0f) * (cy2 + 2.0f));
    out2 = static_cast<float>(static_cast<double>(out2) + 0.5);
    if (out2 < 0.0f)
        out2 = 0.0f;
    else if (out2 > 255.0f)
        out2 = 255.0f;
    return static_cast<pixel>(static_cast<int>(out2));
}

// From the masked sums on, both versions of the filter share the steps up
// to the taps.
struct filter_shape {
    float cx2, cy2;
    int32_t fx[7], fy[7];
};

static filter_shape shape_from_sums(masked_sums t)
{
    filter_shape s;
    float cx1 = filter_parameter(gradient_measure(t.t2x, t.t3x));
    float cy1 = filter_parameter(gradient_measure(t.t2y, t.t3y));
    s.cx2 = second_parameter(cx1);
    s.cy2 = second_parameter(cy1);
    filter_taps(cx1, s.cx2, s.fx);
    filter_taps(cy1, s.cy2, s.fy);
    return s;
}

pixel filter_pixel_plain(const pixel *window, int xpadsize, int c)
{
    filter_shape s = shape_from_sums(masked_sums_plain(window, xpadsize, c));
    return normalise_output(filter_sum_plain(window, xpadsize, c, s.fx, s.fy), s.cx2, s.cy2);
}

// The fast filter reads each block row as a 7-bit pattern (bit j set when
// position j is set) and looks up, per row, what that pattern adds to the
// masked sums, so a set pixel costs no multiplication and no branch.

struct row_entry {
    int16_t t2x, t2y, t3x, t3y;
};

// Taps come in four classes (0 and 6, 1 and 5, 2 and 4, the centre 3);
// byte k of the count word is how many set pixels of a row are in class k.
static constexpr int tap_class(int j)
{
    return j < 3 ? j : 6 - j;
}

struct pattern_tables {
    row_entry rows[7][128];
    uint32_t classCounts[128];
};

static constexpr pattern_tables make_pattern_tables()
{
    pattern_tables t{};
    for (int p = 0; p < 128; p++) {
        for (int j = 0; j < 7; j++) {
            if (!(p >> j & 1))
                continue;
            t.classCounts[p] += 1u << (8 * tap_class(j));
            for (int i = 0; i < 7; i++) {
                row_entry &e = t.rows[i][p];
                e.t3x = static_cast<int16_t>(e.t3x + f3x[i][j]);
                e.t3y = static_cast<int16_t>(e.t3y + f3y[i][j]);
                if (i >= 1 && i <= 5 && j >= 1 && j <= 5) {
                    e.t2x = static_cast<int16_t>(e.t2x + f2x[i - 1][j - 1]);
                    e.t2y = static_cast<int16_t>(e.t2y + f2y[i - 1][j - 1]);
                }
            }
        }
    }
    return t;
}

// Built while compiling, so it is ready before any code runs.
static constexpr pattern_tables tables = make_pattern_tables();

static int32_t pattern_filter_sum(const unsigned patterns[7], const int32_t fx[7],
                                  const int32_t fy[7])
{
    // fy is symmetric as well, so rows i and 6 - i are counted together;
    // each count byte stays at most 4 and never carries into the next.
    int32_t out = 0;
    for (int l = 0; l < 4; l++) {
        uint32_t n = tables.classCounts[patterns[l]];
        if (l < 3)
            n += tables.classCounts[patterns[6 - l]];
        int32_t outrow = fx[0] * static_cast<int32_t>(n & 0xff) +
                         fx[1] * static_cast<int32_t>(n >> 8 & 0xff) +
                         fx[2] * static_cast<int32_t>(n >> 16 & 0xff) +
                         fx[3] * static_cast<int32_t>(n >> 24);
        out += fy[l] * outrow;
    }
    return out;
}

static pixel filter_patterns(const unsigned patterns[7])
{
    masked_sums t{0, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        const row_entry &e = tables.rows[i][patterns[i]];
        t.t2x = static_cast<fout>(t.t2x + e.t2x);
        t.t2y = static_cast<fout>(t.t2y + e.t2y);
        t.t3x = static_cast<fout>(t.t3x + e.t3x);
        t.t3y = static_cast<fout>(t.t3y + e.t3y);
    }
    filter_shape s = shape_from_sums(t);
    return normalise_output(pattern_filter_sum(patterns, s.fx, s.fy), s.cx2, s.cy2);
}

static unsigned row_pattern(const pixel *row)
{
    unsigned p = 0;
    for (int j = 0; j < 7; j++)
        p |= static_cast<unsigned>(row[j] != 0) << j;
    return p;
}

pixel filter_pixel(const pixel *window, int xpadsize, int c)
{
    unsigned patterns[7];
    for (int i = 0; i < 7; i++)
        patterns[i] = row_pattern(window + i * xpadsize + c);
    return filter_patterns(patterns);
}

// ---------------------------------------------------------------------------
// The row window and the streaming loop
// ---------------------------------------------------------------------------

void read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 6;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was; that is the
    // previous image row once the window has moved, so a truncated input
    // repeats its last row.
    size_t ignored = fread(row + 3, 1, static_cast<size_t>(xsize), ifp);
    (void)ignored;
    // Mirror about the edge pixel without repeating it: columns -1, -2, -3
    // hold columns 1, 2, 3, and likewise on the right.
    row[2] = row[4];
    row[1] = row[5];
    row[0] = row[6];
    row[xsize + 5] = row[xsize - 1];
    row[xsize + 4] = row[xsize];
    row[xsize + 3] = row[xsize + 1];
}

void start_window(FILE *ifp, pixel *window, int16_t xsize)
{
    int xpadsize = xsize + 6;
    for (int k = 3; k < 7; k++)
        read_window_row(ifp, window, xsize, k);
    // Rows -1, -2, -3 are image rows 1, 2, 3.
    memcpy(window + 2 * xpadsize, window + 4 * xpadsize, xpadsize);
    memcpy(window + 1 * xpadsize, window + 5 * xpadsize, xpadsize);
    memcpy(window + 0 * xpadsize, window + 6 * xpadsize, xpadsize);
}

void advance_window(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int r)
{
    int xpadsize = xsize + 6;
    memmove(window, window + xpadsize, 6 * static_cast<size_t>(xpadsize));
    if (r < ysize - 4) {
        read_window_row(ifp, window, xsize, 6);
    } else if (r < ysize - 1) {
        // Below the last row: image row ysize - 1 + j is row ysize - 1 - j,
        // which now stands in window row 2 * (ysize - r - 2).
        int k = 2 * (ysize - r - 2);
        memcpy(window + 6 * xpadsize, window + k * xpadsize, xpadsize);
    }
}

void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window)
{
    int xpadsize = xsize + 6;
    start_window(ifp, window, xsize);
    for (int r = 0; r < ysize; r++) {
        // The block patterns slide along the row: moving one column right
        // drops bit 0 and brings position c + 6 in as bit 6. This gives
        // filter_pixel's result while looking at 7 new bytes, not 49.
        unsigned patterns[7];
        for (int i = 0; i < 7; i++)
            patterns[i] = row_pattern(window + i * xpadsize) << 1 & 0x7f;
        for (int c = 0; c < xsize; c++) {
            for (int i = 0; i < 7; i++)
                patterns[i] = patterns[i] >> 1 |
                              static_cast<unsigned>(window[i * xpadsize + c + 6] != 0) << 6;
            putc(filter_patterns(patterns), ofp);
        }
        advance_window(ifp, window, xsize, ysize, r);
    }
}

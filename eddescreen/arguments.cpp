// The frame of a run: the counting allocator, the command line and the files.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "image_input.h"
#include "project_info.h"

int count = 0;

static void *counted(void *p)
{
    if (p == nullptr) {
        fprintf(stderr, "Failed to allocate array %d.  Exiting.\n", count);
        exit(-1);
    }
    count++;
    return p;
}

void *allocate_array(size_t size)
{
    return counted(malloc(size));
}

void *allocate_cleared_array(size_t size)
{
    return counted(calloc(1, size));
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
            "See eddescreen(1) and %s\n"
            "for an explanation of the algorithm.\n",
            program, DEFAULT_SIZE, installedAlgorithmsPage);
}

static void print_help()
{
    printf("Usage: eddescreen infile outfile [xsize] [ysize]\n"
           "       eddescreen --help | -h | --version\n"
           "Turns an error-diffused halftone back into a continuous-tone 8-bit\n"
           "greyscale picture, as a stream: only a block of rows is held in memory.\n"
           "\n"
           "  infile   the halftone: raw (xsize x ysize bytes, no header), PGM, PBM,\n"
           "           PAM, PNG or TIFF, told apart by their first bytes; - for\n"
           "           standard input; only black or not black matters\n"
           "  outfile  the result, in the form of infile (a PGM for PBM and PAM);\n"
           "           - for standard output; not the input itself\n"
           "  xsize    columns of a raw image, 4 to %d (default %d)\n"
           "  ysize    rows of a raw image, 4 to %d (default %d)\n"
           "\n"
           "Made for error diffusion; for dispersed or clustered dither use descreen.\n"
           "A grey scan of a printed picture is read as bilevel here (every level but\n"
           "0 is white); dehalftone finds its print screen and takes it out.\n"
           "Exit status 0 on success, 255 on failure.\n"
           "Manual: eddescreen(1); how it works: %s\n",
           MAX_XSIZE, DEFAULT_SIZE, MAX_YSIZE, DEFAULT_SIZE, installedAlgorithmsPage);
}

bool answered_information_request(int argc, char **argv, int *status)
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)
        print_help();
    else if (strcmp(argv[1], "--version") == 0)
        printf("eddescreen %s\n", projectVersion);
    else
        return false;
    *status = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Error writing to standard output.\n");
        *status = 255;  // the status of every eddescreen failure
    }
    return true;
}

// The failures of the command line, of the header step and of a page's
// stream end here: the streams that are open are closed and the record
// released, so that nothing is left behind unaccounted for. A writer that
// was started is dropped without finishing its file. A run refused before
// its first page (its sizes, its colour, a header it cannot take) has
// written nothing and leaves an empty output, as callers have long relied
// on; a run that fails once a page has begun leaves the previous output
// as it was. Two failures end elsewhere: running out of memory for the
// window ends in allocate_array, which exits at once with its own message
// (the output layer then removes the unfinished file), and a write error
// found when the output is finished ends the run in eddescreen_main after
// it has closed and freed everything itself.
[[noreturn]] void end_run(filedata *fd)
{
    if (fd->ifp != nullptr)
        fclose(fd->ifp);
    if (fd->output != nullptr) {
        fd->output->failed = true;
        finishImageOutput(fd->output);
    }
    closeImageInput(fd->input);
    if (fd->ofp != nullptr && !fd->streaming)
        commitOutputFile(&fd->result);
    else if (fd->ofp != nullptr)
        discardOutputFile(&fd->result);
    free(fd);
    exit(-1);
}

filedata *process_args(int argc, char **argv)
{
    filedata *fd = static_cast<filedata *>(allocate_array(sizeof(filedata)));
    fd->ifp = nullptr;
    fd->ofp = nullptr;
    fd->result = OutputFile{nullptr, -1, false, nullptr, nullptr};
    fd->streaming = false;
    fd->rowsLost = false;
    fd->input = nullptr;
    fd->output = nullptr;

    if (argc < 3 || argc > 5) {
        print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "eddescreen");
        fprintf(stderr, "You passed %d arguments and 2-4 arguments are required.\n", argc - 1);
        end_run(fd);
    }
    fd->input = openImageInput(argv[1]);
    if (fd->input == nullptr) {
        fprintf(stderr, "Can't open file %s\n for reading", argv[1]);
        end_run(fd);
    }
    // A refused run empties its output, and the result replaces it: either
    // would destroy the input, which is read while the output is written.
    if (outputIsInputFile(fd->input, argv[2])) {
        fprintf(stderr, "Output file %s is the same file as input file %s\n", argv[2], argv[1]);
        end_run(fd);
    }
    if (openOutputFile(argv[2], &fd->result) == OUTPUT_DONE)
        fd->ofp = fd->result.stream;
    if (fd->ofp == nullptr) {
        fprintf(stderr, "Can't open file %s\n for writing", argv[2]);
        end_run(fd);
    }

    fd->xsize = DEFAULT_SIZE;
    if (argc > 3) {
        fd->xsize = parse_size(argv[3]);
        if (fd->xsize == 0) {
            fprintf(stderr, "Invalid xsize\n");
            end_run(fd);
        }
    }
    fd->ysize = DEFAULT_SIZE;
    if (argc > 4) {
        fd->ysize = parse_size(argv[4]);
        if (fd->ysize == 0) {
            fprintf(stderr, "Invalid ysize\n");
            end_run(fd);
        }
    }
    return fd;
}

// The header step, the run from the command line to the closed files, and
// the row window with the streaming loop.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "readWritePPM.h"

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
    int status = 0;
    if (answered_information_request(argc, argv, &status))
        return status;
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

// The run from the command line to the closed files: the input's form and
// size, the output's header or writer, and one pass of the streaming loop
// per page.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "parallel.h"
#include "image_input.h"
#include "image_io.h"
#include "readWritePPM.h"

// The row window needs three image columns and rows beside each edge one,
// and its padded rows must fit 16 bits; anything else would make the loop
// read or write outside the window, so it is refused before streaming.
static void refuse_sizes_out_of_range(filedata *fd, int width, int height)
{
    EdFault fault = ed_size_fault(width, height);
    if (fault != EdFault::none) {
        fprintf(stderr, "%s\n", ed_size_message(fault, width, height).c_str());
        end_run(fd);
    }
}

static void take_size(filedata *fd, int width, int height)
{
    // Checked as int: a header number beyond 16 bits must not wrap into an
    // acceptable size.
    refuse_sizes_out_of_range(fd, width, height);
    fd->xsize = static_cast<int16_t>(width);
    fd->ysize = static_cast<int16_t>(height);
}

static void write_grey_header(filedata *fd)
{
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, nullptr, GREY_IMAGE, fd->xsize, fd->ysize);
    FileWritePPMHeader(fd->ofp, &block);
}

// Settles the image size from the input's header, if it has one, and
// prepares the output: a P5 header (always with 255 as the maximum value)
// for every netpbm form, a writer for PNG and TIFF, nothing for raw. Input
// that cannot be processed (colour, a maximum above 255 in a P5, a form
// the probe refused) ends the run here, before any byte is written.
static void header_step(filedata *fd, const char *inName, const char *outName)
{
    int width = 0;
    int height = 0;
    int form = probeImageInput(fd->input, &width, &height);
    if (form == IMAGE_REFUSED)
        end_run(fd);  // the probe has said why
    // The header reader cannot tell a failed read from the end of the
    // input; the layer's record of the stream's error can. An input that
    // cannot be read at all (a folder) is refused here, before anything is
    // written.
    if (imageInputReadFailed(fd->input)) {
        fprintf(stderr, "Error reading file %s\n", inName);
        end_run(fd);
    }
    if (form == FORM_PPM) {
        fprintf(stderr, "File '%s' is a color image, but color images are currently not supported.\n",
                inName);
        end_run(fd);
    }
    if (form == FORM_RAW) {
        refuse_sizes_out_of_range(fd, fd->xsize, fd->ysize);
        setRawImageSize(fd->input, fd->ysize, fd->xsize);
        return;
    }
    // Two bytes a sample would be taken for two pixels.
    if (form == FORM_PGM && imageInputMaxval(fd->input) > 255) {
        fprintf(stderr, "PPM image file '%s' has bad maximum intensity value %d.\n", inName,
                imageInputMaxval(fd->input));
        end_run(fd);
    }
    take_size(fd, width, height);
    if (form == FORM_PGM)
        setRawImageSize(fd->input, fd->ysize, fd->xsize);
    int outputForm = outputFormFor(form);
    if (outputForm == FORM_PGM) {
        write_grey_header(fd);
        return;
    }
    fd->output = createImageOutput(fd->ofp, outName, outputForm);
    if (fd->output == nullptr) {
        fprintf(stderr, "Error writing file %s\n", outName);
        end_run(fd);
    }
}

// The input layer's row stream has a buffer of a few KiB, so a page is
// read from the file a row or two at a time. A regular file named on the
// command line, in raw or P5 form, is read through a buffer of this many
// bytes instead: 64 rows of 4096 pixels a read, and few system calls. The
// buffer's pages cost more to bring in than a larger size saves.
constexpr size_t INPUT_BUFFER_BYTES = 256 * 1024;

// Whether the row stream of this input may read ahead in large pieces:
// only where nothing else reads the file on from where this run leaves it.
// Standard input (even from a file), pipes, FIFOs and devices keep the
// stream's own buffer, so that they are read no further than before.
static bool reads_in_large_pieces(const ImageInput *input)
{
    int form = imageInputForm(input);
    return (form == FORM_RAW || form == FORM_PGM) && imageInputIsNamedRegularFile(input);
}

// The rows of a placed page as they come out of the stream, a block of
// whole rows at a time and in order.
struct PlacedRows {
    PlacedPage *page;
    int next;  // the first row not yet handed over
    int16_t xsize;
};

static void place_rows(void *context, const pixel *rows, size_t bytes)
{
    PlacedRows *placed = static_cast<PlacedRows *>(context);
    int rowCount = static_cast<int>(bytes / static_cast<size_t>(placed->xsize));
    takePlacedRows(placed->page, placed->next, placed->next + rowCount, rows, true);
    placed->next += rowCount;
}

// Whether the rows of a raw or P5 page go to the file that replaces the
// output at their offsets (a placed page, set at its full length before
// the first row, which saves the file system allocating as it grows),
// rather than through the output's stream: only for a file that is
// replaced. The header, if any, is flushed first so that it is in place.
static bool place_page(filedata *fd, PlacedPage *page)
{
    if (fd->output != nullptr || !fd->result.replacing || fflush(fd->ofp) != 0)
        return false;
    long headerLength = ftell(fd->ofp);
    return headerLength >= 0 &&
           placePageOn(&fd->result, static_cast<size_t>(headerLength), fd->ysize, fd->xsize, page);
}

// One page through the window: from the input's row stream into the
// output (or the writer's row stream).
static void stream_page(filedata *fd, const char *inName, const char *outName)
{
    fd->streaming = true;
    FILE *pageOut = fd->ofp;
    if (fd->output != nullptr) {
        ImageResolution resolution = imageInputResolution(fd->input);
        if (startOutputPage(fd->output, fd->xsize, fd->ysize, &resolution) != 0)
            end_run(fd);
        pageOut = openOutputRowStream(fd->output);
        if (pageOut == nullptr) {
            fprintf(stderr, "Error writing file %s\n", outName);
            end_run(fd);
        }
    }
    fd->ifp = openImageRowStream(fd->input);
    int threads = workerThreadCount();
    size_t windowBytes = stream_window_bytes(fd->xsize, fd->ysize, threads);
    bool largeReads = fd->ifp != nullptr && reads_in_large_pieces(fd->input);
    // One allocation for the window and the input buffer, as the window
    // alone was: a failure names the same allocation. Only an input
    // shorter than four rows leaves window bytes unread; clearing makes
    // them zero rather than whatever the heap held.
    size_t bufferBytes = largeReads ? INPUT_BUFFER_BYTES : 0;
    pixel *window = static_cast<pixel *>(allocate_cleared_array(windowBytes + bufferBytes));
    if (largeReads)
        setvbuf(fd->ifp, reinterpret_cast<char *>(window + windowBytes), _IOFBF, bufferBytes);

    PlacedPage page;
    PlacedRows placedRows{&page, 0, fd->xsize};
    bool placed = fd->ifp != nullptr && place_page(fd, &page);
    RowSink sink = placed ? RowSink{place_rows, &placedRows} : file_row_sink(pageOut);
    if (fd->ifp != nullptr)
        stream_inverse_halftone(file_row_source(fd->ifp), sink, fd->xsize, fd->ysize, window,
                                threads);
    // Like a failed write through the stream, a placed row that fell short
    // shows when the output is finished.
    if (placed && page.failed)
        fd->rowsLost = true;
    // A short raw or P5 input is accepted (its last row repeats), but a
    // failed read must not pass for one. A decoded form's reader has
    // printed why it stopped; the rows after it would be made up.
    bool readFailed = fd->ifp == nullptr || ferror(fd->ifp) != 0;
    if (readFailed && imageInputForm(fd->input) <= FORM_PPM)
        fprintf(stderr, "Error reading file %s\n", inName);
    if (fd->ifp != nullptr)
        fclose(fd->ifp);
    fd->ifp = nullptr;
    free(window);  // after the stream that may use part of it as its buffer
    bool pageWriteFailed = false;
    if (pageOut != fd->ofp)
        pageWriteFailed = fclose(pageOut) != 0;
    if (readFailed)
        end_run(fd);
    if (pageWriteFailed) {
        if (!fd->output->failed)
            fprintf(stderr, "Error writing file %s\n", outName);
        end_run(fd);
    }
}

int eddescreen_main(int argc, char **argv)
{
    int status = 0;
    if (answered_information_request(argc, argv, &status))
        return status;
    filedata *fd = process_args(argc, argv);
    header_step(fd, argv[1], argv[2]);

    for (;;) {
        stream_page(fd, argv[1], argv[2]);
        int next = nextImagePage(fd->input);
        if (next < 0)
            end_run(fd);
        if (next == 0)
            break;
        take_size(fd, imageInputWidth(fd->input), imageInputHeight(fd->input));
    }

    closeImageInput(fd->input);
    fd->input = nullptr;
    bool writeFailed = false;
    if (fd->output != nullptr) {
        // The message for a failure here has been printed by the writer.
        if (finishImageOutput(fd->output) != 0)
            writeFailed = true;
        fd->output = nullptr;
    }
    // A full disk shows only here: the output is written through a buffer
    // and nothing that putc returns is examined. A failed output is not put
    // in place of the previous one.
    bool unflushed = fd->rowsLost;
    if (writeFailed || unflushed)
        discardOutputFile(&fd->result);
    else
        unflushed = commitOutputFile(&fd->result) != OUTPUT_DONE;
    fd->ofp = nullptr;
    free(fd);
    if (unflushed && !writeFailed)
        fprintf(stderr, "Error writing file %s\n", argv[2]);
    if (unflushed || writeFailed)
        exit(-1);
    return 0;
}

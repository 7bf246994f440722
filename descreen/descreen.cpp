// descreen: inverse halftoning of error-diffused, dispersed-dither and
// clustered-dither halftones, in any file form the input layer reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_image.h"
#include "image_io.h"
#include "inverse_halftone.h"
#include "parallel.h"
#include "project_info.h"
#include "readWritePPM.h"
#include "scan_decimal.h"

namespace {

constexpr int defaultSize = 512;

void printUsage(const char *programName)
{
    fprintf(stderr,
            "Usage: %s halfFile inverseFile threshold gain halfType [rows] [columns]\n"
            "This is a fast inverse halftoning algorithm, where halfType is 1 for\n"
            "error diffusion, 2 for dispersed dither, and 3 for clustered dither. The\n"
            "infile can be either a raw image or a portable graymap (PGM) file. For\n"
            "raw images, the number of rows and number of columns default to %d.\n"
            "See descreen(1) and %s\n"
            "for an explanation of the algorithm.\n",
            programName, defaultSize, installedAlgorithmsPage);
}

void printHelp()
{
    printf("Usage: descreen halfFile inverseFile threshold gain halfType [rows] [columns]\n"
           "       descreen --help | -h | --version\n"
           "Turns a binary halftone back into a continuous-tone 8-bit greyscale picture.\n"
           "\n"
           "  halfFile     the halftone: raw (rows x columns bytes, no header), PGM,\n"
           "               PBM, PAM, PNG or TIFF, told apart by their first bytes;\n"
           "               - for standard input; only black or not black matters\n"
           "  inverseFile  the result, in the form of halfFile (a PGM for PBM and PAM);\n"
           "               - for standard output\n"
           "  threshold    edge threshold in grey levels, an integer >= 0\n"
           "  gain         edge sharpening, an integer >= 0 (0: none)\n"
           "  halfType     1 error diffusion, 2 dispersed (Bayer) dither,\n"
           "               3 clustered-dot dither\n"
           "  rows         rows of a raw image, an integer >= 1 (default %d)\n"
           "  columns      columns of a raw image, an integer >= 1 (default rows)\n"
           "\n"
           "Suggested threshold, gain and halfType per kind of halftone:\n"
           "  error diffusion   1 6 1   (eddescreen restores these a little better)\n"
           "  dispersed dither  0 10 2\n"
           "  clustered dither  0 15 3\n"
           "dehalftone restores all three kinds better (see the manual).\n"
           "A grey scan of a printed picture is read as bilevel here (every level but\n"
           "0 is white); dehalftone finds its print screen and takes it out.\n"
           "\n"
           "Prints the processing time on standard output (on standard error when the\n"
           "result goes to standard output), then writes inverseFile.\n"
           "Exit status 0 on success, 1 on failure, 2 when working memory runs out.\n"
           "Manual: descreen(1); how it works: %s\n",
           defaultSize, installedAlgorithmsPage);
}

// --help, -h and --version as the only argument answer on standard output;
// anything else is an ordinary command line. Returns whether it answered,
// and sets *status (1 when standard output could not take the text).
bool answeredInformationRequest(int argc, char **argv, int *status)
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)
        printHelp();
    else if (strcmp(argv[1], "--version") == 0)
        printf("descreen %s\n", projectVersion);
    else
        return false;
    *status = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Error writing to standard output.\n");
        *status = 1;
    }
    return true;
}

// Whatever follows the number is ignored ("12abc" is 12); a number beyond
// int saturates, so no huge argument turns into a small one.
int readIntegerArgument(const char *label, const char *numericStr, int minimum)
{
    int value = 0;
    if (ScanDecimal(numericStr, &value) == nullptr || value < minimum) {
        fprintf(stderr, "%s, %s, is not an integer greater than or equal to %d.\n", label, numericStr,
                minimum);
        exit(1);
    }
    return value;
}

// The filter chains read four samples past each edge through a single
// reflection, so smaller images are refused before any processing.
bool imageSizeAccepted(int numRows, int numColumns)
{
    if (numRows >= MIN_IMAGE_SIZE && numColumns >= MIN_IMAGE_SIZE)
        return true;
    fprintf(stderr, "Image of %d rows and %d columns is too small: at least %d of each are needed.\n",
            numRows, numColumns, MIN_IMAGE_SIZE);
    return false;
}

// Whether the whole run (input and output byte images and the engine's
// working memory) fits in physical memory. The sizes come from a header
// that a small file can fill with any numbers; with the kernel's overcommit
// a larger request is granted and the process killed once the pages are
// touched, so it is refused here, while a message can still be given.
bool runFitsInMemory(int numRows, int numColumns)
{
    size_t pixels = 0;
    size_t imageBytes = 0;
    size_t total = 0;
    size_t engineBytes = inverseHalftoneWorkingBytes(numRows, numColumns);
    if (__builtin_mul_overflow(static_cast<size_t>(numRows), static_cast<size_t>(numColumns), &pixels) ||
        __builtin_mul_overflow(pixels, size_t{2}, &imageBytes) || engineBytes == SIZE_MAX ||
        __builtin_add_overflow(imageBytes, engineBytes, &total))
        return false;
    return total <= physicalMemoryBytes();
}

// The output image, once the whole run is known to fit in memory, placed
// for the file offset its pixels are written at. False, after the
// message, when it cannot be had.
bool allocateOutputImage(int numRows, int numColumns, int outputForm, ByteImage *image)
{
    if (allocateFilledImage(static_cast<size_t>(numRows) * static_cast<size_t>(numColumns),
                            imagePageHeaderBytes(outputForm, numRows, numColumns), image))
        return true;
    fprintf(stderr, "Could not allocate enough memory for images.\n");
    return false;
}

void reportEngineFailure(double execTime, int halftoningType)
{
    if (execTime == -1.0)
        fprintf(stderr, "Could not allocate enough memory in the inverseHalftone routine.\n");
    else if (execTime == -2.0)
        fprintf(stderr, "Invalid halftoning method %d specified.\n", halftoningType);
    else
        fprintf(stderr, "Error encountered in the inverseHalftone routine.\n");
}

// A read or write that failed: its message, and the status the run ends
// with. The input is closed; a replaced output stays as it was.
int printedFailure(const ImageFailure &failure)
{
    fputs(failure.message.c_str(), stderr);
    return failure.status;
}

// Inverse halftones one page and writes it: the time line first, so that
// anything the writer reports follows it. A raw or PGM page going to a
// file that is replaced is written while it is computed (PlacedPage),
// with no output image; any other is computed into an output image and
// written afterwards. Returns the exit status so far.
int processPage(const unsigned char *inputByteImage, int numRows, int numColumns, int gain, int threshold,
                int halftoningType, FILE *timeLine, const char *outName, PageOutput *output,
                const ImageInput *input, int outputForm)
{
    if (!imageSizeAccepted(numRows, numColumns))
        return 1;
    // The whole run is judged as if both images were made, whichever way
    // the page is written, so that what is refused does not depend on it.
    if (!runFitsInMemory(numRows, numColumns)) {
        fprintf(stderr, "Could not allocate enough memory for images.\n");
        return 1;
    }
    // A type the engine refuses is refused before the output is opened.
    PlacedPage page;
    const bool placed = halftoningType <= CLUSTERED_DITHER &&
                        openPlacedPage(outName, outputForm, numRows, numColumns, &page);
    ByteImage result{};
    if (!placed && !allocateOutputImage(numRows, numColumns, outputForm, &result))
        return 1;
    const FinishedRows finished{takePlacedRows, &page};
    double execTime = inverseHalftone(inputByteImage, result.pixels, numRows, numColumns, gain, threshold, 1,
                                      halftoningType, placed ? &finished : nullptr);
    // Working memory that cannot be had ends the run at once, with the
    // allocator's line and status and nothing more written.
    if (const MatrixFailure *failure = engineMatrixFailure(execTime)) {
        if (placed)
            abandonPlacedPage(&page);
        fputs(failure->message, stderr);
        exit(failure->status);
    }
    int exitStatus = 0;
    if (execTime < 0.0) {
        reportEngineFailure(execTime, halftoningType);
        if (placed)
            abandonPlacedPage(&page);
        exitStatus = 1;
    } else {
        fprintf(timeLine, "%f sec\n", execTime);
        fflush(timeLine);
        // A page that cannot be written ends the run there, as it always has.
        ImageFailure failure;
        const int written = placed ? finishPlacedPage(outName, &page, &failure)
                                   : writeImagePage(outName, output, input, result.pixels, numRows, numColumns,
                                                    outputForm, &failure);
        if (written != 0)
            exit(printedFailure(failure));
    }
    releaseByteImage(&result);
    return exitStatus;
}

}  // namespace

int main(int argc, char **argv)
{
    int numRows = defaultSize;
    int numColumns = defaultSize;
    ByteImage inputImage{};

    int status = 0;
    if (answeredInformationRequest(argc, argv, &status))
        return status;

    int numArguments = argc - 1;
    if (numArguments < 5 || numArguments > 7) {
        printUsage(argv[0]);
        fprintf(stderr, "You passed %d arguments and 5-7 arguments are required.\n", numArguments);
        return 1;
    }
    int threshold = readIntegerArgument("Threshold", argv[3], 0);
    int gain = readIntegerArgument("Gain", argv[4], 0);
    int halftoningType = readIntegerArgument("Type of halftoning", argv[5], 1);
    if (numArguments >= 6)
        numRows = readIntegerArgument("Number of rows", argv[6], 1);
    numColumns = (numArguments == 7) ? readIntegerArgument("Number of columns", argv[7], 1) : numRows;

    ImageInput *input = openImageInput(argv[1]);
    if (input == nullptr) {
        fprintf(stderr, "Error opening file '%s' for reading.\n", argv[1]);
        return 1;
    }
    // The result is written only after the whole input has been read, so an
    // output naming the input would replace the halftone, and a write that
    // fails part way would lose it. "-" as the input names a standard
    // stream and is never taken for the output.
    if (strcmp(argv[1], "-") != 0 && outputIsInputFile(input, argv[2])) {
        fprintf(stderr, "Output file '%s' is the same file as input file '%s'.\n", argv[2], argv[1]);
        closeImageInput(input);
        return 1;
    }
    ImageFailure failure;
    int imageType = readInputByteImage(input, &inputImage, &numRows, &numColumns, &failure);
    if (imageType == IMAGE_REFUSED)
        return printedFailure(failure);
    if (imageType == COLOUR_IMAGE) {
        closeImageInput(input);
        return 1;  // the reader has said that colour is not supported
    }
    // The time line must not mix with an image written to standard output.
    FILE *timeLine = std::strcmp(argv[2], "-") == 0 ? stderr : stdout;
    int outputForm = outputFormFor(imageType);
    PageOutput output{};
    int exitStatus = 0;
    // One pass per page: a multi-page input gives as many output pages.
    for (int more = 1; more == 1 && exitStatus == 0;) {
        exitStatus = processPage(inputImage.pixels, numRows, numColumns, gain, threshold, halftoningType,
                                 timeLine, argv[2], &output, input, outputForm);
        releaseByteImage(&inputImage);
        unsigned char *nextPage = nullptr;
        if (exitStatus == 0)
            more = readNextImagePage(input, &nextPage, &numRows, &numColumns, &failure);
        if (more == IMAGE_REFUSED)
            return printedFailure(failure);
        inputImage = heapByteImage(nextPage);
    }
    closeImageInput(input);
    // A run that fails on a later page leaves the previous output as it was.
    if (exitStatus == 0 && finishImageFile(argv[2], &output, &failure) != 0)
        exitStatus = printedFailure(failure);
    else if (exitStatus != 0)
        abandonImageFile(&output);
    return exitStatus;
}


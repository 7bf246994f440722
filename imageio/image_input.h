// One input layer for every file form the programs read, and a writer
// that gives the output the form of the input.
//
// A run opens its input once (a name, or "-" for standard input), probes
// it, learns the size of the picture and then takes it one row at a time.
// The probe chooses the form by the file's first bytes and keeps every byte
// it has read, so that nothing is ever read twice or rewound: pipes, FIFOs
// and /dev/stdin work as well as files.
//
//   ImageInput *in = openImageInput(name);          // null: cannot open
//   setImageInputGreyLevels(in, true);                // optional, before any row
//   int form = probeImageInput(in, &width, &height);
//   if (form == IMAGE_REFUSED) ...                    // message printed
//   do {
//       for (int r = 0; r < imageInputHeight(in); r++)
//           readImageRow(in, row);                    // imageInputWidth(in) samples
//   } while (nextImagePage(in) == 1);                 // TIFF pages
//   closeImageInput(in);
//
// The record is opaque: every question a caller has of it (size, form,
// maximum value, resolution, whether a read failed) is a function below,
// and so is every setting (grey levels, the forms named in a refusal).
//
// Forms and what a row holds:
//   raw, P5 ("codec forms"): the bytes as stored; a short file gives short
//       rows, and what the file does not reach is left to the caller (the
//       programs' long-standing rules for these forms);
//   P6: recognised, never read: callers refuse colour with their message;
//   P4 and P1 (PBM), P2 (plain PGM), P7 (PAM of depth 1 or 2, the first
//   channel), PNG (grey, grey + alpha, grey palette, any bit depth),
//   TIFF (1 to 16 bits per sample, MinIsWhite or MinIsBlack, every
//   compression libtiff decodes, strips or tiles, several pages):
//       one byte per pixel, 0 where the picture is black (its intensity is
//       zero) and 255 elsewhere. Only zero against non-zero matters to the
//       programs, so a picture gives the same rows in every form.
//       With greyLevels set, the grey forms give their levels instead.
// Colour in a new form (P3, PNG, PAM, TIFF), a format that is not read at
// all (JPEG, GIF, BMP, WebP, JPEG 2000, PDF, recognised by signature), and a
// damaged header are refused by the probe with one line on standard error.
//
// Ownership: openImageInput allocates the record; closeImageInput closes
// the file (never standard input) and frees the record and everything the
// readers hold. Nothing else allocates on the caller's behalf, except
// openImageRowStream (below), whose stream the caller closes.
//
// Messages name the file as the user gave it, in single quotes. Each is
// one line on standard error, unless the thread has asked to collect them
// (collectImageMessages), as a library that must not print does.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <sys/types.h>

#include "readWritePPM.h"

// The input forms. The codec forms keep the image type codes of the PGM/PPM
// codec, so a form can be handed on wherever a type code is expected.
enum ImageForm {
    FORM_RAW = RAW_IMAGE,
    FORM_PGM = GREY_IMAGE,    // "P5"
    FORM_PPM = COLOUR_IMAGE,  // "P6"
    FORM_PBM,                 // "P4"
    FORM_PBM_PLAIN,           // "P1"
    FORM_PGM_PLAIN,           // "P2"
    FORM_PAM,                 // "P7"
    FORM_PNG,
    FORM_TIFF
};

// probeImageInput's result for an input it has refused with a message.
constexpr int IMAGE_REFUSED = -1;

// ImageResolution's units: TIFF's ResolutionUnit values, and PNG's metre,
// which is kept as read so that a PNG's pHYs goes on to a PNG unchanged.
enum ResolutionUnit {
    RESOLUTION_NO_UNIT = 1,  // the numbers give the pixels' shape only
    RESOLUTION_PER_INCH = 2,
    RESOLUTION_PER_CM = 3,
    RESOLUTION_PER_METRE = 4  // PNG's only unit; TIFF has none such
};

// A page's resolution, handed on to the output: a TIFF page's
// XResolution, YResolution and ResolutionUnit, or a PNG's pHYs. Each
// writer converts it to the units of its form (image_resolution.h).
struct ImageResolution {
    bool present;     // the page carries a resolution
    float x, y;       // pixels per unit
    int unit;         // a ResolutionUnit
};

// An open input. Its record is private to the input layer: callers hold a
// pointer and learn what they need through the functions below, so that a
// reader can keep what it likes in it without touching any caller. (A new
// reader, inside the layer, finds the record in image_forms.h.)
struct ImageInput;

// A grey sample of value (0 to maximum, maximum >= 1) as a level 0..255,
// rounded half up, except that a non-zero sample never becomes 0: zero
// against non-zero reads the same as without greyLevels.
inline unsigned char greyLevelOf(unsigned value, unsigned maximum)
{
    unsigned level = (value * 255u + maximum / 2) / maximum;
    return static_cast<unsigned char>(value != 0 && level == 0 ? 1 : level);
}

// Opens name for reading ("-": standard input). Returns a new record, or
// null when the file cannot be opened or the record cannot be allocated
// (errno tells why); prints nothing. name is not copied: it must outlive
// the record. The caller frees the record with closeImageInput.
ImageInput *openImageInput(const char *name);

// ---- Settings ----
// Neither can fail; neither reads from the file.

// Rows hold the stored grey levels (as greyLevelOf scales them, MinIsWhite
// turned round) instead of 0 and 255. For a program that restores scans;
// the exact programs never set it, so what they read does not change.
// (Codec forms give their bytes as stored either way.) Off by default; set
// it before the first row is read.
void setImageInputGreyLevels(ImageInput *in, bool greyLevels);

// The forms a refusal of a foreign format names, for a program that reads
// fewer than all, e.g. "PGM, PBM, PAM, PNG and TIFF". Set it before
// probeImageInput, which prints the refusal. Not copied: it must outlive
// the record. Null (the default) names every form.
void setImageInputFormsRead(ImageInput *in, const char *forms);

// Chooses the form and reads the header. For the codec forms it stores
// through widthPtr and heightPtr exactly what FileMatchPPM would (also the
// numbers of a raw file that merely starts like a header), and prints
// nothing; P6 comes back as FORM_PPM for the caller to refuse. For every
// other form it stores the picture's size, which imageInputWidth and
// imageInputHeight give too. Returns the form, or IMAGE_REFUSED after one message on
// standard error (foreign format, colour, damaged header).
int probeImageInput(ImageInput *in, int *widthPtr, int *heightPtr);

// The size a raw input is read with; the codec forms take their width and
// height from here too (callers set the header's size after the probe).
void setRawImageSize(ImageInput *in, int rows, int columns);

// Reads the next row of the current page into row (imageInputWidth bytes).
// Codec forms: returns the number of bytes the file delivered (fewer at its
// end, the rest of row untouched; 0 when nothing is left). Other forms:
// returns imageInputWidth, or -1 after printing "Error reading file 'F'." and the
// reason on one line (truncated or damaged data, a row past the height).
long readImageRow(ImageInput *in, unsigned char *row);

// Moves to the next page. Returns 1 when there is one (its size now given
// by imageInputWidth and imageInputHeight), 0 when there is none (every form but TIFF has
// one page), -1 after a message when the next page cannot be read.
int nextImagePage(ImageInput *in);

// ---- What a caller may ask of an input ----
// Each takes a record from openImageInput (never null), reads nothing from
// the file, prints nothing and cannot fail.

// The name as given to openImageInput ("-" for standard input), for
// messages. Owned by the caller of openImageInput.
const char *imageInputName(const ImageInput *in);

// The ImageForm found by probeImageInput (FORM_RAW before the probe).
int imageInputForm(const ImageInput *in);

// The size of the current page: samples a row and rows. For the codec
// forms, what setRawImageSize last set (0 before it).
int imageInputWidth(const ImageInput *in);
int imageInputHeight(const ImageInput *in);

// The maximum value the header gives (P5, P6, P2, PAM; 1 for a PBM), for
// a caller that scales levels or refuses two-byte samples itself. 0 for
// raw, PNG and TIFF, whose readers scale their own samples.
int imageInputMaxval(const ImageInput *in);

// The current page's resolution (present false when it has none, and for
// the forms that carry none). A copy: nothing to free.
ImageResolution imageInputResolution(const ImageInput *in);

// Whether the file reported an error (not merely the end of its data), or
// the probe ran out of memory keeping what it read. The codec forms' row
// reads cannot tell one from the other: this can.
bool imageInputReadFailed(const ImageInput *in);

// Whether the input is a regular file opened by name (not standard input,
// a pipe, a FIFO or a device), so that reading ahead of what the run needs
// takes nothing from anyone else.
bool imageInputIsNamedRegularFile(const ImageInput *in);

// For a caller that maps the pixels instead of reading them: the file
// descriptor and the offset in the file of the first byte not yet handed
// out (the probe's kept bytes counted back). False, with nothing stored,
// when that cannot be told: the probe is still keeping, a read failed,
// rows have been read already, or the file has no position. The
// descriptor stays the record's: it is closed by closeImageInput, so a
// mapping made from it (which outlives it) must not close it.
bool imageInputUnreadOffset(const ImageInput *in, int *fdPtr, off_t *offsetPtr);

// The rows of the current page as one byte stream, as a raw file would
// give them, for loops that read bytes (codec forms: the rest of the file
// as stored). A failure of the reader shows as ferror on the stream, after
// the reader's message; the stream never reads past the page. Returns
// null when no stream can be made. The caller fcloses it; that does not
// close the input.
FILE *openImageRowStream(ImageInput *in);

// Whether outName names the regular file that in reads (any spelling, a
// hard link or a symbolic link: the same device and inode). Opening such an
// output, or writing it, would destroy the input, so the programs refuse
// it. False for a non-regular input (a pipe, a device) and for an output
// that does not exist yet or is "-". Reads nothing from in.
bool outputIsInputFile(const ImageInput *in, const char *outName);

// Closes the file (standard input stays open) and frees the record and
// the reader's state. Null is allowed.
void closeImageInput(ImageInput *in);

// From now on this thread's messages from the layer are appended to *into
// instead of being printed; null prints them again. Returns the target
// before, so that a caller can put it back. Cannot fail. (Messages longer
// than 1 KiB are cut there.)
std::string *collectImageMessages(std::string *into);

// ---- Output ----

// The form the output takes for an input form: raw and P5 as they are;
// PBM, plain PGM and PAM give P5; PNG gives an 8-bit grey PNG; TIFF an
// 8-bit grey TIFF with one page per input page, the input's resolution
// tags, deflate-compressed. P6 has no output form: returns IMAGE_REFUSED.
int outputFormFor(int inputForm);

struct ImageOutput {
    const char *name;  // for messages; not owned
    FILE *file;        // where the bytes go; not owned, not closed here
    int form;          // FORM_PNG or FORM_TIFF
    int width, height; // of the page being written
    // Samples a pixel: 0 or 1 grey (what createImageOutput gives), 2 grey
    // and alpha, 3 red, green, blue, 4 with alpha; set before the first
    // page. A row holds
    // width x channels bytes.
    int channels;
    int rowsWritten;
    bool failed;       // a message has been printed; nothing more is written
    void *writer;      // the form's writer state; owned
};

// A writer of form FORM_PNG or FORM_TIFF onto file (raw and P5 output is
// written by the codec and the byte-image layer). Returns a new record, or
// null for another form. Writes nothing yet. Free with finishImageOutput.
ImageOutput *createImageOutput(FILE *file, const char *name, int form);

// Starts a page of width x height (a PNG takes one page). resolution may be
// null. Returns 0, or 1 after "Error writing file 'F'." and the reason.
int startOutputPage(ImageOutput *out, int width, int height, const ImageResolution *resolution);

// Writes the next row (width bytes, or width x channels) of the page. Returns 0, or 1 after the
// message (once; later calls fail silently).
int writeOutputRow(ImageOutput *out, const unsigned char *row);

// Bytes written to the returned stream go to the page row by row, for
// loops that write one byte at a time. A failed row shows as ferror on the
// stream. The caller fcloses the stream before the page ends; fclose
// fails when the page's rows could not be written. Null on failure.
FILE *openOutputRowStream(ImageOutput *out);

// Ends the last page, finishes the file and frees the record. A TIFF links
// its pages by offsets written after them: it is written in place when
// the output is a regular file open for reading too (as the output
// layer's temporary file is), else assembled in memory and copied out
// here. Returns 0, or 1 when something failed (the message is printed
// here unless it already was). The file itself stays open.
int finishImageOutput(ImageOutput *out);

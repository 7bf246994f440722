// A whole output file written in one go: a header and the pixels, by
// name, with the system's calls rather than a stdio stream. For descreen's
// raw and P5 outputs, whose callers print their own messages.
#pragma once

#include <cstddef>

// writeWholeFile's results.
enum WholeFileResult {
    WHOLE_FILE_WRITTEN = 0,
    WHOLE_FILE_NOT_OPENED,   // the name could not be opened for writing (as fopen "wb" would fail)
    WHOLE_FILE_NOT_WRITTEN   // opened, but not every byte reached it, or the close failed
};

// Makes the file name (not "-") hold exactly the header bytes followed by
// the pixel bytes, as fopen(name, "wb") and writing them would: created
// with mode 0666 less the umask when missing; a device or FIFO is written
// to as it is. An existing regular file is written over in place and then
// cut to the new length, which spares the system freeing its pages and
// blocks only to take them again; when a write fails part way, the file
// is cut to what was written, the state a truncated file would be in.
// Prints nothing.
int writeWholeFile(const char *name, const void *header, size_t headerLength, const void *pixels,
                   size_t pixelLength);

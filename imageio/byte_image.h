// The byte images descreen works on, and where their memory comes from.
//
// A ByteImage is rows x columns bytes, row-major, in one of three kinds of
// memory, which its record names:
//   - IMAGE_HEAP: a heap block (malloc, calloc, aligned_alloc) that the
//     pixels start in, not always at its first byte;
//   - IMAGE_FILE_MAPPING: a read-only, private mapping of the input file:
//     the pixels are a view into the file's pages, at the byte where its
//     header ended, so that a large input is neither copied nor zero-filled
//     before use;
//   - IMAGE_ZEROED_MAPPING: an anonymous mapping, zero until written.
// Ownership: the holder of the record gives the memory back with
// releaseByteImage, never with free(): free() on a mapped image would be
// undefined, and a heap image's pixels need not start its block. A mapped
// image stays valid after its input is closed. A file mapping reads the
// file as it is now: a file cut shorter by another program while the image
// is in use raises SIGBUS, as any mapped file does; mapStoredPixels sets
// that signal to end the process with the read path's "Error reading file"
// message and status 1.
#pragma once

#include <cstddef>

#include "image_input.h"

enum ByteImageMemory { IMAGE_HEAP, IMAGE_FILE_MAPPING, IMAGE_ZEROED_MAPPING };

struct ByteImage {
    unsigned char *pixels;   // first pixel; null when there is no image
    ByteImageMemory memory;  // what kind of memory holds the pixels
    void *start;             // the heap block or the mapping; null when empty
    size_t mappingLength;    // bytes of a mapping; 0 for heap memory
};

// physicalMemoryBytes(), the bound every header's size is checked against,
// lives with the other readings of the machine in parallel.h.

// A record for heap memory from malloc or calloc (null allowed).
ByteImage heapByteImage(unsigned char *pixels);

// Gives the memory back (free or munmap, as its kind says) and leaves the
// record empty. An empty record is allowed.
void releaseByteImage(ByteImage *image);

// The pixels of a codec-form input (raw or P5, header read and checked) as
// a mapping of its file, when the input is a regular file that holds every
// one of the rows x columns pixel bytes after the header. Returns true with
// *image filled in; otherwise false, with nothing changed and nothing
// printed (a pipe, a device, a short file, a size that does not fit, a
// mapping the system refuses), and the caller reads the pixels as usual.
// Reads nothing from the input: its position is left where the header
// ended.
bool mapStoredPixels(ImageInput *in, int rows, int columns, ByteImage *image);

// Memory for a byte image of the given size that reads as zeros until
// written: a private anonymous mapping, asked for in huge pages, whose
// pages cost nothing until touched (as a large calloc's). For the read
// path, where what a short file does not reach must read as 0. Returns
// false, with *image empty, when the memory cannot be had.
bool allocateZeroedImage(size_t bytes, ByteImage *image);

// Memory for a byte image of the given size that the caller fills
// completely (its bytes are not set), to be written to a file at an offset
// of fileOffset bytes (the length of the file's header). The pixels start
// as far past a cache line boundary as that offset is: the system's copy
// into the file's pages is about four times slower when the source and
// the destination are placed differently within a cache line (16 MiB took
// 11 ms instead of 2.5 ms). Large images are asked for in huge pages where
// the system offers them, which saves most of the cost of the first touch
// of each page. Returns false, with *image empty, when the memory cannot
// be had.
bool allocateFilledImage(size_t bytes, size_t fileOffset, ByteImage *image);

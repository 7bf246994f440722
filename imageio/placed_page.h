// A page written at its offsets in the file that replaces its output,
// while it is still being computed (see PlacedPage).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "file_output.h"

// A raw or P5 page written to a named output while it is still being
// computed: each run of finished rows is put at its offset in the file by
// the thread that finished it, so that the write overlaps the work
// instead of following it, and no image of the whole output is made. One
// thread writes at a time (the file system takes one write to a file at a
// time in any case, and threads queued on it would spin); a thread that
// finds another writing goes back to its rows and offers them again
// later. The file is replaced whole or not at all, as by writeImagePage:
// the bytes go to the temporary file, set aside at its full length, and
// it is renamed over the target only once whole.
struct PlacedPage {
    OutputFile file;
    const OutputFile *target;  // where the rows go: file, or an output its caller owns
    int form;  // FORM_RAW or FORM_PGM
    size_t headerLength;
    size_t rowBytes;
    std::mutex writing;
    std::atomic<bool> failed;  // a write fell short: nothing more is written
};

// A placed page on out, an output that is already open, replaces a file,
// and has its first headerLength bytes (the page's header, if any)
// written and flushed: for a program that opens its output before it
// knows the page. Sets aside the file's full length and returns true, or
// false with nothing changed when out writes directly (standard output,
// a FIFO, a device), whose rows then go through its stream as before.
// out stays the caller's, to commit once every row is taken, or to
// discard when a write failed (page->failed); finishPlacedPage and
// abandonPlacedPage are not for such a page.
bool placePageOn(OutputFile *out, size_t headerLength, int rows, int columns, PlacedPage *page);

// FinishedRows::take for a PlacedPage (context): writes rows [first, end),
// whose bytes are at rows, at their offset in the file, or returns false
// without waiting when another thread is writing and must is false.
bool takePlacedRows(void *context, int first, int end, const unsigned char *rows, bool must);

// The rows of a placed page handed over in order by one thread, for a
// program that makes its page a band at a time with all its threads: each
// band is copied and written by a second thread while the next one is
// made, so that the write overlaps the work. One band is in flight at a
// time; the next hand waits for it.
struct RowsBehind {
    PlacedPage *page = nullptr;
    int rows = 0;  // the page's
    int next = 0;  // the first row not yet handed over
    std::vector<unsigned char> copy;  // the band in flight
    std::jthread writer;
};

// A band larger than this, and the page's last, is written before the
// hand returns: a whole page handed at once has no work left to overlap,
// and a copy of it would double the memory its header was checked for.
// 4 MiB holds a 256-row band of a page 16384 pixels wide.
constexpr size_t ROWS_BEHIND_BYTES = 4u << 20;

// Starts handing over the rows of page, rows tall.
void startRowsBehind(RowsBehind *behind, PlacedPage *page, int rows);

// Hands over the next count rows, at bytes. A write that falls short sets
// page->failed, seen by the next hand or once the page is waited for.
void handRowsBehind(RowsBehind *behind, int count, const unsigned char *bytes);

// Waits until every row handed over has been written (or has failed).
void waitRowsBehind(RowsBehind *behind);

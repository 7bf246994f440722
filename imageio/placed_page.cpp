/*
 * Puts finished rows at their byte offsets in an output whose full length is requested up front.
 * placePageOn fixes the geometry, then takePlacedRows turns each row range into an offset and
 * writes it under the page's mutex. The RowsBehind functions feed it from one caller, joining the
 * previous writer before changing shared state.
 */
#include "placed_page.h"

#include <system_error>

#include "image_input.h"  // FORM_RAW, FORM_PGM

bool placePageOn(OutputFile *out, size_t headerLength, int rows, int columns, PlacedPage *page)
{
    if (!out->replacing || rows <= 0 || columns <= 0)
        return false;
    page->target = out;
    page->form = headerLength > 0 ? FORM_PGM : FORM_RAW;
    page->headerLength = headerLength;
    page->rowBytes = static_cast<size_t>(columns);
    reserveOutputBytes(out, headerLength + static_cast<size_t>(rows) * page->rowBytes);
    page->failed = false;
    return true;
}

bool takePlacedRows(void *context, int first, int end, const unsigned char *rows, bool must)
{
    PlacedPage *page = static_cast<PlacedPage *>(context);
    std::unique_lock<std::mutex> turn(page->writing, std::defer_lock);
    if (must)
        turn.lock();
    else if (!turn.try_lock())
        return false;
    // After a failure, rows are still reported as taken, so true does not mean written.
    if (!page->failed.load(std::memory_order_relaxed)) {
        // With a 15-byte header and 100-byte rows, row 20 starts at 15 + 20 * 100 = 2015.
        const size_t offset = page->headerLength + static_cast<size_t>(first) * page->rowBytes;
        if (!writeOutputAt(page->target, rows, static_cast<size_t>(end - first) * page->rowBytes, offset))
            page->failed.store(true, std::memory_order_relaxed);
    }
    return true;
}

void startRowsBehind(RowsBehind *behind, PlacedPage *page, int rows)
{
    waitRowsBehind(behind);
    behind->page = page;
    behind->rows = rows;
    behind->next = 0;
}

void handRowsBehind(RowsBehind *behind, int count, const unsigned char *bytes)
{
    // The writer reads copy, so it must finish before assign replaces those bytes.
    waitRowsBehind(behind);
    const int first = behind->next;
    behind->next += count;
    const size_t length = static_cast<size_t>(count) * behind->page->rowBytes;
    // Of 600 rows in bands of 256, the last 88 bring next to 600 and are written on this thread.
    if (behind->next < behind->rows && length <= ROWS_BEHIND_BYTES) {
        behind->copy.assign(bytes, bytes + length);
        try {
            const int end = behind->next;
            behind->writer = std::jthread([behind, first, end] {
                takePlacedRows(behind->page, first, end, behind->copy.data(), true);
            });
            return;
        } catch (const std::system_error &) {
            // no thread to be had: the band is written here
        }
    }
    takePlacedRows(behind->page, first, behind->next, bytes, true);
}

void waitRowsBehind(RowsBehind *behind)
{
    // Not joinable before the first band or after a join, so repeated waits return at once.
    if (behind->writer.joinable())
        behind->writer.join();
}


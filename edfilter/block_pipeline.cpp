// The streaming loop: blocks of rows read, filtered and written by the
// calling thread and a team of helper threads that lives as long as the
// process.
//
// Three kinds of task move a block on: reading its rows into a window
// slot, filtering a few of its rows at a time into the slot's output, and
// writing its output. Reading and writing each go one block at a time, in
// order; any thread takes whichever task is ready, so that while one
// thread writes an earlier block and another reads a later one the rest
// filter the blocks between, and no thread waits for a whole block to
// finish before taking the next one's rows. The window's slots bound how
// far the tasks run apart: block n is read into slot n % WINDOW_SLOTS once
// the block that slot held before is filtered, and filtered into the
// slot's output once that block is written.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "edfilter.h"
#include "edfilter_steps.h"

namespace {

struct Page {
    RowSource in;
    RowSink sink;
    int16_t xsize;
    int16_t ysize;
    int blockRows;
    int blocks;
    size_t xpadsize;
    pixel *win[WINDOW_SLOTS];  // the slots' window rows
    pixel *out[WINDOW_SLOTS];  // the slots' output rows
    int pieceRows;
    int readAhead;  // blocks read beyond the one whose rows are being handed out, at most

    int rowsOf(int block) const
    {
        int r0 = block * blockRows;
        return blockRows < ysize - r0 ? blockRows : ysize - r0;
    }
};

enum class Task { read, filter, write, wait, finished };

// What the threads share, under the lock.
struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    int read = 0;      // blocks whose window rows are in place
    int filtered = 0;  // blocks whose output rows are all computed
    int written = 0;   // blocks given to the output
    bool reading = false;
    bool writing = false;
    int handBlock = 0;  // the block whose rows are being handed out
    int handRow = 0;    // its next row to hand out
    int rowsDone[WINDOW_SLOTS] = {};  // rows computed of the block in each slot
};

struct Choice {
    Task task;
    int block;
    int row;   // first row of a filter piece
    int rows;  // its rows
};

// The next task, by priority: writing, on which the page's end waits;
// reading, which the filtering waits for; then a piece of filtering.
Choice choose(const Page &page, Progress &p)
{
    if (p.written == page.blocks)
        return {Task::finished, 0, 0, 0};
    if (!p.writing && p.written < p.filtered)
        return {Task::write, p.written, 0, 0};
    if (!p.reading && p.read < page.blocks && p.filtered > p.read - WINDOW_SLOTS &&
        p.read - p.handBlock <= page.readAhead)
        return {Task::read, p.read, 0, 0};
    if (p.handBlock < p.read && p.written > p.handBlock - WINDOW_SLOTS) {
        int rows = page.rowsOf(p.handBlock);
        Choice c{Task::filter, p.handBlock, p.handRow,
                 page.pieceRows < rows - p.handRow ? page.pieceRows : rows - p.handRow};
        p.handRow += c.rows;
        if (p.handRow == rows) {
            p.handBlock++;
            p.handRow = 0;
        }
        return c;
    }
    return {Task::wait, 0, 0, 0};
}

void readBlock(const Page &page, int block)
{
    const int reach = 2 * WINDOW_BORDER;  // window rows an output row needs beyond its own
    pixel *win = page.win[block % WINDOW_SLOTS];
    int r0 = block * page.blockRows;
    if (block == 0) {
        start_window(page.in, win, page.xsize);
        fill_block(page.in, win, page.xsize, page.ysize, 0, page.rowsOf(0), reach + 1);
        return;
    }
    // The six rows around the block's first one (three above it, itself
    // and two below) are the previous block's last six.
    const pixel *previous = page.win[(block - 1) % WINDOW_SLOTS];
    memcpy(win, previous + static_cast<size_t>(page.rowsOf(block - 1)) * page.xpadsize,
           reach * page.xpadsize);
    fill_block(page.in, win, page.xsize, page.ysize, r0, page.rowsOf(block), reach);
}

void filterPiece(const Page &page, const Choice &c)
{
    const pixel *win = page.win[c.block % WINDOW_SLOTS];
    pixel *out = page.out[c.block % WINDOW_SLOTS];
    for (int k = c.row; k < c.row + c.rows; k++)
        filter_row(win + k * page.xpadsize, static_cast<int>(page.xpadsize), page.xsize,
                   out + static_cast<size_t>(k) * page.xsize);
}

void writeBlock(const Page &page, int block)
{
    size_t bytes = static_cast<size_t>(page.rowsOf(block)) * page.xsize;
    page.sink.write(page.sink.context, page.out[block % WINDOW_SLOTS], bytes);
}

// One thread's part: takes tasks until every block is written.
void work(const Page &page, Progress &p)
{
    std::unique_lock<std::mutex> held(p.lock);
    for (;;) {
        Choice c = choose(page, p);
        if (c.task == Task::finished)
            return;
        if (c.task == Task::wait) {
            p.changed.wait(held);
            continue;
        }
        if (c.task == Task::read) {
            p.reading = true;
            held.unlock();
            readBlock(page, c.block);
            held.lock();
            p.reading = false;
            p.read++;
        } else if (c.task == Task::write) {
            p.writing = true;
            held.unlock();
            writeBlock(page, c.block);
            held.lock();
            p.writing = false;
            p.written++;
        } else {
            held.unlock();
            filterPiece(page, c);
            held.lock();
            p.rowsDone[c.block % WINDOW_SLOTS] += c.rows;
            // The next block's last piece may end before this block's.
            bool finished = false;
            while (p.filtered < p.read && p.rowsDone[p.filtered % WINDOW_SLOTS] == page.rowsOf(p.filtered)) {
                p.rowsDone[p.filtered % WINDOW_SLOTS] = 0;  // the slot's next block counts from here
                p.filtered++;
                finished = true;
            }
            if (!finished)
                continue;  // nothing another thread waits for
        }
        p.changed.notify_all();
    }
}

// The helper threads of the process, started when a page first asks for
// them and kept, idle, for the pages that follow: starting a team for
// every page cost more than the filtering of a small one (a TIFF of 10,000
// small pages took 30 times as long on 15 threads as on one). A page is
// handed to them as one generation: each helper asked for takes part once,
// and the page's caller waits only for those that did. Never destroyed:
// the process may end while they wait, which needs no joining.
struct Team {
    std::mutex use;  // one page at a time, whoever the caller
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> helpers;
    const Page *page = nullptr;
    Progress *progress = nullptr;
    unsigned long generation = 0;
    int wanted = 0;  // helpers the page asks for
    int joined = 0;  // helpers that have taken part in it
    int active = 0;  // helpers still working in it
};

void help(Team &team)
{
    std::unique_lock<std::mutex> held(team.lock);
    unsigned long seen = 0;
    for (;;) {
        team.wake.wait(held, [&] { return team.generation != seen && team.joined < team.wanted; });
        seen = team.generation;
        team.joined++;
        team.active++;
        const Page &page = *team.page;
        Progress &progress = *team.progress;
        held.unlock();
        work(page, progress);
        held.lock();
        if (--team.active == 0)
            team.done.notify_all();
    }
}

Team &sharedTeam()
{
    static Team *team = new Team;
    return *team;
}

// Starts helpers until there are count of them, or as many as the system
// allows; returns how many there are. Called with team.lock held.
int startHelpers(Team &team, int count)
{
    while (static_cast<int>(team.helpers.size()) < count) {
        try {
            team.helpers.emplace_back(help, std::ref(team));
            team.helpers.back().detach();
        } catch (const std::system_error &) {
            break;  // the helpers already started, and the caller, share the tasks
        }
    }
    return static_cast<int>(team.helpers.size());
}

// Runs the page on the caller and up to helpers of the shared team.
void runPage(const Page &page, Progress &progress, int helpers)
{
    if (helpers == 0) {
        work(page, progress);
        return;
    }
    Team &team = sharedTeam();
    std::lock_guard<std::mutex> turn(team.use);
    std::unique_lock<std::mutex> held(team.lock);
    int available = startHelpers(team, helpers);
    team.page = &page;
    team.progress = &progress;
    team.wanted = helpers < available ? helpers : available;
    team.joined = 0;
    team.generation++;
    team.wake.notify_all();
    held.unlock();
    work(page, progress);
    held.lock();
    // Helpers that have not woken yet are no longer needed; those that
    // took part must be out of the page before it ends.
    team.wanted = team.joined;
    team.done.wait(held, [&] { return team.active == 0; });
    team.page = nullptr;
    team.progress = nullptr;
}

}  // namespace

void stream_blocks(const RowSource &in, const RowSink &out, int16_t xsize, int16_t ysize, pixel *window,
                   int blockRows, int threads)
{
    Page page{};
    page.in = in;
    page.sink = out;
    page.xsize = xsize;
    page.ysize = ysize;
    page.blockRows = blockRows;
    page.blocks = (ysize + blockRows - 1) / blockRows;
    page.xpadsize = static_cast<size_t>(xsize) + 2 * WINDOW_BORDER;
    size_t slotBytes = block_window_bytes(xsize, blockRows) / WINDOW_SLOTS;
    for (int h = 0; h < WINDOW_SLOTS; h++) {
        page.win[h] = window + h * slotBytes;
        page.out[h] = page.win[h] + (blockRows + 2 * WINDOW_BORDER) * page.xpadsize;
    }
    long piece = FILTER_PIECE_PIXELS / xsize;
    page.pieceRows = piece > 1 ? static_cast<int>(piece) : 1;
    // A thread beyond one per piece of filtering would find nothing to do:
    // a small page runs on as many threads as it has pieces.
    long pieces = 0;
    for (int b = 0; b < page.blocks; b++)
        pieces += (page.rowsOf(b) + page.pieceRows - 1) / page.pieceRows;
    if (pieces < threads)
        threads = static_cast<int>(pieces);
    // Threads read as far ahead as the slots allow, so that a read held up
    // leaves the others rows to filter. One thread reads a block just
    // before it filters it, while the block is likely still in its cache,
    // and reads and writes in the order the loop always has on one thread:
    // blocks 0 and 1 are read, then block n - 1 is written before block
    // n + 1 is read.
    page.readAhead = threads > 1 ? WINDOW_SLOTS : 1;

    Progress progress;
    runPage(page, progress, threads > 1 ? threads - 1 : 0);
}

void stream_inverse_halftone(const RowSource &in, const RowSink &out, int16_t xsize, int16_t ysize, pixel *window,
                             int threads)
{
    stream_blocks(in, out, xsize, ysize, window, stream_block_rows(xsize, ysize, threads),
                  threads);
}

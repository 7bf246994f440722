// Running the streaming loop in-process on a string of bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"

// A temporary stream holding the given bytes, positioned at the start.
struct MemFile {
    FILE *f;
    explicit MemFile(const std::string &bytes = "") : f(tmpfile())
    {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
    ~MemFile() { fclose(f); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    std::string all()
    {
        fflush(f);
        rewind(f);
        std::string s;
        for (int ch; (ch = fgetc(f)) != EOF;)
            s += static_cast<char>(ch);
        return s;
    }
};

// A window as the program makes it, for blocks of blockRows rows: cleared
// before the first row is read.
inline std::vector<pixel> clearedWindow(int xsize, int blockRows = 1)
{
    return std::vector<pixel>(block_window_bytes(static_cast<int16_t>(xsize), blockRows), 0);
}

struct StreamRun {
    std::string output;
    long inputPosition;  // where the loop left the input
};

// The streaming loop on the given bytes, with the program's block size
// unless blockRows is given.
inline StreamRun streamBytes(const std::string &input, int xsize, int ysize, int blockRows = 0,
                             int threads = 1)
{
    MemFile in(input);
    MemFile out;
    int16_t xs = static_cast<int16_t>(xsize);
    int16_t ys = static_cast<int16_t>(ysize);
    if (blockRows == 0)
        blockRows = stream_block_rows(xs, ys, threads);
    std::vector<pixel> window = clearedWindow(xsize, blockRows);
    stream_blocks(file_row_source(in.f), file_row_sink(out.f), xs, ys, window.data(), blockRows, threads);
    return {out.all(), ftell(in.f)};
}

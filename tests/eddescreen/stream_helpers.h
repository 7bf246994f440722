// Running the streaming loop in-process on a string of bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "eddescreen_internal.h"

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

// A window as the program makes it: cleared before the first row is read.
inline std::vector<pixel> clearedWindow(int xsize)
{
    return std::vector<pixel>(7 * static_cast<size_t>(xsize + 6), 0);
}

struct StreamRun {
    std::string output;
    long inputPosition;  // where the loop left the input
};

inline StreamRun streamBytes(const std::string &input, int xsize, int ysize)
{
    MemFile in(input);
    MemFile out;
    std::vector<pixel> window = clearedWindow(xsize);
    stream_inverse_halftone(in.f, out.f, static_cast<int16_t>(xsize), static_cast<int16_t>(ysize),
                            window.data());
    return {out.all(), ftell(in.f)};
}

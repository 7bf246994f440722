// Reading the halftone and writing the result. Every file form the program
// takes passes through these two functions, so that a new input layer only
// changes this unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Halftone {
    int width = 0, height = 0;
    std::vector<uint8_t> bits;  // width x height, row-major, 0 or 1
};

// Reads a binary PGM ("P5", maximum 1..255) from path, or from standard
// input when path is "-". Returns an empty string, or the message to print
// (without the program prefix). Throws std::bad_alloc when the picture does
// not fit in memory.
std::string readHalftone(const std::string &path, Halftone *picture);

// Writes width x height grey bytes as a binary PGM to path, or to standard
// output for "-". Returns an empty string, or the message to print; a short
// write or a failed close is a failure.
std::string writeGrey(const std::string &path, int width, int height, const std::vector<uint8_t> &grey);

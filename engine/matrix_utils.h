// Float matrix: rows of single-precision samples in one contiguous block,
// reached through an array of row pointers.
#pragma once

// Why a matrix could not be made, as the programs report it: the status
// they end with and the line they print on standard error.
struct MatrixFailure {
    int status;           // 1: the row pointers; 2: the samples
    const char *message;  // one line, with its newline
};
inline constexpr MatrixFailure MATRIX_ROWS_FAILURE{1, "Cannot allocate memory in allocateFloatMatrix.\n"};
inline constexpr MatrixFailure MATRIX_SAMPLES_FAILURE{2, "Cannot allocate matrix in allocateFloatMatrix.\n"};

// Returns a new height x width matrix with uninitialised samples, or null
// when its row pointers or its samples cannot be had (a dimension below 1,
// a size past size_t, no memory); then *failure, unless failure is null,
// tells which. Prints nothing.
float **allocateFloatMatrix(int height, int width, const MatrixFailure **failure = nullptr);

// Releases a matrix made by allocateFloatMatrix. Returns 1, or 0 for null.
int freeFloatMatrix(float **floatMatrix);

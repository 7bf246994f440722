// Float matrix: rows of single-precision samples in one contiguous block,
// reached through an array of row pointers.
#pragma once

// Returns a new height x width matrix with uninitialised samples. Never
// returns null: running out of memory ends the process.
float **allocateFloatMatrix(int height, int width);

// Releases a matrix made by allocateFloatMatrix. Returns 1, or 0 for null.
int freeFloatMatrix(float **floatMatrix);

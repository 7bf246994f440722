// Small helpers for the engine tests: an owned float matrix filled from
// values, and comparisons of whole matrices.
#pragma once

#include "matrix_utils.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

// A float matrix released at the end of the scope. The samples start as
// NaN so that a sample a filter forgot to write shows up in a comparison.
struct TestMatrix {
    int m;
    int n;
    float **a;

    TestMatrix(int rows, int columns, float fill = NAN)
        : m(rows), n(columns), a(allocateFloatMatrix(rows, columns))
    {
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++)
                a[i][j] = fill;
    }
    TestMatrix(int rows, int columns, std::initializer_list<float> values)
        : TestMatrix(rows, columns)
    {
        const float *v = values.begin();
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++)
                a[i][j] = *v++;
    }
    ~TestMatrix() { freeFloatMatrix(a); }
    TestMatrix(const TestMatrix &) = delete;
    TestMatrix &operator=(const TestMatrix &) = delete;

    float *operator[](int i) const { return a[i]; }
    std::vector<float> values() const { return std::vector<float>(a[0], a[0] + m * n); }
};

// Bit patterns, so that NaN and -0.0 are told apart from real values.
inline bool sameBits(float x, float y)
{
    return std::memcmp(&x, &y, sizeof x) == 0;
}

inline bool sameMatrix(const TestMatrix &x, const TestMatrix &y)
{
    if (x.m != y.m || x.n != y.n)
        return false;
    for (int i = 0; i < x.m; i++)
        for (int j = 0; j < x.n; j++)
            if (!sameBits(x[i][j], y[i][j]))
                return false;
    return true;
}

// A random halftone: each byte is 0 or `level` with the given density.
inline std::vector<unsigned char> randomHalftone(int m, int n, unsigned seed, unsigned char level,
                                                 double density = 0.5)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    std::vector<unsigned char> bytes(static_cast<size_t>(m) * n);
    for (unsigned char &b : bytes)
        b = on(rng) ? level : 0;
    return bytes;
}

// The pixel filter's fast form.
#include "eddescreen_internal.h"

// The fast filter reads each block row as a 7-bit pattern (bit j set when
// position j is set) and looks up, per row, what that pattern adds to the
// masked sums, so a set pixel costs no multiplication and no branch.

struct row_entry {
    int16_t t2x, t2y, t3x, t3y;
};

// Taps come in four classes (0 and 6, 1 and 5, 2 and 4, the centre 3);
// byte k of the count word is how many set pixels of a row are in class k.
static constexpr int tap_class(int j)
{
    return j < 3 ? j : 6 - j;
}

struct pattern_tables {
    row_entry rows[7][128];
    uint32_t classCounts[128];
};

static constexpr pattern_tables make_pattern_tables()
{
    pattern_tables t{};
    for (int p = 0; p < 128; p++) {
        for (int j = 0; j < 7; j++) {
            if (!(p >> j & 1))
                continue;
            t.classCounts[p] += 1u << (8 * tap_class(j));
            for (int i = 0; i < 7; i++) {
                row_entry &e = t.rows[i][p];
                e.t3x = static_cast<int16_t>(e.t3x + f3x[i][j]);
                e.t3y = static_cast<int16_t>(e.t3y + f3y[i][j]);
                if (i >= 1 && i <= 5 && j >= 1 && j <= 5) {
                    e.t2x = static_cast<int16_t>(e.t2x + f2x[i - 1][j - 1]);
                    e.t2y = static_cast<int16_t>(e.t2y + f2y[i - 1][j - 1]);
                }
            }
        }
    }
    return t;
}

// Built while compiling, so it is ready before any code runs.
static constexpr pattern_tables tables = make_pattern_tables();

static int32_t pattern_filter_sum(const unsigned patterns[7], const int32_t fx[7],
                                  const int32_t fy[7])
{
    // fy is symmetric as well, so rows i and 6 - i are counted together;
    // each count byte stays at most 4 and never carries into the next.
    int32_t out = 0;
    for (int l = 0; l < 4; l++) {
        uint32_t n = tables.classCounts[patterns[l]];
        if (l < 3)
            n += tables.classCounts[patterns[6 - l]];
        int32_t outrow = fx[0] * static_cast<int32_t>(n & 0xff) +
                         fx[1] * static_cast<int32_t>(n >> 8 & 0xff) +
                         fx[2] * static_cast<int32_t>(n >> 16 & 0xff) +
                         fx[3] * static_cast<int32_t>(n >> 24);
        out += fy[l] * outrow;
    }
    return out;
}

pixel filter_patterns(const unsigned patterns[7])
{
    masked_sums t{0, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        const row_entry &e = tables.rows[i][patterns[i]];
        t.t2x = static_cast<fout>(t.t2x + e.t2x);
        t.t2y = static_cast<fout>(t.t2y + e.t2y);
        t.t3x = static_cast<fout>(t.t3x + e.t3x);
        t.t3y = static_cast<fout>(t.t3y + e.t3y);
    }
    filter_shape s = shape_from_sums(t);
    return normalise_output(pattern_filter_sum(patterns, s.fx, s.fy), s.cx2, s.cy2);
}

unsigned row_pattern(const pixel *row)
{
    unsigned p = 0;
    for (int j = 0; j < 7; j++)
        p |= static_cast<unsigned>(row[j] != 0) << j;
    return p;
}

pixel filter_pixel(const pixel *window, int xpadsize, int c)
{
    unsigned patterns[7];
    for (int i = 0; i < 7; i++)
        patterns[i] = row_pattern(window + i * xpadsize + c);
    return filter_patterns(patterns);
}

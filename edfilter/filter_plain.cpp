// The pixel filter in its plain form: the masks applied pixel by pixel,
// and the shape arithmetic that the fast form shares.
#include <cmath>

#include "edfilter_steps.h"

// Computes one output byte from the 7x7 block of set pixels at c. Masked sums of the block give a
// gradient measure per direction, each measure sets the two shape parameters, and these give the
// taps fx and fy. The block is then summed under those taps and scaled back to a byte. Nothing is
// kept between pixels, so they can be computed in any order.
masked_sums masked_sums_plain(const pixel *window, int xpadsize, int c)
{
    int t2x = 0, t2y = 0, t3x = 0, t3y = 0;
    for (int i = 0; i < 7; i++) {
        const pixel *row = window + i * xpadsize + c;
        for (int j = 0; j < 7; j++) {
            if (row[j] == 0)
                continue;
            t3x += f3x[i][j];
            t3y += f3y[i][j];
            if (i >= 1 && i <= 5 && j >= 1 && j <= 5) {
                t2x += f2x[i - 1][j - 1];
                t2y += f2y[i - 1][j - 1];
            }
        }
    }
    // The narrowing loses nothing: the positive weights add up to 588 in f2x and 1232 in f3x, so
    // the sums stay far inside 16 bits.
    return {static_cast<fout>(t2x), static_cast<fout>(t2y), static_cast<fout>(t3x),
            static_cast<fout>(t3y)};
}

float gradient_measure(fout t2, fout t3)
{
    return static_cast<float>(t2) * static_cast<float>(t3) * static_cast<float>(t3) * filtscale;
}

float filter_parameter(float measure)
{
    // Zero needs its own exit: two Newton steps from the guess 0.027 would stop at 0.012 and give
    // about 3.26.
    if (measure == 0.0f)
        return 3.33f;
    float x = std::fabs(measure);
    // 0.0141909899 is where 3.33 - 5.7 * cbrt(x) reaches 1.95.
    if (static_cast<double>(x) > 0.0141909899)
        return 1.95f;

    // Cube root of x: a linear first guess and exactly two Newton steps.
    float y;
    if (static_cast<double>(x) <= 0.001)
        y = static_cast<float>(98.87505 * static_cast<double>(x) + 0.027);
    else
        y = static_cast<float>(9.6742 * static_cast<double>(x) + 0.116165);
    float x3 = static_cast<float>(static_cast<double>(x) * 0.3333333333);
    // Each step is y = 2y/3 + x/(3y^2). For x = 0.008 the guess 0.1936 becomes 0.2002, then
    // 0.2000, giving 2.19.
    for (int step = 0; step < 2; step++) {
        float q = x3 / (y * y);
        y = static_cast<float>(0.66666666 * static_cast<double>(y) + static_cast<double>(q));
    }
    return static_cast<float>(3.33 - 5.7 * static_cast<double>(y));
}

float second_parameter(float c1)
{
    double d = c1;
    return static_cast<float>(((0.4630577 * d - 2.426115) * d + 4.659894) * d - 3.611679);
}

// The seven taps add up to 4 * (c2 + 2) before truncation, which normalise_output relies on. For
// c1 = 3.33 they are 790, 2152, 3409, 4096 and mirrored.
void filter_taps(float c1, float c2, int32_t taps[7])
{
    float s = c2 + 2.0f;
    const float one = FIXED_ONE;
    taps[0] = taps[6] = static_cast<int32_t>((s - c1) * one);
    taps[1] = taps[5] = static_cast<int32_t>(c2 * one);
    taps[2] = taps[4] = static_cast<int32_t>(c1 * one);
    taps[3] = CENTRE_TAP;
}

int32_t filter_sum_plain(const pixel *window, int xpadsize, int c, const int32_t fx[7],
                         const int32_t fy[7])
{
    int32_t out = 0;
    for (int i = 0; i < 7; i++) {
        const pixel *row = window + i * xpadsize + c;
        int32_t outrow = 0;
        for (int j = 0; j < 7; j++)
            if (row[j] != 0)
                outrow += fx[j];
        // The weights are separable, so each row sum is weighted once by fy.
        out += fy[i] * outrow;
    }
    return out;
}

pixel normalise_output(int32_t out, float cx2, float cy2)
{
    // A fully set block gives about 2^24 times the divisor, hence 255.
    float out2 = filtscale2 * static_cast<float>(out) / ((cx2 + 2.0f) * (cy2 + 2.0f));
    out2 = static_cast<float>(static_cast<double>(out2) + 0.5);
    // Outer taps turn negative at c1 = 1.95, so sums can fall below zero; clamp before narrowing.
    if (out2 < 0.0f)
        out2 = 0.0f;
    else if (out2 > 255.0f)
        out2 = 255.0f;
    return static_cast<pixel>(static_cast<int>(out2));
}

// The filter's shape from the masked sums: both parameters of each
// direction and the taps.
struct filter_shape {
    float cx2, cy2;
    int32_t fx[7], fy[7];
};

static filter_shape shape_from_sums(masked_sums t)
{
    filter_shape s;
    float cx1 = filter_parameter(gradient_measure(t.t2x, t.t3x));
    float cy1 = filter_parameter(gradient_measure(t.t2y, t.t3y));
    s.cx2 = second_parameter(cx1);
    s.cy2 = second_parameter(cy1);
    filter_taps(cx1, s.cx2, s.fx);
    filter_taps(cy1, s.cy2, s.fy);
    return s;
}

pixel filter_pixel_plain(const pixel *window, int xpadsize, int c)
{
    filter_shape s = shape_from_sums(masked_sums_plain(window, xpadsize, c));
    return normalise_output(filter_sum_plain(window, xpadsize, c, s.fx, s.fy), s.cx2, s.cy2);
}

void filter_row_plain(const pixel *window, int xpadsize, int xsize, pixel *out)
{
    for (int c = 0; c < xsize; c++)
        out[c] = filter_pixel_plain(window, xpadsize, c);
}

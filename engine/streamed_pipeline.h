// The inverse halftoning chain run as a stream of rows: every stage keeps
// in a ring only the rows its consumers still need, so no whole-image
// plane is ever made, and the output rows are split into bands that run on
// worker threads. Each band recomputes the rows around it that it needs
// (its halo), so the output does not depend on how the rows were split.
#pragma once

#include <cstddef>

// One run: the byte images (owned by the caller) and the settings.
struct StreamJob {
    const unsigned char *input;
    unsigned char *output;
    int rows;
    int columns;
    int gain;
    int threshold;
    int halftoningType;  // ERROR_DIFFUSION, DISPERSED_DITHER or CLUSTERED_DITHER
};

// Runs the whole chain of job.halftoningType (which must be one of the
// three types, and the image at least MIN_IMAGE_SIZE each way) as
// bandCount bands of output rows (1 to job.rows) on up to threadCount
// threads, writing every output byte. The output is the same for every
// band and thread count. The working memory, streamWorkingBytes(columns,
// bandCount) bytes, is obtained before any thread starts; running out of it
// ends the process as allocateFloatMatrix does.
void streamInverseHalftone(const StreamJob &job, int bandCount, int threadCount);

// The number of bands a run of the given height uses on threadCount
// threads: one a thread, but never a band so short that its halo would
// cost more than its rows.
int streamBandCount(int rows, int threadCount);

// The working bytes of a run of the given width split into bands, or 0
// when that count cannot be represented in size_t.
std::size_t streamWorkingBytes(int columns, int bands);

// The inverse halftoning chain run as a stream of rows: every stage keeps
// in a ring only the rows its consumers still need, so no whole-image
// plane is ever made, and the output rows are split into bands that run on
// worker threads. Each band recomputes the rows around it that it needs
// (its halo), so the output does not depend on how the rows were split.
#pragma once

#include <cstddef>

#include "inverse_halftone.h"
#include "matrix_utils.h"

// One run: the byte images (owned by the caller) and the settings.
struct StreamJob {
    const unsigned char *input;
    unsigned char *output;  // unused (may be null) when finished is set
    int rows;
    int columns;
    int gain;
    int threshold;
    int halftoningType;  // ERROR_DIFFUSION, DISPERSED_DITHER or CLUSTERED_DITHER
    const FinishedRows *finished = nullptr;  // told of final rows; null: nobody
};

// Output columns a band computes at a time, so that its memory (about 60
// rows of the strip's width) stays near 1 MiB however wide the page is.
// Narrower strips would cost more in recomputed columns and calls than the
// caches give back: the kernels are bound by arithmetic, not memory.
constexpr int STREAM_STRIP_COLUMNS = 4096;

// The output bytes a band finishes before it offers them: enough that the
// cost of a write call is small beside the copy, few enough that the
// first rows reach the file while most of the band is still to come.
constexpr std::size_t FINISHED_ROWS_BYTES = std::size_t{256} << 10;

// A band's rows kept for job.finished: a few offers' worth, so that a band
// refused while another writes goes on working; small enough that the
// buffers of all bands cost far less to obtain than the output image.
constexpr std::size_t FINISHED_CHUNK_BYTES = std::size_t{1} << 20;

// Runs the whole chain of job.halftoningType (which must be one of the
// three types, and the image at least MIN_IMAGE_SIZE each way) as
// bandCount bands of output rows (1 to job.rows) on up to threadCount
// threads, each band strip by strip of at most stripColumns (at least 1)
// output columns, the strips of a row as equal as whole columns allow,
// writing every output byte. With job.finished the output image is not
// written: each band computes its rows into a buffer of its own of about
// FINISHED_CHUNK_BYTES (at least one row), offers them to job.finished
// in runs of about FINISHED_ROWS_BYTES as its last strip finishes them,
// and hands over the rest when the buffer is full; with several strips a
// chunk of rows recomputes the rows above it in each strip. The output is the same for every
// band, thread and strip count. The working memory,
// streamWorkingBytes(columns, bandCount, stripColumns) bytes, is obtained
// before any thread starts. Returns null, or when that memory cannot be
// had, allocateFloatMatrix's failure, with nothing written.
const MatrixFailure *streamInverseHalftone(const StreamJob &job, int bandCount, int threadCount,
                                           int stripColumns = STREAM_STRIP_COLUMNS);

// The number of bands a run of the given height uses on threadCount
// threads: one a thread, but never a band so short that its halo would
// cost more than its rows.
int streamBandCount(int rows, int threadCount);

// The working bytes of a run of the given width split into bands (the
// largest chain's rings and scratch rows, their row pointers and the band
// records), or SIZE_MAX when that count cannot be represented in size_t.
std::size_t streamWorkingBytes(int columns, int bands, int stripColumns = STREAM_STRIP_COLUMNS);

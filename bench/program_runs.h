// What the benchmarks that time a whole program share: the page written as
// a PGM, the program run on it with a given thread count, and its output
// read back for the check that comes before any timing.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// Writes page (side x side bytes) as a binary PGM under $TMPDIR (default
// /tmp), named after tag and the process, so that the share of the file
// system in a figure can be seen by running once with TMPDIR=/dev/shm.
// Returns the path, or "" when the file cannot be written. The caller
// removes the file.
std::string writePagePgm(const std::vector<unsigned char> &page, int side, const std::string &tag);

// Runs argv (argv[0] the program's path, no shell) with DESCREEN_THREADS set
// to threads and standard output sent to /dev/null, and waits for it.
// Returns whether it could be started and exited with status 0.
bool runProgramOnThreads(const std::vector<std::string> &argv, int threads);

// The whole file at path, or "" when it cannot be read.
std::string readWholeFile(const std::string &path);

// Times argv (which reads in and writes out) after checking that one run
// writes exactly want to out; a failed check or run reports an error
// instead of a time. Removes in and out at the end.
void timeProgramRun(benchmark::State &state, const std::vector<std::string> &argv, int threads,
                    const std::string &in, const std::string &out, const std::string &want, int side);

// The thread count of a benchmark: 1 for the one-thread figures, else
// every CPU the process may use.
int benchmarkThreads(bool oneThread);

// Reports the page's pixels per second as Mpx/s.
void setPixelRate(benchmark::State &state, int side);

// Worker threads shared by the programs: how many to use, and running row
// bands over them. Every program splits its output rows into bands whose
// results do not depend on which thread computed them, so the output is the
// same for every thread count.
#pragma once

#include <cstddef>
#include <functional>

// More threads than this are never started: beyond it a band would be a few
// rows of a large page and the start-up cost would dominate.
constexpr int MAX_WORKER_THREADS = 256;

// The number of threads a run uses. Without DESCREEN_THREADS it is the
// number of CPUs in the process's affinity mask (so `taskset` and container
// limits are honoured). DESCREEN_THREADS=N (a whole number from 1 to
// MAX_WORKER_THREADS) sets it to N, whatever the mask says; any other value
// is ignored. Never fails; the result is at least 1.
int workerThreadCount(void);

// The machine's physical memory in bytes; SIZE_MAX when it cannot be told,
// which leaves the judgement to the allocators. What a header asks for is
// checked against it before it is taken.
size_t physicalMemoryBytes();

// Parses a thread count as DESCREEN_THREADS and the programs' options take
// it: a whole decimal number from 1 to MAX_WORKER_THREADS, nothing else.
// Returns the count, or 0 when text is null or not such a number.
int parseThreadCount(const char *text);

// Runs task(band) once for every band in [0, bandCount), on at most
// threadCount threads, the calling thread being one of them, and returns
// when every band has finished. Bands are handed out in increasing order.
// The other threads come from a pool kept for the life of the process
// (and started afresh in a child of fork), shared by every caller: calls
// from several threads at once, and calls from within a task, each get
// the helpers that are free, and a caller takes bands itself, so a call
// never waits on another's work. If the system refuses to start a thread,
// the bands run on the threads there are (at least the caller), so a band
// is never skipped. task must not throw; it may run concurrently with
// itself for other bands.
void runBands(int bandCount, int threadCount, const std::function<void(int)> &task);

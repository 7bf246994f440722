// Running independent pieces of work (bands of rows) on worker threads.
#pragma once

#include <functional>

// Calls work(0) .. work(count - 1), each exactly once, on up to threads
// threads (the caller's among them). Returns when all are done. The pieces
// must not depend on each other; which thread runs which piece varies.
void runBands(int count, int threads, const std::function<void(int)> &work);

// The worker count a run takes when the user asks for none: the processors
// this process may run on.
int defaultThreadCount();

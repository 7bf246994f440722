/*
 * Threads draw band numbers from one shared atomic counter, so a slow band holds up only the
 * thread running it.
 */
#include "bands.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <thread>
#include <vector>

void runBands(int count, int threads, const std::function<void(int)> &work)
{
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int b = next.fetch_add(1); b < count; b = next.fetch_add(1))
            work(b);
    };
    // The caller works too: 8 threads for 3 bands start 2 more, and 0 bands start none.
    int extra = std::max(0, std::min(threads, count) - 1);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(extra));
    for (int i = 0; i < extra; ++i)
        pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool)
        t.join();
}

int defaultThreadCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency() may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

#include "parallel.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

int parseThreadCount(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long count = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        count = count * 10 + (*p - '0');
        if (count > MAX_WORKER_THREADS)
            return 0;
    }
    return count >= 1 ? static_cast<int>(count) : 0;
}

static int affinityCpuCount(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    if (count < 1)
        return 1;
    return count < MAX_WORKER_THREADS ? count : MAX_WORKER_THREADS;
}

int workerThreadCount(void)
{
    int requested = parseThreadCount(std::getenv("DESCREEN_THREADS"));
    return requested > 0 ? requested : affinityCpuCount();
}

void runBands(int bandCount, int threadCount, const std::function<void(int)> &task)
{
    std::atomic<int> next{0};
    auto work = [&]() {
        for (int band = next.fetch_add(1); band < bandCount; band = next.fetch_add(1))
            task(band);
    };
    int helpers = (threadCount < bandCount ? threadCount : bandCount) - 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // the threads already started, and the caller, share the bands
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
}

size_t physicalMemoryBytes()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    size_t bytes = 0;
    if (pages <= 0 || pageSize <= 0 ||
        __builtin_mul_overflow(static_cast<size_t>(pages), static_cast<size_t>(pageSize), &bytes))
        return SIZE_MAX;
    return bytes;
}

#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

namespace {

// One call of runBands as the pool's threads see it. Lives on the caller's
// stack: the caller leaves only once no helper holds it.
struct BandCall {
    const std::function<void(int)> *task;
    int bandCount;
    std::atomic<int> next{0};
    int seats;       // helpers that may still join; under the pool's lock
    int helping = 0; // helpers in its bands; under the pool's lock
    std::condition_variable finished;
};

// Takes bands of a call until none is left.
void claimBands(BandCall &call)
{
    for (int band = call.next.fetch_add(1); band < call.bandCount; band = call.next.fetch_add(1))
        (*call.task)(band);
}

// The threads that help the calls of runBands, started as the calls need
// them and kept for the life of the process: a run makes many calls (a
// page's analysis, each band's tiles, its restoration and its guard), and
// starting a dozen threads for each cost more than a small call's work.
// The pool is never destroyed, so an idle helper waiting on it at exit
// touches nothing freed.
struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<BandCall *> open;  // calls with seats left, oldest first
    int seatsOpen = 0;             // their seats, all told
    int threads = 0;               // helpers started
    int busy = 0;                  // helpers in a call's bands
};

Pool *sharedPool = nullptr;
std::once_flag poolMade;

// A child of fork has none of the parent's helpers, and the pool's lock may
// have been held by one of them: the child starts a pool of its own (the
// parent's copy is left as it was, never touched again).
void forsakePoolInChild()
{
    sharedPool = new Pool;
}

Pool &pool()
{
    std::call_once(poolMade, [] {
        sharedPool = new Pool;
        pthread_atfork(nullptr, nullptr, forsakePoolInChild);
    });
    return *sharedPool;
}

void serve(Pool *p)
{
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->wake.wait(hold, [p] { return !p->open.empty(); });
        BandCall *call = p->open.front();
        --p->seatsOpen;
        if (--call->seats == 0)
            p->open.erase(p->open.begin());
        ++call->helping;
        ++p->busy;
        hold.unlock();
        claimBands(*call);
        hold.lock();
        --p->busy;
        if (--call->helping == 0)
            call->finished.notify_one();
    }
}

// Starts helpers until every open seat has one free to take it. A refusal
// from the system leaves the seats to the helpers there are, and to the
// callers, who take bands themselves.
void startHelpers(Pool &p)
{
    while (p.threads - p.busy < p.seatsOpen && p.threads < MAX_WORKER_THREADS - 1) {
        try {
            std::thread(serve, &p).detach();
        } catch (const std::system_error &) {
            return;
        }
        ++p.threads;
    }
}

}  // namespace

void runBands(int bandCount, int threadCount, const std::function<void(int)> &task)
{
    int helpers = (threadCount < bandCount ? threadCount : bandCount) - 1;
    BandCall call{&task, bandCount, {}, helpers > 0 ? helpers : 0, 0, {}};
    if (call.seats == 0) {
        claimBands(call);
        return;
    }
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.open.push_back(&call);
        p.seatsOpen += call.seats;
        startHelpers(p);
    }
    for (int i = 0; i < helpers; ++i)
        p.wake.notify_one();
    claimBands(call);
    // Every band is taken; those on helpers may still be running. Seats
    // no helper took are withdrawn, so none joins late.
    std::unique_lock<std::mutex> hold(p.lock);
    if (call.seats > 0) {
        p.open.erase(std::find(p.open.begin(), p.open.end(), &call));
        p.seatsOpen -= call.seats;
        call.seats = 0;
    }
    call.finished.wait(hold, [&call] { return call.helping == 0; });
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

/*
 * Runs a program as a child process under Google Benchmark and times it whole, start-up and file
 * access included. timeProgramRun takes an input path such as writePagePgm returns, makes one
 * untimed run, compares the output file with the wanted bytes, and only then times repeated runs
 * through runProgramOnThreads. The helpers report failure as an empty string or false, which
 * timeProgramRun turns into a benchmark error.
 */
#include "program_runs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parallel.h"

extern char **environ;

std::string writePagePgm(const std::vector<unsigned char> &page, int side, const std::string &tag)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + tag +
                       "_" + std::to_string(getpid()) + "_" + std::to_string(side) + ".pgm";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return "";
    std::fprintf(f, "P5\n%d %d\n255\n", side, side);
    bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    // fclose is tested first, so the file is closed even after a short write, and a failed final
    // flush counts as a failure too.
    return std::fclose(f) == 0 && ok ? path : "";
}

bool runProgramOnThreads(const std::vector<std::string> &argv, int threads)
{
    std::string threadSetting = "DESCREEN_THREADS=" + std::to_string(threads);
    // env holds bare pointers into environ and threadSetting, so both must stay unchanged until
    // posix_spawn returns. An inherited DESCREEN_THREADS is left out, so that the child finds a
    // single setting.
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "DESCREEN_THREADS=", 17) != 0)
            env.push_back(*e);
    env.push_back(threadSetting.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (std::string &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // waitpid is reached only after a successful spawn, and a child ended by a signal fails
    // WIFEXITED.
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string readWholeFile(const std::string &path)
{
    std::string got;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return got;
    char chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        got.append(chunk, n);
    std::fclose(f);
    return got;
}

void timeProgramRun(benchmark::State &state, const std::vector<std::string> &argv, int threads,
                    const std::string &in, const std::string &out, const std::string &want, int side)
{
    if (in.empty() || !runProgramOnThreads(argv, threads) || readWholeFile(out) != want) {
        state.SkipWithError("the program's output differs from the plain form's");
    } else {
        for (auto _ : state)
            if (!runProgramOnThreads(argv, threads))
                state.SkipWithError("the program failed");
        setPixelRate(state, side);
        state.counters["threads"] = threads;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

int benchmarkThreads(bool oneThread)
{
    return oneThread ? 1 : workerThreadCount();
}

void setPixelRate(benchmark::State &state, int side)
{
    // The value is for one iteration, which the flag multiplies by the iteration count: side 2000
    // gives 4. The cast comes first, so side * side cannot overflow an int.
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(side) * side * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

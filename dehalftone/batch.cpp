#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>

#include "dehalftone_io.h"
#include "parallel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The progress line is drawn again at most this often: often enough to
// look alive, seldom enough that drawing costs nothing beside the work.
constexpr double PROGRESS_INTERVAL_SECONDS = 0.1;

struct BatchFile {
    std::string input, output;
    std::string refusal;  // why the file is not restored at all; empty: it is
};

// Whether the file holds a picture that is restored in colour, or in grey
// with its alpha (its header tells); a file that cannot be opened is not,
// and its own run says why.
bool holdsColourPicture(const std::string &path)
{
    ImageInput *in = openImageInput(path.c_str());
    if (in == nullptr)
        return false;
    ColourPicture picture;
    bool colour = probeColourInput(in, &picture, true) != FORM_RAW;
    closeImageInput(in);
    return colour;
}

int batchFail(const std::string &message)
{
    fprintf(stderr, "dehalftone: %s\n", message.c_str());
    return 1;
}

// Each input with its output, and the refusals found before any work: a
// result that would land on its own input, or where an earlier input's
// result goes.
std::vector<BatchFile> planBatch(const Options &o)
{
    std::vector<BatchFile> files;
    std::map<std::string, std::string> takenBy;
    for (const std::string &input : o.inputs) {
        BatchFile f{input, "", ""};
        std::string name = batchOutputName(input);
        if (name.empty()) {
            f.refusal = "'" + input + "' names no file";
            files.push_back(f);
            continue;
        }
        f.output = (fs::path(o.outputDir) / name).string();
        std::error_code ec;
        auto [at, fresh] = takenBy.emplace(fs::weakly_canonical(f.output, ec).string(), input);
        if (!fresh)
            f.refusal = "'" + input + "' and '" + at->second + "' would both be written to '" + f.output + "'";
        else if (fs::equivalent(input, f.output, ec))
            f.refusal = "'" + input + "' would be written over by its own result (name another --output-dir)";
        files.push_back(f);
    }
    return files;
}

std::string makeFolder(const std::string &dir)
{
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return "";
    if (fs::exists(dir, ec))
        return "'" + dir + "' is not a folder";
    // Several runs may make the same folder at once (a parallel recipe
    // starts one per file): a folder that exists after a failed attempt was
    // made by another run, and is what this one wanted.
    std::error_code again;
    if (!fs::create_directories(dir, ec) && !fs::is_directory(dir, again))
        return "cannot make the folder '" + dir + "' (" + ec.message() + ")";
    return "";
}

// The count, the rate and the time left, redrawn in place on a terminal.
// The cursor is left at the start of the line, so that a file's message
// is written over it and the next drawing goes below the message.
struct Progress {
    bool shown = false;
    int total = 0;
    Clock::time_point start = Clock::now();
    double lastDrawn = -1.0;
    size_t lastLength = 0;
    std::mutex lock;

    void draw(int done, int failed, bool last)
    {
        std::lock_guard<std::mutex> hold(lock);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!shown || (!last && seconds - lastDrawn < PROGRESS_INTERVAL_SECONDS))
            return;
        lastDrawn = seconds;
        double rate = seconds > 0 ? done / seconds : 0.0;
        char text[200];
        int n = last ? snprintf(text, sizeof text, "dehalftone: %d of %d files in %.1f s, %.1f files/s", done, total,
                                seconds, rate)
                     : snprintf(text, sizeof text, "dehalftone: %d of %d files, %.1f files/s, %.0f s left", done,
                                total, rate, rate > 0 ? (total - done) / rate : 0.0);
        std::string line(text, static_cast<size_t>(std::max(n, 0)));
        if (failed > 0)
            line += " (" + std::to_string(failed) + " failed)";
        size_t length = line.size();
        line.append(lastLength > length ? lastLength - length : 0, ' ');
        lastLength = length;
        fprintf(stderr, "\r%s%s", line.c_str(), last ? "\n" : "\r");
        fflush(stderr);
    }
};

// One file of the batch, as a run on it alone restores it; a failure is
// named and ends there. Returns the file's status.
int restoreBatchFile(const Options &each, const BatchFile &f, LoadedModels &models)
{
    if (!f.refusal.empty())
        return batchFail(f.refusal);
    Options one = each;
    one.input = f.input;
    one.output = f.output;
    try {
        return restoreFile(one, models);
    } catch (const std::bad_alloc &) {
        return batchFail("'" + f.input + "': out of memory");
    }
}

}  // namespace

std::string takeBatchInputs(const std::vector<std::string> &names, Options *o)
{
    if (names.empty())
        return "--output-dir needs at least one input file";
    for (const std::string &name : names)
        if (name == "-")
            return "--output-dir takes files, not standard input ('-')";
    o->inputs = names;
    return "";
}

std::string batchOutputName(const std::string &input)
{
    fs::path name = fs::path(input).filename();
    if (name.empty() || name == "." || name == "..")
        return "";
    std::string kept = name.string();
    bool greyPam = endsWithIgnoringCase(kept, ".pam") && !holdsColourPicture(input);
    if (endsWithIgnoringCase(kept, ".pbm") || greyPam) {
        bool upper = isupper(static_cast<unsigned char>(kept.back())) != 0;
        kept.replace(kept.size() - 4, 4, upper ? ".PGM" : ".pgm");
    }
    // A JPEG's result is a PNG (a JPEG name is refused for it).
    for (const char *jpeg : {".jpg", ".jpeg"})
        if (endsWithIgnoringCase(kept, jpeg)) {
            bool upper = isupper(static_cast<unsigned char>(kept.back())) != 0;
            kept.replace(kept.size() - std::strlen(jpeg), std::strlen(jpeg), upper ? ".PNG" : ".png");
        }
    return kept;
}

int runBatch(const Options &o)
{
    std::string why = makeFolder(o.outputDir);
    if (!why.empty())
        return batchFail(why);
    LoadedModels models;
    std::vector<BatchFile> files = planBatch(o);
    int count = static_cast<int>(files.size());
    int threads = o.threads > 0 ? o.threads : workerThreadCount();
    int fileThreads = std::min(threads, count);
    int threadsPerFile = std::max(1, threads / fileThreads);

    // What each file's run takes from the batch's options: all but the
    // list of inputs, which is not copied once a file.
    Options each = o;
    each.inputs.clear();
    each.threads = threadsPerFile;

    Progress progress;
    progress.shown = isatty(STDERR_FILENO) != 0;
    progress.total = count;
    std::atomic<int> done{0}, failed{0};
    runBands(count, fileThreads, [&](int i) {
        if (restoreBatchFile(each, files[static_cast<size_t>(i)], models) != 0)
            ++failed;
        progress.draw(++done, failed, false);
    });
    progress.draw(done, failed, true);
    if (failed > 0)
        return batchFail(std::to_string(failed.load()) + " of " + std::to_string(count) + " files failed");
    return 0;
}

// The library's face over the kernels: views and row callbacks turned into
// the kernels' rows, options checked with the programs' messages, and
// every failure (memory included) turned into a Result.
#include "descreen/descreen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "edfilter.h"
#include "inverse_halftone.h"
#include "parallel.h"
#include "project_info.h"
#include "restore_page.h"
#include "scan.h"
#include "scan_colour.h"

namespace descreen {
namespace {

Result failure(Status status, const std::string &message)
{
    return Result{status, message};
}

// Steps in stride, not width, so padded rows and pictures stored bottom up both work: with a
// stride of -100, row 2 starts 200 bytes before bytes, which then points at the top row, the last
// in memory.
const unsigned char *rowOf(const ImageView &v, int y)
{
    return v.bytes + static_cast<std::ptrdiff_t>(y) * v.stride;
}

unsigned char *rowOf(const MutableImageView &v, int y)
{
    return v.bytes + static_cast<std::ptrdiff_t>(y) * v.stride;
}

// The stride is in bytes and may have either sign, but its size must reach the width, so that no
// two rows overlap. For a width of 100, strides of 128 and -128 pass and 64 fails. The pointer is
// untyped so that input and result views share the test.
bool rowsFit(int width, int height, std::ptrdiff_t stride, const void *bytes)
{
    return width > 0 && height > 0 && bytes != nullptr && (stride >= width || -stride >= width);
}

Result checkPicture(const ImageView &in)
{
    if (!rowsFit(in.width, in.height, in.stride, in.bytes))
        return failure(Status::invalid_argument,
                       "the picture needs a width and height above 0, bytes, and rows at least a width apart");
    return {};
}

// A view's size and rows, and that the result has the same size.
Result checkViews(const ImageView &in, const MutableImageView &out)
{
    // The input is judged first, so when both views are wrong the message is about the picture.
    Result r = checkPicture(in);
    if (!r.ok())
        return r;
    if (out.width != in.width || out.height != in.height || !rowsFit(out.width, out.height, out.stride, out.bytes))
        return failure(Status::invalid_argument, "the result's view must have the picture's width and height");
    return {};
}

// Turns a view into a row source that hands out row 0, 1, 2 and so on. It never reports an end, so
// whoever reads it must ask for no more than height rows. The view is copied but its bytes are
// not: they must stay in place for as long as the source is used.
RowSource viewSource(const ImageView &in)
{
    // The position sits behind a shared pointer because std::function copies what it holds: copies
    // of this source then go on from the same row instead of each starting again at row 0.
    auto next = std::make_shared<int>(0);
    return [in, next](unsigned char *row) {
        std::memcpy(row, rowOf(in, (*next)++), static_cast<size_t>(in.width));
        return true;
    };
}

// The counterpart of viewSource, with the same shared position. It copies exactly width bytes a
// row, so any padding between the result's rows keeps what it held.
RowSink viewSink(const MutableImageView &out)
{
    auto next = std::make_shared<int>(0);
    return [out, next](const unsigned char *row) {
        std::memcpy(rowOf(out, (*next)++), row, static_cast<size_t>(out.width));
        return true;
    };
}

// The thread count the kernels run on, or the programs' message for one
// they do not take.
Result threadsFor(int asked, int *threads)
{
    // 0 is the library's own word for the default and is settled here, so it never reaches the
    // option check below, which would judge it as a number the user typed.
    if (asked == DEFAULT_THREADS) {
        *threads = workerThreadCount();
        return {};
    }
    // The number goes through the command's own option parser as text, into settings used for
    // nothing else, so that range and wording stay those of the command. *threads is set only when
    // the value is accepted.
    RestoreSettings s;
    std::string why = applySetting("--threads", std::to_string(asked), &s);
    if (!why.empty())
        return failure(Status::invalid_argument, why);
    *threads = s.threads;
    return {};
}

// Runs an entry, turning a shortage of memory or of threads into a Result.
template <typename Body>
Result guarded(Body body)
{
    // The kernels' allocations and the thread starts made inside body report failure by throwing,
    // and this is where it becomes a status. Work that may allocate therefore belongs inside body,
    // not before the call.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return failure(Status::out_of_memory, "out of memory");
    } catch (const std::system_error &e) {
        // std::thread throws system_error when the system cannot start another thread; it is
        // counted as a shortage of resources, with the system's own text.
        return failure(Status::out_of_memory, e.what());
    }
}

// ---- descreen ----

Result checkDescreenOptions(const DescreenOptions &o)
{
    // The command's argument checks, in its order and words.
    const struct {
        const char *label;
        int value, minimum;
    } arguments[] = {{"Threshold", o.threshold, 0}, {"Gain", o.gain, 0}, {"Type of halftoning", o.kind, 1}};
    // The first failing row of the table decides the message. A threshold of -1 with a gain of -1
    // gives "Threshold, -1, is not an integer greater than or equal to 0." and the gain is not
    // mentioned. The upper limit of kind is left to runDescreen.
    for (const auto &a : arguments)
        if (a.value < a.minimum)
            return failure(Status::invalid_argument, std::string(a.label) + ", " + std::to_string(a.value) +
                                                         ", is not an integer greater than or equal to " +
                                                         std::to_string(a.minimum) + ".");
    return {};
}

// Checks the options, then the size, then the upper limit of kind, and only then allocates and
// reads. The order shows in the result: a picture that is too small with a kind of 7 fails for its
// size, not its kind.
Result runDescreen(int width, int height, const RowSource &in, const RowSink &out, const DescreenOptions &o)
{
    Result r = checkDescreenOptions(o);
    int threads = 0;
    if (r.ok())
        r = threadsFor(o.threads, &threads);
    if (!r.ok())
        return r;
    if (width < MIN_IMAGE_SIZE || height < MIN_IMAGE_SIZE)
        return failure(Status::unsupported_size, "Image of " + std::to_string(height) + " rows and " +
                                                     std::to_string(width) + " columns is too small: at least " +
                                                     std::to_string(MIN_IMAGE_SIZE) + " of each are needed.");
    if (o.kind > CLUSTERED_DITHER)
        return failure(Status::invalid_argument, "Invalid halftoning method " + std::to_string(o.kind) + " specified.");
    // The engine's working rows are taken inside it, where a shortage ends
    // the process; a count beyond any memory is refused here instead.
    if (inverseHalftoneWorkingBytes(height, width) == SIZE_MAX)
        return failure(Status::out_of_memory, "out of memory");
    // Row offsets are computed in size_t, since y * width in int could overflow on a large
    // picture.
    size_t w = static_cast<size_t>(width);
    std::vector<unsigned char> picture(w * static_cast<size_t>(height));
    std::vector<unsigned char> result(picture.size());
    // Every row is read before the filter starts, and the sink is first called after it ends, so a
    // failing source means that nothing has been written.
    for (int y = 0; y < height; ++y)
        if (!in(picture.data() + y * w))
            return failure(Status::read_failed, "the row source gave no row " + std::to_string(y));
    // The engine takes height before width and gain before threshold, the reverse of the order
    // used in this file. All are plain ints, so a swap would compile without complaint.
    inverseHalftoneOnThreads(picture.data(), result.data(), height, width, o.gain, o.threshold, 0, o.kind, threads);
    for (int y = 0; y < height; ++y)
        if (!out(result.data() + y * w))
            return failure(Status::write_failed, "the row sink refused row " + std::to_string(y));
    return {};
}

// ---- eddescreen ----

// The filter's rows through the caller's callbacks: the filter reads and
// writes from one thread at a time, in order, and goes on after a failure,
// which is kept for the end.
struct EdRows {
    // The callbacks are held by reference: they must outlive the filter's run, which they do
    // because runEddescreen keeps this struct on its stack until the run is over.
    const RowSource &source;
    const RowSink &sink;
    size_t width;
    // These count successes only, so after a failure each is also the index, from 0, of the row
    // that failed, which is what the messages print.
    int rowsRead = 0, rowsWritten = 0;
    // Once set, a flag is never cleared, and the callback it stands for is not called again.
    bool readFailed = false, writeFailed = false;
};

// The filter's read hook: returns the bytes asked for when the source gave a row, or 0 from the
// first failure on.
size_t readEdRow(void *context, pixel *row, size_t bytes)
{
    EdRows *r = static_cast<EdRows *>(context);
    // The flag is tested before the source, so a source that has once returned false is not asked
    // again while the filter runs on.
    if (r->readFailed || !r->source(row))
        r->readFailed = true;
    else
        r->rowsRead++;
    return r->readFailed ? 0 : bytes;
}

// The filter's write hook. One call may carry several rows, which are cut apart for a sink that
// takes one at a time: with a width of 100 and 300 bytes, the sink is called at offsets 0, 100 and
// 200. After a refusal the remaining rows are dropped.
void writeEdRows(void *context, const pixel *rows, size_t bytes)
{
    EdRows *r = static_cast<EdRows *>(context);
    for (size_t at = 0; at < bytes && !r->writeFailed; at += r->width) {
        if (r->sink(rows + at))
            r->rowsWritten++;
        else
            r->writeFailed = true;
    }
}

Result runEddescreen(int width, int height, const RowSource &in, const RowSink &out, const EddescreenOptions &o)
{
    int threads = 0;
    Result r = threadsFor(o.threads, &threads);
    if (!r.ok())
        return r;
    // A negative width would turn into a huge size_t, so it becomes 0 here. The size is not judged
    // in this function; the real width and height go to the filter, whose fault gives the answer.
    EdRows rows{in, out, static_cast<size_t>(width > 0 ? width : 0)};
    EdFault fault = restore_error_diffusion({readEdRow, &rows}, {writeEdRows, &rows}, width, height, threads);
    // The filter's own faults come before the callbacks' flags. Any fault that is neither none nor
    // memory is reported as one of size.
    if (fault == EdFault::memory)
        return failure(Status::out_of_memory, "out of memory");
    if (fault != EdFault::none)
        return failure(Status::unsupported_size, ed_size_message(fault, width, height));
    // The hooks cannot stop the filter, so their failures are looked up only now. If both flags
    // are set, the read failure is the one reported.
    if (rows.readFailed)
        return failure(Status::read_failed, "the row source gave no row " + std::to_string(rows.rowsRead));
    if (rows.writeFailed)
        return failure(Status::write_failed, "the row sink refused row " + std::to_string(rows.rowsWritten));
    return {};
}

// ---- dehalftone ----

Result settingsFor(const DehalftoneOptions &o, RestoreSettings *s)
{
    // Each setting is tried only while the earlier ones were accepted, so the caller gets the
    // message for the first bad option, in the order kind, method, threads.
    std::string why = applySetting("--kind", o.kind, s);
    if (why.empty())
        why = applySetting("--method", o.method, s);
    // For the default count nothing is applied, and the settings keep the value they were built
    // with.
    if (why.empty() && o.threads != DEFAULT_THREADS)
        why = applySetting("--threads", std::to_string(o.threads), s);
    s->modelDir = o.models;
    return why.empty() ? Result{} : failure(Status::invalid_argument, why);
}

// The models every call shares, by the folders they come from: each is
// read once in the life of the process. Entries are never removed, so a
// model handed out stays valid.
std::string sharedModel(const RestoreSettings &s, int kind, const Model **model)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<LoadedModels>> byFolders;
    std::string key;
    // Each folder ends in a newline so that different lists cannot run together: "a", "bc" gives a
    // key different from that of "ab", "c".
    for (const std::string &folder : modelFolders(s))
        key += folder + '\n';
    // Held until the function returns, so the lookup, the creation of the entry and the loading
    // are one step. Two calls wanting the same model cannot load it twice, at the price that a
    // call also waits while another folder's model is read.
    std::lock_guard<std::mutex> held(lock);
    // A reference to the map's own slot: a list of folders seen for the first time gets an empty
    // pointer here, which is filled just below and stays for later calls.
    std::unique_ptr<LoadedModels> &models = byFolders[key];
    if (!models)
        models = std::make_unique<LoadedModels>();
    std::string why = ensureModel(s, kind, *models);
    *model = &models->model[kind];
    // The text is the verdict: the model pointer is set whether or not loading went well.
    return why;
}

// The page's rows from a source, as the command reads them: a sample is
// set when non-zero.
PageInput pageFrom(int width, int height, const RowSource &in)
{
    // Shared between copies of the callback, so rows are counted over the whole page and not from
    // 0 again in each batch. The source itself is captured by reference and must outlive the
    // PageInput.
    auto rowsRead = std::make_shared<int>(0);
    return PageInput{width, height, "the picture", [width, &in, rowsRead](int count, uint8_t *rows) {
                         for (int y = 0; y < count; ++y) {
                             uint8_t *row = rows + static_cast<size_t>(y) * width;
                             if (!in(row))
                                 return IoResult{false, "the row source gave no row " + std::to_string(*rowsRead),
                                                 PageFault::input};
                             ++*rowsRead;
                             // Levels are brought down to 0 and 1: samples of 0, 1 and 200 become
                             // 0, 1 and 1.
                             for (int x = 0; x < width; ++x)
                                 row[x] = row[x] != 0;
                         }
                         return IoResult{};
                     }};
}

// The sink is captured by reference and must outlive the PageOutput. The first callback accepts
// whatever it is given; rows reach the sink through the second alone.
PageOutput pageTo(const RowSink &out)
{
    auto rowsWritten = std::make_shared<int>(0);
    return PageOutput{[](int, int) { return IoResult{}; },
                      [&out, rowsWritten](int width, int count, const uint8_t *grey) {
                          // The count goes up in the loop's step, which a refused row never
                          // reaches, so the message names the refused row itself.
                          for (int y = 0; y < count; ++y, ++*rowsWritten)
                              if (!out(grey + static_cast<size_t>(y) * width))
                                  return IoResult{false, "the row sink refused row " + std::to_string(*rowsWritten),
                                                  PageFault::output};
                          return IoResult{};
                      }};
}

// There is no default case, so a compiler that checks switches over enums can point here when
// PageFault gains a value.
Status statusOf(PageFault fault)
{
    switch (fault) {
    case PageFault::input:
        return Status::read_failed;
    case PageFault::output:
        return Status::write_failed;
    case PageFault::model:
        return Status::no_model;
    case PageFault::size:
        return Status::unsupported_size;
    case PageFault::memory:
        return Status::out_of_memory;
    case PageFault::none:
        break;
    }
    return Status::ok;
}

// Needed for the streaming entries, which have no view to check; the view entries have already
// refused such sizes by the time they get here.
Result checkPageSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return failure(Status::invalid_argument, "the picture has a width or height of 0 or less");
    return {};
}

Result runDehalftone(int width, int height, const RowSource &in, const RowSink &out, const DehalftoneOptions &o)
{
    RestoreSettings s;
    Result r = settingsFor(o, &s);
    if (r.ok())
        r = checkPageSize(width, height);
    if (!r.ok())
        return r;
    PageInput page = pageFrom(width, height, in);
    PageOutput result = pageTo(out);
    // The settings are captured by reference, which holds because s lives until restorePage has
    // returned.
    ModelSource models = [&s](int kind, const Model **model) { return sharedModel(s, kind, model); };
    // The last argument receives reports on the page and drops them, since the library prints
    // nothing.
    IoResult done = restorePage(s, page, result, models, [](const PageReport &) {});
    return done.ok ? Result{} : failure(statusOf(done.fault), done.message);
}

Result runAnalysis(const ImageView &in, Analysis *a)
{
    Result r = checkPicture(in);
    if (!r.ok())
        return r;
    // Kept in a named variable because pageFrom holds only a reference to it; a temporary would be
    // gone before the rows are read.
    RowSource source = viewSource(in);
    PageInput page = pageFrom(in.width, in.height, source);
    std::vector<uint8_t> leading;
    ::Analysis found;
    analyseLeading(page, leading, &found);
    // Default settings, so the kind comes from the analysis and not from a caller's option.
    Plan p = planRun(RestoreSettings{}, std::move(found));
    // The findings are read from the plan from here on, since found has been moved from.
    const ::Analysis &f = p.analysis;
    *a = Analysis{};
    a->kind = kindName(p.kind);
    if (p.kind == KIND_DISPERSED || p.kind == KIND_CLUSTERED) {
        a->has_period = true;  // the models' 8x8 screens
        a->period_rows = a->period_columns = 8;
    } else if (p.kind == KIND_SCREEN_ESTIMATED) {
        a->has_period = true;  // the verified cell, on the pixel grid
        // Y values count rows and X values count columns, here and for the lattice and phase
        // below.
        a->period_rows = f.cellY;
        a->period_columns = f.cellX;
    } else if (p.kind == KIND_SCREEN_OFF_GRID) {
        // The lattice's shortest lag: its rows and columns, and its angle
        // from the rows.
        a->has_period = true;
        a->period_rows = f.latticeY;
        a->period_columns = f.latticeX;
        // Rows go first, so the angle is measured from the horizontal: a lag of 4 rows and 4
        // columns gives 45 degrees, one of 3 rows and 4 columns about 36.9.
        a->angle = std::atan2(f.latticeY, f.latticeX) * 180.0 / 3.14159265358979323846;
    }
    // A negative screen means that none was placed; has_phase then stays false and the phase
    // fields stay 0.
    if (p.placement.screen >= 0) {
        a->has_phase = true;
        a->phase_rows = p.placement.phaseY;
        a->phase_columns = p.placement.phaseX;
    }
    return {};
}

// ---- scans ----

// The filter the command restores scans with.
ScreenFilterParams scanFilter(const ScanOptions &o)
{
    // Only the linear light switch is the caller's; everything else keeps the command's defaults.
    ScreenFilterParams p = defaultScreenFilter();
    p.linearLight = o.linear;
    return p;
}

Result scanTooLarge(int width, int height)
{
    return failure(Status::out_of_memory, "a scan of " + std::to_string(width) + " x " + std::to_string(height) +
                                              " needs more memory than the machine has");
}

void addScreen(double period, double angle, std::vector<ScanScreen> *screens)
{
    ScanScreen s;
    s.period = period;
    s.angle = angle;
    screens->push_back(s);
}

// Restores a grey scan through the callbacks in batches of rows. Size, threads and memory are all
// checked before the source is first called, so a refused scan consumes no rows.
Result runScan(int width, int height, const RowSource &in, const RowSink &out, const ScanOptions &o,
               ScanFindings *findings)
{
    int threads = 0;
    Result r = checkPageSize(width, height);
    if (r.ok())
        r = threadsFor(o.threads, &threads);
    if (!r.ok())
        return r;
    // The command's bound for the same band of rows and tiles.
    if (scanWorkingBytes(width, height, threads) > physicalMemoryBytes() / 2)
        return scanTooLarge(width, height);
    size_t rowLength = static_cast<size_t>(width);
    // Shared by the two lambdas and the messages below. As they are local, streamScreens must be
    // done with both lambdas when it returns.
    int rowsRead = 0, rowsWritten = 0;
    bool readFailed = false, writeFailed = false;
    auto source = [&](int count, uint8_t *rows) {
        // The step runs after the read and adds 1 for a row that came and 0 for one that did not.
        // If the third row of the first batch fails, rowsRead stays at 2, the index of that row.
        for (int y = 0; y < count && !readFailed; ++y, rowsRead += !readFailed)
            readFailed = !in(rows + static_cast<size_t>(y) * rowLength);
        // False tells the filter to stop; should it ask again, the loop is skipped and the answer
        // is still false.
        return !readFailed;
    };
    auto sink = [&](int count, const uint8_t *rows) {
        for (int y = 0; y < count && !writeFailed; ++y, rowsWritten += !writeFailed)
            writeFailed = !out(rows + static_cast<size_t>(y) * rowLength);
        return !writeFailed;
    };
    PageScreens found;
    streamScreens(width, height, scanFilter(o), threads, source, sink, &found);
    // The outcome is taken from the flags, because only they tell a failed source from a failed
    // sink.
    if (readFailed)
        return failure(Status::read_failed, "the row source gave no row " + std::to_string(rowsRead));
    if (writeFailed)
        return failure(Status::write_failed, "the row sink refused row " + std::to_string(rowsWritten));
    // Filled only on success; after a failure the caller's findings are as they were.
    if (findings != nullptr) {
        // assign discards what an earlier call left. A scan without a screen gives one channel
        // with an empty list, not an empty list of channels.
        findings->channels.assign(1, {});
        for (const ScreenEstimate &e : found.screens)
            addScreen(e.period, e.angle, &findings->channels[0]);
    }
    return {};
}

bool colourRowsFit(int width, int height, int channels, std::ptrdiff_t stride, const void *bytes)
{
    if ((channels != 3 && channels != 4) || width <= 0 || height <= 0 || bytes == nullptr)
        return false;
    // Stride is compared with bytes, not pixels: 100 pixels of 3 channels need rows at least 300
    // bytes apart.
    std::ptrdiff_t rowLength = static_cast<std::ptrdiff_t>(width) * channels;
    return stride >= rowLength || -stride >= rowLength;
}

Result checkColourViews(const ColourImageView &in, const MutableColourImageView &out)
{
    if (!colourRowsFit(in.width, in.height, in.channels, in.stride, in.bytes))
        return failure(Status::invalid_argument, "the colour picture needs a width and height above 0, 3 or 4 "
                                                 "channels, bytes, and rows at least a width of pixels apart");
    if (out.width != in.width || out.height != in.height || out.channels != in.channels ||
        !colourRowsFit(out.width, out.height, out.channels, out.stride, out.bytes))
        return failure(Status::invalid_argument,
                       "the result's view must have the picture's width, height and channels");
    return {};
}

Result runColourScan(const ColourImageView &in, const MutableColourImageView &out, const ScanOptions &o,
                     ScanFindings *findings)
{
    Result r = checkColourViews(in, out);
    int threads = 0;
    if (r.ok())
        r = threadsFor(o.threads, &threads);
    if (!r.ok())
        return r;
    // A copy of the picture, restored in place, and each channel restored
    // at once with its result: the command's bound for a colour scan.
    size_t pixels = static_cast<size_t>(in.width) * static_cast<size_t>(in.height);
    size_t rowLength = static_cast<size_t>(in.width) * static_cast<size_t>(in.channels);
    // The copy takes one byte per channel and each channel under restoration two more: with 4
    // channels and three restored at once, 4 + 2 * 3 = 10 bytes a pixel.
    size_t bytesPerPixel = static_cast<size_t>(in.channels) +
                           2 * static_cast<size_t>(colourChannelsAtOnce(in.channels, threads));
    // The limit is a quarter of the machine's memory. It is divided down rather than the pixels
    // multiplied up, which could overflow. With 8 GiB and 10 bytes a pixel, the limit is
    // 2147483648 / 10, or 214748364 pixels.
    if (pixels > physicalMemoryBytes() / 4 / bytesPerPixel)
        return scanTooLarge(in.width, in.height);
    std::vector<uint8_t> picture(pixels * static_cast<size_t>(in.channels));
    // Packs the rows from the top down without gaps, whatever the view's stride or its sign, which
    // is the layout the filter is given.
    for (int y = 0; y < in.height; ++y)
        std::memcpy(picture.data() + static_cast<size_t>(y) * rowLength,
                    in.bytes + static_cast<std::ptrdiff_t>(y) * in.stride, rowLength);
    // One entry for each of red, green and blue; alpha has no screen to report, so three are
    // enough for 4 channels too.
    ColourChannelScreen found[3];
    removeColourScreens(picture.data(), in.width, in.height, in.channels, scanFilter(o), picture.data(), found,
                        threads);
    // The caller's result is first touched here, after the input has been copied and restored, so
    // an earlier failure leaves it as it was.
    for (int y = 0; y < in.height; ++y)
        std::memcpy(out.bytes + static_cast<std::ptrdiff_t>(y) * out.stride,
                    picture.data() + static_cast<size_t>(y) * rowLength, rowLength);
    if (findings != nullptr) {
        // Three lists even for a picture with alpha, and the loop below skips channels without
        // removing them, so index 0 is red, 1 green and 2 blue whatever was found.
        findings->channels.assign(3, {});
        for (int c = 0; c < 3; ++c) {
            const ScreenEstimate &e = found[c].screen;
            if (!found[c].restored)
                continue;
            addScreen(e.period, e.angle, &findings->channels[c]);
            // period2 and angle2 are read only when second says that the channel had another
            // screen.
            if (e.second)
                addScreen(e.period2, e.angle2, &findings->channels[c]);
        }
    }
    return {};
}

// A view entry through the row entry of the same restoration.
template <typename Options, typename Rows>
Result onViews(const ImageView &in, const MutableImageView &out, const Options &o, Rows rows)
{
    Result r = checkViews(in, out);
    if (!r.ok())
        return r;
    // The source and sink are built inside the guarded body because their shared counters are
    // allocated, and that may fail too. They last until rows returns, which is as long as the row
    // functions keep references to them.
    return guarded([&] { return rows(in.width, in.height, viewSource(in), viewSink(out), o); });
}

}  // namespace

Result descreen(const ImageView &in, const MutableImageView &out, const DescreenOptions &options)
{
    // Goes through the same row function as the streaming entry, so both forms give the same bytes
    // and messages.
    return onViews(in, out, options, runDescreen);
}

Result descreen(int width, int height, const RowSource &in, const RowSink &out, const DescreenOptions &options)
{
    return guarded([&] { return runDescreen(width, height, in, out, options); });
}

Result eddescreen(const ImageView &in, const MutableImageView &out, const EddescreenOptions &options)
{
    return onViews(in, out, options, runEddescreen);
}

Result eddescreen(int width, int height, const RowSource &in, const RowSink &out, const EddescreenOptions &options)
{
    return guarded([&] { return runEddescreen(width, height, in, out, options); });
}

Result dehalftone(const ImageView &in, const MutableImageView &out, const DehalftoneOptions &options)
{
    return onViews(in, out, options, runDehalftone);
}

Result dehalftone(int width, int height, const RowSource &in, const RowSink &out, const DehalftoneOptions &options)
{
    return guarded([&] { return runDehalftone(width, height, in, out, options); });
}

Result restoreScan(const ImageView &in, const MutableImageView &out, const ScanOptions &options,
                   ScanFindings *findings)
{
    // Repeats the steps of onViews, whose row functions have no place for the findings argument.
    Result r = checkViews(in, out);
    if (!r.ok())
        return r;
    return guarded([&] { return runScan(in.width, in.height, viewSource(in), viewSink(out), options, findings); });
}

Result restoreScan(int width, int height, const RowSource &in, const RowSink &out, const ScanOptions &options,
                   ScanFindings *findings)
{
    return guarded([&] { return runScan(width, height, in, out, options, findings); });
}

Result restoreColourScan(const ColourImageView &in, const MutableColourImageView &out, const ScanOptions &options,
                         ScanFindings *findings)
{
    // The views are checked inside runColourScan, as there is no streaming form to share the work
    // with.
    return guarded([&] { return runColourScan(in, out, options, findings); });
}

Result analyse(const ImageView &in, Analysis *analysis)
{
    // analysis must point to an object: it is written without a test for null, unlike the optional
    // findings of the scan entries. A picture that fails its check leaves it unchanged.
    return guarded([&] { return runAnalysis(in, analysis); });
}

const char *version()
{
    return projectVersion;
}

}  // namespace descreen

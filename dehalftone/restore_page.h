// One page restored the way the dehalftone command restores it: the
// leading rows detected, the kind planned, the model found, the page
// restored whole or streamed. The command and the library both run this,
// with their own rows in and out, so that they give the same bytes.
// Nothing here prints or exits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "analysis.h"
#include "cascade.h"  // ScreenPlacement
#include "detect.h"
#include "fallback.h"
#include "model.h"
#include "regions.h"
#include "screens.h"

// Which step failed, for callers that sort failures.
enum class PageFault { none, input, output, model, size, memory };

// What a failed step reports: the message to print after the program's
// prefix, or an empty one when the input layer has printed its own line.
struct IoResult {
    bool ok = true;
    std::string message;
    PageFault fault = PageFault::none;
};

// How a page is restored, as the command line sets it.
struct RestoreSettings {
    int kind = 0;           // 0 auto, else a DetectedKind
    bool classic = false;   // --method classic
    int threads = 0;        // 0: workerThreadCount()
    std::string modelDir;   // --models DIR; empty: the usual places
    bool linear = false;    // --linear: the halftone was dithered in linear light
};

// The kind names the command takes and prints, and those of the kinds the
// analysis finds beyond them.
const char *kindName(int kind);

// Applies one setting that takes a value ("--kind", "--method",
// "--threads"; any other name is the model folder). Returns the message for
// a bad value, or an empty string.
std::string applySetting(const std::string &name, const std::string &value, RestoreSettings *settings);

// The folders searched for the model files, in order: --models DIR alone if
// given, else $DEHALFTONE_MODELS alone if set, else the models installed
// beside the program or library that holds this code (see model_folder.cpp).
std::vector<std::string> modelFolders(const RestoreSettings &settings);

// The models, each in a slot: that of its kind for the three learned
// kinds, and one more for error diffusion by the kernels wider than
// Floyd-Steinberg's (a model of kind error diffusion in its own file).
constexpr int WIDE_KERNEL_MODEL = KIND_LAST + 1;
constexpr int MODEL_SLOTS = WIDE_KERNEL_MODEL + 1;

// The models a run has loaded, by slot: each is read once, whatever the
// number of pages or files, and only when a page that needs it comes. Many
// threads may share one set (the files of a batch): a slot's lock covers
// its loading and the look at whether it is loaded.
struct LoadedModels {
    Model model[MODEL_SLOTS];
    bool loaded[MODEL_SLOTS] = {};
    std::mutex lock[MODEL_SLOTS];
};

// Loads the model of a slot into models unless it is there already.
// Returns an empty string or the message. The file's checksum may still be
// being made: confirmModel tells its outcome (restorePage waits for it
// before a result of the model leaves).
std::string ensureModel(const RestoreSettings &settings, int slot, LoadedModels &models);

// Hands the model of a slot: *model points at it and stays valid for the
// page; or returns the message why there is none.
using ModelSource = std::function<std::string(int slot, const Model **model)>;

// The rows of one page, samples 0 or 1, read in order. shownName is how
// messages name the picture (a file's quoted name).
struct PageInput {
    int width = 0, height = 0;
    std::string shownName;
    std::function<IoResult(int count, uint8_t *rows)> read;
    // Optional: hands over the next count rows whole when they are already
    // held in a block of their own, in place of copying them (a page's
    // leading rows, read before its restoration starts); false, with
    // nothing taken, otherwise.
    std::function<bool(int count, std::vector<uint8_t> &rows)> take = nullptr;
};

// Where the page's result goes: started once, just before its first row,
// then its rows in order.
struct PageOutput {
    std::function<IoResult(int width, int height)> start;
    std::function<IoResult(int width, int count, const uint8_t *grey)> write;
};

// The kind a page is restored as, what the analysis found, and a screen's
// placement; and the same for each kind found in regions of the page that
// differ from it.
struct Plan {
    int kind = KIND_ERROR_DIFFUSION;
    ScreenPlacement placement;
    Analysis analysis;
    ErrorDiffusionGuard guard;  // used by the learned error-diffusion restoration
    UnknownScreenState screen;  // used by the restoration of a screen no model knows
    std::vector<Plan> regions;  // the page's only: the other kinds, in the order found
    int64_t tiles = 0;          // of REGION_TILE x REGION_TILE restored by this plan
    int firstY = -1, firstX = -1;  // where the first of them lies
    int lastBand = -1;          // the first row of the last band it restored
    int model = 0;              // the model slot a learned kind is restored with
};

Plan planRun(const RestoreSettings &settings, Analysis analysis);

// Whether a learned model restores this kind.
bool learnedKind(int kind);

// The lines -v prints about the method of a plan (the guard's for error
// diffusion), and about the regions that differ from the page's kind (none
// when every tile is of it), each starting "dehalftone: ".
std::string describeMethod(const Plan &plan, bool classic);
std::string describeRegions(const Plan &page);

// Rows held before the kind is chosen: detection sees this leading block
// of the page. It spans 128 periods of the 8x8 screens the models know and
// many times the reach of the error-diffusion statistics; a page this tall
// or shorter is held whole.
constexpr int LEADING_ROWS = 1024;

// Reads rows [have, have + count) of the page onto bits (which holds the
// first have rows), each taken as it is read: a page whose rows stop
// early has cost only what came.
IoResult appendPageRows(PageInput &in, int have, int count, std::vector<uint8_t> &bits);

// Reads the page's leading block into leading (width x min(height,
// LEADING_ROWS) samples) and analyses it on up to threads threads.
IoResult analyseLeading(PageInput &in, std::vector<uint8_t> &leading, Analysis *analysis, int threads = 1);

// What a restored page is told to the caller, before it is written if it
// is restored whole, after if it is streamed.
struct PageReport {
    const Plan &plan;
    double seconds;
};

// The refusal of a page that needs more than bytes of the machine's
// physical memory, or success, naming in's file and size. With the
// kernel's overcommit a larger request would be granted and the process
// killed once the pages are touched, so it is refused before anything is
// taken, while a message can still be given.
IoResult memoryRefusal(const PageInput &in, size_t bytes);

// The refusal of a page whose restoration would take more than the
// machine's physical memory on the cheapest path its size allows (checked
// again once its kind is known), or success. For callers that read rows
// of the page themselves before restorePage does.
IoResult checkPageMemory(const RestoreSettings &settings, const PageInput &in);

// Restores the page from in to out. A page whose restoration would take
// more than the machine's physical memory (its size comes from a header,
// which a small file can fill with any numbers) is refused with
// PageFault::memory before its rows are taken; the rows are then held as
// they arrive, so a header that promises more rows than come takes memory
// only for those read. Throws std::bad_alloc when memory runs out.
IoResult restorePage(const RestoreSettings &settings, PageInput &in, PageOutput &out, const ModelSource &models,
                     const std::function<void(const PageReport &)> &restored);

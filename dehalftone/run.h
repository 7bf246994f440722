// The dehalftone command: options, model lookup, detection, restoration.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "model.h"

struct Options {
    std::string input = "-";
    std::string output = "-";
    int kind = 0;           // 0 auto, else a DetectedKind
    bool classic = false;   // --method classic
    int threads = 0;        // 0: workerThreadCount()
    std::string modelDir;   // --models DIR; empty: the usual places
    bool linear = false;    // --linear: the halftone was dithered in linear light
    std::string outputDir;  // --output-dir DIR: a batch of inputs; empty: one run
    std::vector<std::string> inputs;  // a batch's input files, in order
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. Returns an empty string, or
// the message for the first bad argument.
std::string parseOptions(const std::vector<std::string> &args, Options *options);

// The folders searched for the model files, in order: --models DIR alone if
// given, else $DEHALFTONE_MODELS alone if set, else the installed folder and
// then the source tree's dehalftone/models.
std::vector<std::string> modelFolders(const Options &options);

// The models a run has loaded, by kind: each is read once, whatever the
// number of pages or files, and only when a page of its kind comes. The
// files of a batch share one set from many threads: a kind's lock covers
// its loading and the look at whether it is loaded.
struct LoadedModels {
    Model model[4];
    bool loaded[4] = {};
    std::mutex lock[4];
};

// Restores options.input into options.output, every page, as the program
// does for one file, loading any model it needs that is not yet in
// models. Prints its messages; returns the exit status (0 or 1).
int restoreFile(const Options &options, LoadedModels &models);

// The whole program; returns the exit status (0 or 1). Messages go to
// standard error, each starting with "dehalftone: ".
int dehalftoneMain(int argc, char **argv);

// The same with the models that earlier runs in this process have loaded
// (from the same model folders), for callers that run the program many
// times: a model is read and checked once, not once a run.
int dehalftoneMainWith(int argc, char **argv, LoadedModels &models);

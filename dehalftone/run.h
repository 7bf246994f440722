// The dehalftone command: options, model lookup, detection, restoration.
#pragma once

#include <string>
#include <vector>

#include "restore_page.h"

// The command line: the files, the restoration's settings and the rest.
struct Options : RestoreSettings {
    std::string input = "-";
    std::string output = "-";
    std::string outputDir;            // --output-dir DIR: a batch of inputs; empty: one run
    std::vector<std::string> inputs;  // a batch's input files, in order
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. Returns an empty string, or
// the message for the first bad argument.
std::string parseOptions(const std::vector<std::string> &args, Options *options);

// Restores options.input into options.output, every page, as the program
// does for one file, loading any model it needs that is not yet in
// models. Prints its messages; returns the exit status (0 or 1).
int restoreFile(const Options &options, LoadedModels &models);

// The whole program; returns the exit status (0 or 1). Messages go to
// standard error, each starting with "dehalftone: ".
int dehalftoneMain(int argc, char **argv);

// The same with the models of earlier runs in this process kept in models
// (a process that runs the program many times loads each model once).
int dehalftoneMainWith(int argc, char **argv, LoadedModels &models);

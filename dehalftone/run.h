// The dehalftone command: options, model lookup, detection, restoration.
#pragma once

#include <string>
#include <vector>

#include "restore_page.h"

// The command line: the files, the restoration's settings and the rest.
struct Options : RestoreSettings {
    std::string input = "-";
    std::string output = "-";
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. Returns an empty string, or
// the message for the first bad argument.
std::string parseOptions(const std::vector<std::string> &args, Options *options);

// The whole program; returns the exit status (0 or 1). Messages go to
// standard error, each starting with "dehalftone: ".
int dehalftoneMain(int argc, char **argv);

// dehalftone --output-dir DIR FILE...: many files restored in one run.
#pragma once

#include <string>
#include <vector>

#include "run.h"

// Takes the file names of a batch's command line as its inputs: at least
// one, none of them "-" (standard input has no name to keep). Returns an
// empty string or the message.
std::string takeBatchInputs(const std::vector<std::string> &names, Options *options);

// The name a batch gives the result of input in its folder: the input's
// own file name, with .pbm or a grey .pam (whose result is a P5) made .pgm
// and .jpg or .jpeg made .png, in the same case; any other name is kept,
// so that .png, .tif, .pgm, .ppm and colour .pam inputs give results of
// their own form. A .pam's header is read to tell colour from grey. Empty
// when input names no file (".", "..", a name ending in "/").
std::string batchOutputName(const std::string &input);

// Restores every input of options into options.outputDir (made when
// missing): each model is loaded once, by the first file that needs it,
// and the files are handed out in
// order to the threads, each restored on its share of them, giving the
// bytes a run on that file alone gives. A file that fails is named with
// its reason and the rest go on; a progress line is kept on standard
// error when it is a terminal. Returns 0, or 1 when any file failed.
int runBatch(const Options &options);

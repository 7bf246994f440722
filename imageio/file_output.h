// The one way the programs write a named output: replaced whole or not at
// all.
//
// A regular file (or a name that does not exist yet) is written to a new
// temporary file in the same folder, named ".NAME.XXXXXX.tmp" (NAME the
// target's own name, cut to fit the folder's name length; XXXXXX six
// random letters and digits), and renamed over the target only once the
// last byte is written and the file closed. Until then the previous file
// stays exactly as it was, and whoever reads it sees the old whole file or,
// after the rename, the new whole file, never a mixture. The temporary
// file takes the old file's mode (and its owner and group where the
// system allows), a new file 0666 less the umask. Because the target is
// replaced, other hard links to the old file keep the old contents; a
// symbolic link is followed and the file it points at is replaced.
//
// The temporary file is removed when the output is discarded, when the
// process exits without committing it (exit() from anywhere), and when
// SIGINT, SIGTERM or SIGHUP arrives (the process then dies of the signal
// as it would have, unless the signal was ignored when the output was
// opened). Only SIGKILL, or a crash, can leave a stray temporary file
// behind, and never a damaged target.
//
// Standard output ("-") and anything that is not a regular file (a FIFO,
// a character or block device such as /dev/null) are written directly,
// as fopen(name, "wb") would. SIGXFSZ is ignored once an output is
// opened, so that a file-size limit shows as a failed write with the
// program's message and status rather than killing the process.
//
// Nothing here prints: the callers give their own messages.
#pragma once

#include <cstddef>
#include <cstdio>

// What opening, committing and writing report.
enum OutputResult {
    OUTPUT_DONE = 0,
    OUTPUT_NOT_OPENED,   // the name could not be opened for writing (as fopen "wb" would fail)
    OUTPUT_NOT_WRITTEN   // not every byte reached it, the close failed, or it could not be renamed
};

struct OutputFile {
    FILE *stream;         // where the bytes go (standard output for "-"); owned unless it is stdout
    int fd;               // the stream's descriptor: a replaced output's is open for reading too
    bool replacing;       // the bytes go to temporaryPath, renamed over targetPath on commit
    char *targetPath;     // owned; the file replaced (a symbolic link followed)
    char *temporaryPath;  // owned
};

// Opens name ("-": standard output) as described above. Returns
// OUTPUT_DONE with *out filled, or OUTPUT_NOT_OPENED (an existing file
// that may not be written, a folder, a missing folder, a folder where no
// file can be created) with *out cleared.
int openOutputFile(const char *name, OutputFile *out);

// Flushes and closes the stream (standard output is flushed and left
// open) and, for a replaced output, renames the temporary file over the
// target. Returns OUTPUT_DONE, or OUTPUT_NOT_WRITTEN after removing the
// temporary file, the target untouched. *out is cleared either way.
int commitOutputFile(OutputFile *out);

// Closes the stream (standard output: flushed) and removes the temporary
// file: a replaced target stays as it was. What was written to a direct
// output stays written. *out is cleared. Safe on a cleared record.
void discardOutputFile(OutputFile *out);

// Sets aside room on the disk for the first bytes of a replaced output
// (the file then has that length, its bytes zero until written), so that
// writing them, in one go or at their offsets, allocates no blocks on the
// way: on ext4 a 16 MiB write and rename take about a third less. Nothing
// for a direct output; where the file system cannot, nothing is set aside
// and the write reports whatever fails.
void reserveOutputBytes(OutputFile *out, size_t bytes);

// Writes length bytes at offset of the output's descriptor (pwrite, going
// on after short writes and interruptions), leaving the stream's position
// alone: for a replaced output that nothing goes through by stream,
// whose parts are written at their offsets as they are ready, from any
// thread. Returns whether every byte was written.
bool writeOutputAt(const OutputFile *out, const void *bytes, size_t length, size_t offset);

// The whole output in one go: the header bytes followed by the pixel
// bytes, written with the system's calls (no stdio buffer) and committed.
// Returns OUTPUT_DONE, OUTPUT_NOT_OPENED or OUTPUT_NOT_WRITTEN (the
// target then untouched if it was replaced).
int writeWholeFile(const char *name, const void *header, size_t headerLength, const void *pixels,
                   size_t pixelLength);

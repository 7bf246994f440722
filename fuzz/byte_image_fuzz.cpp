// The byte-image reader and writer: raw and PGM files as readByteImage
// takes them (a raw size chosen by the fuzzer, a header's size otherwise),
// the run-ending failures, and a write-read round trip of what was read.
// readByteImage and writeByteImage end the process on failure; here that
// exit comes back as a status (runTrappingExit).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "image_io.h"
#include "readWritePPM.h"

namespace {

// Keeps every buffer small: a header may declare any size.
constexpr long long maxImageBytes = 1 << 16;

struct ReadResult {
    bool exited;
    int status;  // exit status, when exited
    int type;
    unsigned char *image;  // owned; null when none was made
    int rows, columns;
};

ReadResult readImage(const MemoryFile &file, int rows, int columns)
{
    ReadResult r{false, 0, -1, nullptr, rows, columns};
    r.exited = runTrappingExit(
        [&] { r.type = readByteImage(file.path.c_str(), &r.image, &r.rows, &r.columns); }, &r.status);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("image-in");
    static MemoryFile out("image-out");
    FuzzReader fuzz{data, size};
    // The size a raw file is read at: 1 to 64 each way, now and then 0 or
    // negative, which must be refused.
    int rows = static_cast<int>(fuzz.below(68)) - 3;
    int columns = static_cast<int>(fuzz.below(68)) - 3;
    const std::string bytes = fuzz.rest();
    in.set(bytes);

    // The probe stores the numbers it converts even when it finds no
    // header, and a raw file is then read at that size.
    int headerWidth = columns, headerHeight = rows;
    const int probed = FileMatchPPM(in.path.c_str(), &headerWidth, &headerHeight);
    rows = headerHeight;
    columns = headerWidth;
    if (static_cast<long long>(rows) * columns > maxImageBytes)
        return 0;

    ReadResult r = readImage(in, rows, columns);
    if (r.exited) {
        FUZZ_CHECK(r.status == 1);
        free(r.image);
        return 0;
    }
    FUZZ_CHECK(r.type == probed);
    if (r.type == COLOUR_IMAGE) {
        FUZZ_CHECK(r.image == nullptr);
        return 0;
    }
    FUZZ_CHECK(r.image != nullptr && r.rows > 0 && r.columns > 0);
    const std::size_t total = static_cast<std::size_t>(r.rows) * r.columns;
    if (r.type == RAW_IMAGE) {
        FUZZ_CHECK(r.rows == rows && r.columns == columns);
        // Whole items of `rows` bytes in file order; past the last item
        // that could be partly delivered, the buffer is still zero.
        FUZZ_CHECK(bytes.size() >= static_cast<std::size_t>(rows));
        std::size_t items = bytes.size() / rows;
        std::size_t delivered = std::min(total, items * rows);
        FUZZ_CHECK(std::memcmp(r.image, bytes.data(), delivered) == 0);
        for (std::size_t k = std::min(total, (items + 1) * rows); k < total; k++)
            FUZZ_CHECK(r.image[k] == 0);
    } else {
        FUZZ_CHECK(r.rows == headerHeight && r.columns == headerWidth);
    }

    // Written in the form it was read in and read back: the same picture.
    int status = 0;
    bool exited = runTrappingExit(
        [&] { writeByteImage(out.path.c_str(), r.image, &r.rows, &r.columns, r.type); }, &status);
    FUZZ_CHECK(!exited);
    // A raw picture whose first bytes happen to start a header is read back
    // as that header says (as a PGM, or at the size of the numbers it
    // holds): the raw form cannot tell them apart.
    int reprobedColumns = r.columns, reprobedRows = r.rows;
    if (r.type == RAW_IMAGE &&
        (FileMatchPPM(out.path.c_str(), &reprobedColumns, &reprobedRows) != RAW_IMAGE ||
         reprobedColumns != r.columns || reprobedRows != r.rows)) {
        free(r.image);
        return 0;
    }
    ReadResult again = readImage(out, r.rows, r.columns);
    FUZZ_CHECK(!again.exited);
    FUZZ_CHECK(again.type == r.type && again.rows == r.rows && again.columns == r.columns);
    FUZZ_CHECK(std::memcmp(again.image, r.image, total) == 0);
    free(again.image);
    free(r.image);
    return 0;
}

// The byte-image reader and writer as descreen uses them: a raw size
// chosen by the fuzzer, any input form, the run-ending failures, the
// pixels delivered, and a write-read round trip of a raw or P5 picture.
// readByteImage and writeByteImage return a failure's status and message
// instead of ending the process.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "image_input.h"
#include "image_io.h"
#include "readWritePPM.h"

namespace {

// Keeps every buffer small: a header may declare any size.
constexpr long long maxImageBytes = 1 << 16;

struct ReadResult {
    bool failed;
    int status;  // the failure's exit status
    int type;
    unsigned char *image;  // owned; null when none was made
    int rows, columns;
};

ReadResult readImage(const MemoryFile &file, int rows, int columns)
{
    ReadResult r{false, 0, -1, nullptr, rows, columns};
    ImageFailure failure;
    r.type = readByteImage(file.path.c_str(), &r.image, &r.rows, &r.columns, &failure);
    r.failed = failure.status != 0;
    r.status = failure.status;
    FUZZ_CHECK(r.failed == (r.type == IMAGE_REFUSED));
    return r;
}

// What the input layer's probe says of the file: the form and the size
// the reader will use (for a raw file, the numbers a partial header left).
struct Expected {
    int form;
    int rows, columns;
    int maxval;
    std::size_t pixelsAt;  // codec forms: where the pixel bytes start
};

Expected probe(const MemoryFile &file, int rows, int columns)
{
    Expected e{IMAGE_REFUSED, rows, columns, 0, 0};
    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    e.form = probeImageInput(in, &e.columns, &e.rows);
    e.maxval = imageInputMaxval(in);
    if (e.form != FORM_RAW && e.form != FORM_PGM && e.form != IMAGE_REFUSED) {
        e.rows = imageInputHeight(in);
        e.columns = imageInputWidth(in);
    }
    closeImageInput(in);
    if (e.form == FORM_PGM) {
        FILE *chan = fopen(file.path.c_str(), "rb");
        int ignored = 0;
        ReadPPMFileHeader(chan, &ignored, &ignored, &ignored);
        e.pixelsAt = static_cast<std::size_t>(ftell(chan));
        fclose(chan);
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("image-in");
    static MemoryFile out("image-out");
    FuzzReader fuzz{data, size};
    // The size a raw file is read at: 1 to 64 each way, now and then 0 or
    // negative, which must be refused.
    const int rows = static_cast<int>(fuzz.below(68)) - 3;
    const int columns = static_cast<int>(fuzz.below(68)) - 3;
    const std::string bytes = fuzz.rest();
    in.set(bytes);

    const Expected e = probe(in, rows, columns);
    if (e.form != IMAGE_REFUSED && e.form != FORM_PPM &&
        static_cast<long long>(e.rows) * e.columns > maxImageBytes)
        return 0;

    ReadResult r = readImage(in, rows, columns);
    if (e.form == IMAGE_REFUSED) {
        FUZZ_CHECK(r.failed && r.status == 1);
        return 0;
    }
    if (r.failed) {
        // What a read fails for, it has released before returning: the
        // caller is handed a buffer only after a whole read.
        FUZZ_CHECK(r.status == 1);
        FUZZ_CHECK(r.image == nullptr);
        const bool codecForm = e.form == FORM_RAW || e.form == FORM_PGM;
        const bool sized = e.rows > 0 && e.columns > 0;
        if (codecForm && sized && (e.form == FORM_RAW || (e.maxval >= 1 && e.maxval <= 255))) {
            // Then only a file holding less than a byte a row is refused.
            const std::size_t available = bytes.size() - e.pixelsAt;
            FUZZ_CHECK(available < static_cast<std::size_t>(e.rows));
        }
        return 0;
    }
    FUZZ_CHECK(r.type == e.form);
    if (r.type == FORM_PPM) {
        FUZZ_CHECK(r.image == nullptr);
        return 0;
    }
    FUZZ_CHECK(r.image != nullptr && r.rows == e.rows && r.columns == e.columns);
    FUZZ_CHECK(r.rows > 0 && r.columns > 0);
    const std::size_t total = static_cast<std::size_t>(r.rows) * r.columns;
    if (r.type != FORM_RAW && r.type != FORM_PGM) {
        // A decoded form gives 0 where the picture is black, 255 elsewhere.
        for (std::size_t k = 0; k < total; k++)
            FUZZ_CHECK(r.image[k] == 0 || r.image[k] == 255);
        free(r.image);
        return 0;
    }
    // The codec forms: the stored bytes in order, at least one a row; what
    // the file does not reach is 0.
    FUZZ_CHECK(r.type == FORM_RAW || (e.maxval >= 1 && e.maxval <= 255));
    const std::size_t available = bytes.size() - e.pixelsAt;
    FUZZ_CHECK(available >= static_cast<std::size_t>(r.rows));
    const std::size_t delivered = std::min(total, available);
    FUZZ_CHECK(std::memcmp(r.image, bytes.data() + e.pixelsAt, delivered) == 0);
    for (std::size_t k = delivered; k < total; k++)
        FUZZ_CHECK(r.image[k] == 0);

    // Written in the form it was read in and read back: the same picture.
    ImageFailure failure;
    FUZZ_CHECK(writeByteImage(out.path.c_str(), r.image, &r.rows, &r.columns, r.type, &failure) == 0);
    // A raw picture whose first bytes happen to start a header (of any
    // form) is read back as that header says: the raw form cannot tell them
    // apart.
    const Expected back = probe(out, r.rows, r.columns);
    if (r.type == FORM_RAW && (back.form != FORM_RAW || back.rows != r.rows || back.columns != r.columns)) {
        free(r.image);
        return 0;
    }
    ReadResult again = readImage(out, r.rows, r.columns);
    FUZZ_CHECK(!again.failed);
    FUZZ_CHECK(again.type == r.type && again.rows == r.rows && again.columns == r.columns);
    FUZZ_CHECK(std::memcmp(again.image, r.image, total) == 0);
    free(again.image);
    free(r.image);
    return 0;
}

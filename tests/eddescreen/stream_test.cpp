// The row window and the streaming loop, checked against filtering each
// pixel's 7x7 neighbourhood taken straight from the mirrored image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"
#include "stream_helpers.h"

namespace {

struct Image {
    int xsize;
    int ysize;
    std::vector<pixel> px;
    pixel at(int r, int c) const { return px[static_cast<size_t>(r) * xsize + c]; }
    std::string bytes() const { return std::string(px.begin(), px.end()); }
};

// Reflection about the edge sample without repeating it.
int reflect(int q, int n)
{
    if (q < 0)
        return -q;
    if (q > n - 1)
        return 2 * n - 2 - q;
    return q;
}

std::string referenceOutput(const Image &im)
{
    std::string out;
    for (int r = 0; r < im.ysize; r++)
        for (int c = 0; c < im.xsize; c++) {
            pixel block[49];
            for (int i = 0; i < 7; i++)
                for (int j = 0; j < 7; j++)
                    block[i * 7 + j] = im.at(reflect(r - 3 + i, im.ysize), reflect(c - 3 + j, im.xsize));
            out += static_cast<char>(filter_pixel_plain(block, 7, 0));
        }
    return out;
}

Image randomImage(int xsize, int ysize, double density, unsigned seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Image im{xsize, ysize, std::vector<pixel>(static_cast<size_t>(xsize) * ysize)};
    for (pixel &p : im.px)
        p = on(rng) ? 255 : 0;
    return im;
}

TEST(WindowRow, MirrorsThreeColumnsOnEachSide)
{
    MemFile in("\1\2\3\4\5");  // a, b, c, d, e
    std::vector<pixel> window = clearedWindow(5);
    read_window_row(file_row_source(in.f), window.data(), 5, 2);
    std::vector<pixel> row(window.begin() + 2 * 11, window.begin() + 3 * 11);
    EXPECT_EQ(row, (std::vector<pixel>{4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2}));  // d c b a b c d e d c b
}

// Window row k holds image row k - 3, reflected, with reflected columns,
// once the first seven rows are filled and each later row brought in; the
// input is read only as far as the last image row brought in.
TEST(Window, HoldsTheMirroredImageRowByRow)
{
    for (int ysize : {4, 5, 6, 9}) {
        for (int xsize : {4, 5, 8}) {
            SCOPED_TRACE("xsize " + std::to_string(xsize) + " ysize " + std::to_string(ysize));
            Image im{xsize, ysize, {}};
            for (int r = 0; r < ysize; r++)
                for (int c = 0; c < xsize; c++)
                    im.px.push_back(static_cast<pixel>(1 + r * 16 + c));
            MemFile in(im.bytes() + "trailing bytes");
            // Room for every row down to ysize + 2, the last one the
            // bottom row's neighbourhood needs.
            std::vector<pixel> window = clearedWindow(xsize, ysize);
            int xpadsize = xsize + 6;
            auto holds = [&](int k) {
                for (int p = 0; p < xpadsize; p++)
                    ASSERT_EQ(window[k * xpadsize + p],
                              im.at(reflect(k - 3, ysize), reflect(p - 3, xsize)))
                        << "window row " << k << " position " << p;
            };

            start_window(file_row_source(in.f), window.data(), static_cast<int16_t>(xsize));
            EXPECT_EQ(ftell(in.f), 4 * xsize);
            for (int k = 0; k < 7; k++)
                holds(k);
            for (int q = 4; q < ysize + 3; q++) {
                bring_in_row(file_row_source(in.f), window.data(), static_cast<int16_t>(xsize),
                             static_cast<int16_t>(ysize), q, q + 3);
                EXPECT_EQ(ftell(in.f), std::min(q + 1, ysize) * xsize) << "row " << q;
                holds(q + 3);
            }
        }
    }
}

// The whole loop on random images, on every instruction set the fast
// filter has for this CPU.
class StreamOnEveryTarget : public testing::TestWithParam<int64_t> {
protected:
    void SetUp() override
    {
        use_filter_target(GetParam());
        ASSERT_EQ(filter_target_in_use(), GetParam());
    }
    void TearDown() override { use_filter_target(0); }
};

TEST_P(StreamOnEveryTarget, EqualsFilteringTheMirroredImage)
{
    struct Size {
        int xsize, ysize;
    };
    unsigned seed = 1;
    for (Size s : {Size{4, 4}, Size{5, 5}, Size{4, 9}, Size{9, 4}, Size{17, 13}, Size{64, 40},
                   Size{300, 9}, Size{531, 6}}) {
        for (double density : {0.1, 0.5, 0.8}) {
            SCOPED_TRACE(std::to_string(s.xsize) + "x" + std::to_string(s.ysize) + " density " +
                         std::to_string(density));
            Image im = randomImage(s.xsize, s.ysize, density, seed++);
            // Bytes after the image are neither read nor reflected in the output.
            StreamRun run = streamBytes(im.bytes() + "XYZ", s.xsize, s.ysize);
            EXPECT_EQ(run.output, referenceOutput(im));
            EXPECT_EQ(run.inputPosition, s.xsize * s.ysize);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, StreamOnEveryTarget, testing::ValuesIn(filter_row_targets()),
                         [](const testing::TestParamInfo<int64_t> &tpi) {
                             return std::string(filter_target_name(tpi.param));
                         });

// Blocks of rows filtered over threads: the same bytes for every block size
// and thread count, on sizes that neither divides.
TEST(Stream, SameBytesForEveryBlockSizeAndThreadCount)
{
    struct Size {
        int xsize, ysize;
    };
    unsigned seed = 50;
    for (Size s : {Size{37, 23}, Size{101, 67}, Size{263, 31}}) {
        Image im = randomImage(s.xsize, s.ysize, 0.4, seed++);
        std::string expected = referenceOutput(im);
        for (int blockRows : {1, 2, 3, 7, 64}) {
            for (int threads : {1, 2, 3, 7}) {
                SCOPED_TRACE(std::to_string(s.xsize) + "x" + std::to_string(s.ysize) + " block " +
                             std::to_string(blockRows) + " threads " + std::to_string(threads));
                StreamRun run = streamBytes(im.bytes() + "XYZ", s.xsize, s.ysize, blockRows, threads);
                EXPECT_EQ(run.output, expected);
                EXPECT_EQ(run.inputPosition, s.xsize * s.ysize);
            }
        }
    }
}

// Every height from the smallest to past three blocks, so that the last
// block holds every number of rows up to a whole one and the rows mirrored
// below the picture come from it and from the block before: blocks of
// several sizes on one thread and on three.
TEST(Stream, EveryHeightAroundTheBlockEdgesEqualsFilteringTheMirroredImage)
{
    const int xsize = 29;
    for (int ysize = MIN_SIZE; ysize <= 3 * 5 + 2; ysize++) {
        Image im = randomImage(xsize, ysize, 0.45, static_cast<unsigned>(ysize));
        std::string expected = referenceOutput(im);
        for (int blockRows : {1, 2, 4, 5})
            for (int threads : {1, 3}) {
                SCOPED_TRACE("height " + std::to_string(ysize) + " block " + std::to_string(blockRows) +
                             " threads " + std::to_string(threads));
                EXPECT_EQ(streamBytes(im.bytes(), xsize, ysize, blockRows, threads).output, expected);
            }
    }
}

// A short input: the missing bytes of one of the first four rows stay as
// the cleared window had them (0); later the missing part of a row repeats
// the row before it.
Image withMissingBytesFilled(const Image &full, size_t delivered)
{
    Image im = full;
    for (size_t n = delivered; n < im.px.size(); n++) {
        size_t r = n / im.xsize;
        im.px[n] = r < 4 ? 0 : im.px[n - im.xsize];
    }
    return im;
}

TEST(Stream, ShortInputRepeatsTheRowBefore)
{
    const int xsize = 10;
    const int ysize = 12;
    Image full = randomImage(xsize, ysize, 0.5, 99);
    for (size_t delivered : {size_t(0), size_t(7), size_t(3 * xsize + 4), size_t(4 * xsize),
                             size_t(5 * xsize + 3), size_t(9 * xsize), size_t(ysize * xsize - 1)}) {
        std::string expected = referenceOutput(withMissingBytesFilled(full, delivered));
        // Blocks of one row, of a few rows, and the whole image.
        for (int blockRows : {1, 5, 0}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + " block " +
                         std::to_string(blockRows));
            StreamRun run = streamBytes(full.bytes().substr(0, delivered), xsize, ysize, blockRows, 3);
            ASSERT_EQ(run.output.size(), static_cast<size_t>(xsize * ysize));
            EXPECT_EQ(run.output, expected);
        }
    }
}

// The loop as it was before blocks: a window moved one row at a time by
// start_window and bring_in_row, every row filtered with the plain row
// filter. What a short or failing input leaves in the window is its
// business; the streaming loop must match it byte for byte.
std::string rowByRowOutput(FILE *in, int xsize, int ysize)
{
    int16_t xs = static_cast<int16_t>(xsize);
    int16_t ys = static_cast<int16_t>(ysize);
    int xpadsize = xsize + 6;
    std::vector<pixel> window = clearedWindow(xsize, ysize);  // room for ysize + 6 rows
    start_window(file_row_source(in), window.data(), xs);
    for (int q = 4; q < ysize + 3; q++)
        bring_in_row(file_row_source(in), window.data(), xs, ys, q, q + 3);
    std::string out(static_cast<size_t>(xsize) * ysize, '\0');
    for (int r = 0; r < ysize; r++)
        filter_row_plain(window.data() + r * xpadsize, xpadsize, xsize,
                         reinterpret_cast<pixel *>(out.data()) + static_cast<size_t>(r) * xsize);
    return out;
}

// Where the streaming loop's input comes from: a file, a pipe that
// delivers its bytes in uneven pieces, or a stream whose reads fail from
// a given byte on (as the input layer's row stream does after a damaged
// row).
enum class Source { file, pipe, failing };

struct FailingStream {
    std::string bytes;
    size_t position = 0;
    size_t failAt;
};

ssize_t readFailing(void *cookie, char *buffer, size_t size)
{
    FailingStream *s = static_cast<FailingStream *>(cookie);
    if (s->position >= s->failAt)
        return -1;
    size_t n = std::min(size, s->failAt - s->position);
    memcpy(buffer, s->bytes.data() + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
}

int closeFailing(void *cookie)
{
    delete static_cast<FailingStream *>(cookie);
    return 0;
}

// An open stream of the given bytes, and whatever must outlive it.
struct OpenSource {
    FILE *f = nullptr;
    std::thread feeder;
    ~OpenSource()
    {
        if (f != nullptr)
            fclose(f);  // a pipe's feeder may be blocked until the read end closes
        if (feeder.joinable())
            feeder.join();
    }
};

void open(OpenSource &src, Source kind, const std::string &bytes, size_t failAt)
{
    if (kind == Source::file) {
        src.f = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), src.f);
        rewind(src.f);
    } else if (kind == Source::pipe) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        src.f = fdopen(ends[0], "rb");
        src.feeder = std::thread([bytes, fd = ends[1]] {
            size_t sent = 0;
            for (size_t piece = 1; sent < bytes.size(); piece = piece * 3 % 1009 + 1) {
                ssize_t n = write(fd, bytes.data() + sent, std::min(piece, bytes.size() - sent));
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(fd);
        });
    } else {
        cookie_io_functions_t functions{readFailing, nullptr, nullptr, closeFailing};
        src.f = fopencookie(new FailingStream{bytes, 0, failAt}, "rb", functions);
    }
}

// Every block size and thread count on every kind of input, full, short
// and failing at several places (within the first four rows, on a row's
// edge, in a later block, at the last byte): the same bytes as the
// row-by-row loop on the same input, and the same error state.
TEST(Stream, SameBytesAsTheRowByRowLoopFromEveryKindOfInput)
{
    const int xsize = 23;
    const int ysize = 41;
    std::string bytes = randomImage(xsize, ysize, 0.45, 77).bytes();
    const size_t all = bytes.size();
    struct Case {
        Source kind;
        size_t length;  // bytes the input holds (file, pipe) or delivers before failing
    };
    std::vector<Case> cases;
    for (size_t length : {all, size_t(0), size_t(2 * xsize + 5), size_t(4 * xsize), size_t(13 * xsize + 1),
                          size_t(30 * xsize), all - 1}) {
        cases.push_back({Source::file, length});
        cases.push_back({Source::pipe, length});
        cases.push_back({Source::failing, length});
    }
    for (const Case &c : cases) {
        std::string input = c.kind == Source::failing ? bytes : bytes.substr(0, c.length);
        OpenSource model;
        open(model, c.kind, input, c.length);
        std::string expected = rowByRowOutput(model.f, xsize, ysize);
        bool expectedError = ferror(model.f) != 0;
        for (int blockRows : {1, 2, 3, 7, 64}) {
            for (int threads : {1, 2, 3, 7}) {
                SCOPED_TRACE("source " + std::to_string(static_cast<int>(c.kind)) + " length " +
                             std::to_string(c.length) + " block " + std::to_string(blockRows) +
                             " threads " + std::to_string(threads));
                OpenSource src;
                open(src, c.kind, input, c.length);
                MemFile out;
                std::vector<pixel> window = clearedWindow(xsize, blockRows);
                stream_blocks(file_row_source(src.f), file_row_sink(out.f), xsize, ysize, window.data(), blockRows, threads);
                EXPECT_EQ(out.all(), expected);
                EXPECT_EQ(ferror(src.f) != 0, expectedError);
            }
        }
    }
}

// Rows wide enough that a block is filtered in several pieces, taken by
// several threads, with pieces of the next block finishing before the
// last of this one.
TEST(Stream, BlocksOfSeveralPiecesOnManyThreads)
{
    const int xsize = 9000;  // a few rows a piece
    const int ysize = 29;
    Image im = randomImage(xsize, ysize, 0.5, 123);
    std::string expected = referenceOutput(im);
    for (int blockRows : {2, 7, 64}) {
        for (int threads : {1, 3, 7}) {
            SCOPED_TRACE("block " + std::to_string(blockRows) + " threads " + std::to_string(threads));
            StreamRun run = streamBytes(im.bytes(), xsize, ysize, blockRows, threads);
            EXPECT_EQ(run.output, expected);
            EXPECT_EQ(run.inputPosition, static_cast<long>(xsize) * ysize);
        }
    }
}

// On one thread the input is read and the output written in the order
// the loop has always had: blocks 0 and 1 are read before block 0 is
// written, and block n + 1 (with the three rows below it) before block n
// is written, so that a pipe on either side sees the same turns.
struct WriteLog {
    FILE *input;
    std::vector<long> inputAtWrite;  // where the input stood at each write
};

ssize_t logWrite(void *cookie, const char *, size_t size)
{
    WriteLog *log = static_cast<WriteLog *>(cookie);
    log->inputAtWrite.push_back(ftell(log->input));
    return static_cast<ssize_t>(size);
}

TEST(Stream, OneThreadReadsABlockAheadOfTheOneItWrites)
{
    const int xsize = 10;
    const int ysize = 40;
    std::string bytes = randomImage(xsize, ysize, 0.5, 31).bytes();
    for (int blockRows : {1, 3, 7, 64}) {
        SCOPED_TRACE("block " + std::to_string(blockRows));
        MemFile in(bytes);
        WriteLog log{in.f, {}};
        cookie_io_functions_t functions{nullptr, logWrite, nullptr, nullptr};
        FILE *out = fopencookie(&log, "wb", functions);
        setvbuf(out, nullptr, _IONBF, 0);  // every block reaches the log as it is written
        std::vector<pixel> window = clearedWindow(xsize, blockRows);
        stream_blocks(file_row_source(in.f), file_row_sink(out), xsize, ysize, window.data(), blockRows, 1);
        fclose(out);
        std::vector<long> expected;
        for (int r0 = 0; r0 < ysize; r0 += blockRows)
            expected.push_back(std::min(r0 + 2 * blockRows + 3, ysize) * static_cast<long>(xsize));
        EXPECT_EQ(log.inputAtWrite, expected);
    }
}

// The helper threads are shared by the whole process: pages streamed by
// several callers at once take turns with them, and each gets its own
// bytes.
TEST(Stream, CallersAtOnceShareTheHelperThreads)
{
    const int xsize = 3000;
    const int ysize = 40;
    std::vector<Image> images;
    std::vector<std::string> expected;
    for (unsigned seed = 0; seed < 4; seed++) {
        images.push_back(randomImage(xsize, ysize, 0.4, seed));
        expected.push_back(referenceOutput(images.back()));
    }
    std::vector<std::string> got(images.size());
    std::vector<std::thread> callers;
    for (size_t k = 0; k < images.size(); k++)
        callers.emplace_back([&, k] {
            for (int round = 0; round < 5; round++)
                got[k] = streamBytes(images[k].bytes(), xsize, ysize, 3, 4).output;
        });
    for (std::thread &t : callers)
        t.join();
    for (size_t k = 0; k < images.size(); k++)
        EXPECT_TRUE(got[k] == expected[k]) << "caller " << k;
}

}  // namespace

// The PGM/PPM header codec against a reference written from the grammar
// alone (tokens joined in a 998-character buffer, three "%d" conversions,
// one whitespace byte after the maximum), a write-read round trip of every
// header it accepts, and the decimal scanner against strtoll.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "readWritePPM.h"
#include "scan_decimal.h"

namespace {

bool isSpace(int c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// A decimal number in the manner of "%d", saturated at the ends of int.
// Returns the length consumed, or 0 when there is no digit.
std::size_t referenceDecimal(const std::string &s, std::size_t from, int *value)
{
    std::size_t p = from;
    while (p < s.size() && isSpace(static_cast<unsigned char>(s[p])))
        p++;
    std::size_t signAt = p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-'))
        p++;
    std::size_t digitsAt = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9')
        p++;
    if (p == digitsAt)
        return 0;
    errno = 0;
    long long v = strtoll(s.substr(signAt, p - signAt).c_str(), nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = static_cast<int>(v);
    return p - from;
}

struct HeaderResult {
    int type;
    int width, height, maximum;  // as stored through the pointers
    std::size_t end;             // bytes consumed
};

constexpr int untouched = -77;

HeaderResult referenceHeader(const std::string &in)
{
    HeaderResult r{RAW_IMAGE, untouched, untouched, untouched, 0};
    std::size_t pos = 0;
    auto next = [&](int *c) {
        if (pos >= in.size())
            return false;
        *c = static_cast<unsigned char>(in[pos++]);
        return true;
    };
    std::string buffer;
    int fields = 0;
    int c = 0;
    if (!next(&c)) {
        r.end = pos;
        return r;
    }
    bool ended = false;
    while (!ended) {
        bool more = true;
        while (isSpace(c) && (more = next(&c))) {
        }
        if (!more) {
            r.end = pos;
            return r;
        }
        if (c == '#') {
            while ((more = next(&c)) && c != '\n') {
            }
            if (!more) {
                r.end = pos;
                return r;
            }
            continue;
        }
        while (!isSpace(c)) {
            if (buffer.size() < 998)
                buffer += static_cast<char>(c);
            else if (fields == 0) {
                r.end = pos;  // a first token past the buffer is no magic
                return r;
            }
            if (!next(&c)) {
                ended = true;
                break;
            }
        }
        if (ended)
            break;
        fields++;
        if (buffer.size() < 999)
            buffer += ' ';
        if (fields > 3)
            break;
    }
    r.end = pos;
    int type;
    if (buffer.compare(0, 3, "P6 ") == 0)
        type = COLOUR_IMAGE;
    else if (buffer.compare(0, 3, "P5 ") == 0)
        type = GREY_IMAGE;
    else
        return r;
    int *targets[3] = {&r.width, &r.height, &r.maximum};
    std::size_t p = 3;
    for (int *t : targets) {
        std::size_t used = referenceDecimal(buffer, p, t);
        if (used == 0)
            return r;
        p += used;
    }
    r.type = type;
    return r;
}

HeaderResult readHeader(MemoryFile &file, const std::string &bytes)
{
    file.set(bytes);
    FILE *chan = fopen(file.path.c_str(), "rb");
    FUZZ_CHECK(chan != nullptr);
    HeaderResult r{RAW_IMAGE, untouched, untouched, untouched, 0};
    r.type = ReadPPMFileHeader(chan, &r.width, &r.height, &r.maximum);
    r.end = static_cast<std::size_t>(ftell(chan));
    fclose(chan);
    return r;
}

void checkDecimal(const std::string &bytes)
{
    std::string text = bytes.substr(0, 40);
    text = text.substr(0, strlen(text.c_str()));
    int value = untouched;
    const char *end = ScanDecimal(text.c_str(), &value);
    int expected = untouched;
    std::size_t used = referenceDecimal(text, 0, &expected);
    if (used == 0) {
        FUZZ_CHECK(end == nullptr);
        FUZZ_CHECK(value == untouched);
    } else {
        FUZZ_CHECK(end == text.c_str() + used);
        FUZZ_CHECK(value == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile file("header");
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    checkDecimal(bytes);

    HeaderResult got = readHeader(file, bytes);
    HeaderResult want = referenceHeader(bytes);
    FUZZ_CHECK(got.type == want.type);
    FUZZ_CHECK(got.width == want.width);
    FUZZ_CHECK(got.height == want.height);
    FUZZ_CHECK(got.maximum == want.maximum);
    FUZZ_CHECK(got.end == want.end);

    // The probe by name reports the same.
    int width = untouched, height = untouched;
    FUZZ_CHECK(FileMatchPPM(file.path.c_str(), &width, &height) == got.type);
    FUZZ_CHECK(width == got.width && height == got.height);

    if (got.type == RAW_IMAGE)
        return 0;
    // What is accepted is written back as a header that reads the same,
    // with 255 as the maximum and nothing left over.
    Tk_PhotoImageBlock block;
    if (InitImageInfo(&block, nullptr, got.type, got.width, got.height) != 0) {
        FUZZ_CHECK(got.type == COLOUR_IMAGE);
        FUZZ_CHECK(got.width > INT_MAX / 3 || got.width < INT_MIN / 3);
        return 0;
    }
    char text[64] = {0};
    FILE *out = fmemopen(text, sizeof text - 1, "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(FileWritePPMHeader(out, &block) == 0);
    fclose(out);
    const std::string written(text);
    HeaderResult again = readHeader(file, written);
    FUZZ_CHECK(again.type == got.type);
    FUZZ_CHECK(again.width == got.width && again.height == got.height);
    FUZZ_CHECK(again.maximum == 255);
    FUZZ_CHECK(again.end == written.size());
    return 0;
}

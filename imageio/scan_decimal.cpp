#include "scan_decimal.h"

#include <climits>

const char *ScanDecimal(const char *text, int *valuePtr)
{
    const char *p = text;
    // Fixed here rather than taken from the locale, so that every machine
    // reads a number alike.
    while ((*p >= 0x09 && *p <= 0x0D) || *p == 0x20)
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        p++;
    }
    if (*p < '0' || *p > '9')
        return nullptr;
    long long value = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    *valuePtr = static_cast<int>(negative ? -value : value);
    return p;
}

// The decimal scan shared by the header codec and descreen's arguments.
#pragma once

// One decimal integer as "%d" scans it: leading whitespace (HT, LF, VT, FF,
// CR, blank), an optional sign, digits; it stops at the first other
// character. Returns the position after the number, or null when there is
// no digit (*valuePtr is then untouched). A number beyond int saturates to
// INT_MAX or INT_MIN instead of wrapping, so that a huge size can never
// come out small. Allocates nothing.
const char *ScanDecimal(const char *text, int *valuePtr);

#pragma once
// Loops the display runs over every element under a view, many times a
// second.  The test build counts the coverage of every branch for the
// fuzz harnesses, none of which reaches these loops; the counts made a
// redraw of a large view several times slower, and with it how soon a
// change shows.  KO_NO_COVERAGE leaves them out of one function (its
// address checks stay); KO_SHARED_MEMORY_SCAN also leaves out the address
// checks, for a loop that only reads a module's shared memory, where they
// find nothing to check.

#if defined(__clang__)
#define KO_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#define KO_SHARED_MEMORY_SCAN __attribute__((no_sanitize("address", "coverage")))
#else
#define KO_NO_COVERAGE
#define KO_SHARED_MEMORY_SCAN
#endif

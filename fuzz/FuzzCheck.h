// The fuzz targets' assertion: a property that does not hold is a finding, reported with its
// place and ended by abort(), which libFuzzer takes as a crash and keeps the input of.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "property failed: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

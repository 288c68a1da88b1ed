#pragma once
// The property check of the fuzz targets: a broken property aborts with its text, so libFuzzer keeps the
// input as a crash. Unlike assert it stays on in optimised builds.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                        \
  do {                                                                                               \
    if (!(condition)) {                                                                              \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);        \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (0)

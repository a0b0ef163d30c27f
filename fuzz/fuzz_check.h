// What the fuzz targets share: a rule that must hold for every input.
#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the run naming the broken rule; libFuzzer keeps the input that broke it.
inline void require(bool holds, const char* rule) {
  if (holds)
    return;
  std::fprintf(stderr, "broken: %s\n", rule);
  std::abort();
}

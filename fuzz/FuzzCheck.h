// A property that a fuzz target checks: on failure, print it and abort so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QB_FUZZ_CHECK(cond)                                                   \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

#include <cstddef>
#include <cstdint>

// Every target defines this; declaring it here keeps -Wmissing-declarations quiet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

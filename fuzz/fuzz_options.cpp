// fuzz_options: parseCommandLine over the bytes split at NUL into an
// argument vector, and the quoting of its error messages over each argument.

#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong = fuzzchecks::checkCommandLine({data, size});
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_options: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}

// fuzz_paths: cleanPath, baseName, lowerExtension and isImageFile over the
// bytes and over their pieces between NULs, and joinPath of the pieces.

#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong = fuzzchecks::checkPaths({data, size});
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_paths: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}

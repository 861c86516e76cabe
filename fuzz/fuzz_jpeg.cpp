// fuzz_jpeg: readJpegExif over the bytes as a file, read from
// memory and through a socket that returns them in uneven chunks.

#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong = fuzzchecks::checkJpegReading({data, size});
  if (!wrong.empty()) {
    std::fprintf(stderr, "fuzz_jpeg: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}

// Replays the fuzz targets' seed corpus and every saved finding (none so
// far) through the same checks the fuzz targets run, with the normal build:
// each input must give a clean failure or a sound record, read alike from
// memory and in uneven chunks from a socket, and leave every property of the
// parser and the path helpers intact.
//
// Every input, and every cut of one, is handed over in a buffer of exactly its
// size, so that AddressSanitizer sees a read one byte past its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "../fuzz/fuzz_checks.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(MONDRA_FIXTURES_DIR) / ".." / ".." / "fuzz";

// A heap block of exactly the bytes' size (none for no bytes), unlike a
// vector grown while reading, whose capacity may run past its end.
std::vector<uint8_t> exactCopy(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return exactCopy(read);
}

// The inputs of one target, in name order: its corpus, then its regressions
// (a target may have none yet).
std::vector<fs::path> inputsOf(const std::string& target, const std::string& kind) {
  std::vector<fs::path> inputs;
  const fs::path dir = kFuzzDir / kind / target;
  if (!fs::is_directory(dir)) return inputs;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

struct Target {
  const char* name;
  std::string (*check)(fuzzchecks::Bytes);
  bool readsFiles = true;
};

const Target kTargets[] = {
    {"fuzz_jpeg", fuzzchecks::checkJpegReading},
    {"fuzz_png", fuzzchecks::checkPngReading},
    {"fuzz_tiff_scan", fuzzchecks::checkTiffScanReading},
    {"fuzz_options", fuzzchecks::checkCommandLine, false},
    {"fuzz_paths", fuzzchecks::checkPaths, false},
};

TEST(FuzzCorpusTest, EveryCorpusAndRegressionInputPassesItsTargetsChecks) {
  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.name);
    const std::vector<fs::path> corpus = inputsOf(target.name, "corpus");
    EXPECT_FALSE(corpus.empty()) << "no seeds under " << (kFuzzDir / "corpus" / target.name);
    std::vector<fs::path> inputs = corpus;
    for (const fs::path& found : inputsOf(target.name, "regressions")) inputs.push_back(found);
    for (const fs::path& input : inputs) {
      SCOPED_TRACE(input.string());
      const std::vector<uint8_t> bytes = readWhole(input);
      EXPECT_EQ(target.check(bytes), "");
    }
  }
}

// An input saved under a misspelt target's name would never be replayed.
TEST(FuzzCorpusTest, EveryInputDirectoryNamesATarget) {
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = kFuzzDir / kind;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (!entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(std::any_of(std::begin(kTargets), std::end(kTargets),
                              [&](const Target& target) { return name == target.name; }))
          << entry.path();
    }
  }
}

// Every cut of every reading seed: the shorter files end in the middle of a
// segment, a chunk, a directory or a value.
TEST(FuzzCorpusTest, EveryCutOfTheReadingSeedsPassesItsTargetsChecks) {
  for (const Target& target : kTargets) {
    if (!target.readsFiles) continue;
    SCOPED_TRACE(target.name);
    for (const fs::path& input : inputsOf(target.name, "corpus")) {
      const std::vector<uint8_t> bytes = readWhole(input);
      // Every length up to 600 bytes, then steps that still cross each
      // window boundary.
      for (size_t length = 0; length <= bytes.size(); length += length < 600 ? 1 : 97) {
        const std::vector<uint8_t> cut = exactCopy(std::span(bytes).first(length));
        const std::string wrong = target.check(cut);
        ASSERT_EQ(wrong, "") << input.string() << " cut to " << length << " bytes";
      }
    }
  }
}

}  // namespace

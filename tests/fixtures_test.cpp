// Real files made by exiftool, ImageMagick and heif-enc (see
// tests/fixtures/make-fixtures.sh): each must yield the capture time, or the
// failure, that expected.tsv records from what exiftool reads.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "capture/capture_time.h"
#include "capture/photo_timestamp.h"

namespace {

const std::string kFixturesDir = MONDRA_FIXTURES_DIR;

struct FixtureRow {
  int line = 0;
  std::string file;
  bool succeeds = false;
  // When it succeeds:
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  int32_t offsetSeconds = 0;
  std::string monthFolder;
  // When it fails: the reader's text, after the capture layer's prefix.
  std::string readerFailure;
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// Rows are "file, seconds, nanoseconds, offset seconds, month folder" or
// "file, reader failure text"; "#" starts a comment line.
std::vector<FixtureRow> readExpected() {
  std::vector<FixtureRow> rows;
  std::ifstream in(kFixturesDir + "/expected.tsv");
  std::string line;
  for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = splitTabs(line);
    FixtureRow row;
    row.line = lineNumber;
    row.file = fields.empty() ? std::string() : fields[0];
    if (fields.size() == 5) {
      row.succeeds = true;
      row.seconds = std::stoll(fields[1]);
      row.nanoseconds = static_cast<int32_t>(std::stol(fields[2]));
      row.offsetSeconds = static_cast<int32_t>(std::stol(fields[3]));
      row.monthFolder = fields[4];
    } else if (fields.size() == 2) {
      row.readerFailure = fields[1];
    } else {
      ADD_FAILURE() << "expected.tsv line " << lineNumber << " has "
                    << fields.size() << " fields: " << line;
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

// Image files under dir, as paths relative to the fixtures directory.
void collectImages(const std::string& relativeDir, std::set<std::string>& found) {
  const std::string dirPath =
      relativeDir.empty() ? kFixturesDir : kFixturesDir + "/" + relativeDir;
  DIR* dir = opendir(dirPath.c_str());
  ASSERT_NE(dir, nullptr) << dirPath;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = relativeDir.empty() ? name : relativeDir + "/" + name;
    struct stat status {};
    if (stat((kFixturesDir + "/" + relative).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      collectImages(relative, found);
    } else if (isImageFile(relative)) {
      found.insert(relative);
    }
  }
  closedir(dir);
}

TEST(Fixtures, EveryImageHasAnExpectedRow) {
  std::set<std::string> listed;
  for (const FixtureRow& row : readExpected()) {
    EXPECT_TRUE(listed.insert(row.file).second) << "listed twice: " << row.file;
  }
  std::set<std::string> onDisk;
  collectImages("", onDisk);
  EXPECT_EQ(listed, onDisk);
}

TEST(Fixtures, YieldTheCaptureTimeExiftoolReads) {
  const std::vector<FixtureRow> rows = readExpected();
  // An unreadable table must not pass as an empty one.
  ASSERT_GE(rows.size(), 20u) << kFixturesDir << "/expected.tsv";
  for (const FixtureRow& row : rows) {
    SCOPED_TRACE("expected.tsv line " + std::to_string(row.line) + ": " + row.file);
    const Result<CaptureTime> captureTime =
        getPhotoTimestamp(kFixturesDir + "/" + row.file);
    if (!row.succeeds) {
      ASSERT_FALSE(captureTime.has_value())
          << "got " << captureTime->seconds << " s " << captureTime->nanoseconds << " ns";
      EXPECT_EQ(captureTime.error().text, "无法解析图片元数据: " + row.readerFailure);
      continue;
    }
    ASSERT_TRUE(captureTime.has_value()) << captureTime.error().text;
    EXPECT_EQ(captureTime->seconds, row.seconds);
    EXPECT_EQ(captureTime->nanoseconds, row.nanoseconds);
    EXPECT_EQ(captureTime->offsetSeconds, row.offsetSeconds);
    EXPECT_EQ(yearMonthPath(*captureTime), row.monthFolder);
  }
}

}  // namespace

// What the sorting pass asks of the system for each photo, counted with
// strace: a photo is opened once and its status taken once (by the walk),
// on a first run and on a run over the finished output, a month folder is
// looked up by its path once per run, however many photos go there, and
// dating a photo costs one read of its header, or two where a thumbnail
// lies between the EXIF directories and the image's first table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/exif_builder.h"
#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::TempTree;

// Why the calls cannot be counted here, or empty.
std::string whyStraceUnavailable() {
  const char* runner = std::getenv("MONDRA_RUNNER");
  if (runner != nullptr && *runner != '\0') return "the binary runs under MONDRA_RUNNER";
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
    return "strace is not installed or cannot trace here";
  }
  return {};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// "a/./b/" -> "a/b"; enough for the absolute paths strace prints.
std::string normal(std::string path) {
  for (size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
  if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// One traced call that names a file: by a path (absolute, or relative to a
// directory descriptor) or by a descriptor alone.
struct Call {
  std::string name;
  std::string target;     // the file the call is about
  bool byPath = false;    // named by a path string, not by a descriptor
  std::string dirTarget;  // the directory a relative path was taken in
};

// Reads strace -y output: descriptors are printed as N</path>, the current
// folder as AT_FDCWD</path>. Only the calls of the process's first thread:
// a flush may run on a thread of its own, at any point between them.
std::vector<Call> readTrace(const std::string& logPath, const std::string& cwd) {
  static const std::regex threadOf(R"re(^(\d+) )re");
  static const std::regex atDir(R"re(^(?:\d+ +)?(\w+)\(\d+<([^>]*)>, "((?:[^"\\]|\\.)*)")re");
  static const std::regex atCwd(R"re(^(?:\d+ +)?(\w+)\(AT_FDCWD(?:<[^>]*>)?, "((?:[^"\\]|\\.)*)")re");
  static const std::regex byName(R"re(^(?:\d+ +)?(\w+)\("((?:[^"\\]|\\.)*)")re");
  static const std::regex byFd(R"re(^(?:\d+ +)?(\w+)\(\d+<([^>]*)>[,)])re");
  std::vector<Call> calls;
  std::ifstream in(logPath);
  std::string firstThread;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    const std::string thread = std::regex_search(line, m, threadOf) ? std::string(m[1]) : std::string();
    if (firstThread.empty()) firstThread = thread;
    if (thread != firstThread) continue;
    Call call;
    if (std::regex_search(line, m, atDir)) {
      call.name = m[1];
      call.dirTarget = normal(m[2]);
      const std::string relative = m[3];
      call.byPath = !relative.empty();
      call.target = relative.empty() ? call.dirTarget
                    : relative.starts_with('/') ? normal(relative)
                                                : normal(call.dirTarget + "/" + relative);
    } else if (std::regex_search(line, m, atCwd) || std::regex_search(line, m, byName)) {
      call.name = m[1];
      const std::string path = m[2];
      call.byPath = true;
      call.dirTarget = cwd;
      call.target = path.starts_with('/') ? normal(path) : normal(cwd + "/" + path);
    } else if (std::regex_search(line, m, byFd)) {
      call.name = m[1];
      call.target = normal(m[2]);
    } else {
      continue;
    }
    calls.push_back(call);
  }
  return calls;
}

bool isOpen(const std::string& name) { return name == "open" || name == "openat" || name == "openat2"; }

bool isRead(const std::string& name) {
  return name == "read" || name == "pread64" || name == "readv" || name == "preadv" || name == "preadv2";
}

bool isSeek(const std::string& name) { return name == "lseek" || name == "_llseek"; }

bool isStat(const std::string& name) {
  return name == "stat" || name == "lstat" || name == "fstat" || name == "newfstatat" ||
         name == "fstatat64" || name == "statx";
}

// Runs the binary under strace; its calls on files.
std::vector<Call> traceRun(const TempTree& tree, const std::string& log, const std::string& src,
                           const std::string& out) {
  // LeakSanitizer cannot run under a tracer; a sanitizer build of the
  // binary is traced without it.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o " + quoted(log) + " " + quoted(mondratest::mondraBinary()) +
                              " -src " + quoted(src) + " -out " + quoted(out) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readTrace(log, tree.path());
}

// The path with every link resolved, as the traced calls name it; empty
// when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result = resolved;
  std::free(resolved);
  return result;
}

struct Counts {
  int opens = 0;
  int stats = 0;
};

TEST(SyscallCost, EachPhotoOpenedOnceAndEachMonthFolderLookedUpOnce) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());

  // Six photos in May, two in June, one without EXIF, and a file that is
  // not a photo.
  std::vector<std::string> photos;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "src/DCIM/100CAM/IMG_" + std::to_string(i) + ".jpg";
    tree.write(name, mondratest::jpegPhoto("2023:05:0" + std::to_string(i) + " 12:00:00", "250", "+02:00"));
    photos.push_back(root + "/" + name);
  }
  for (int i = 7; i <= 8; ++i) {
    const std::string name = "src/DCIM/101CAM/IMG_" + std::to_string(i) + ".JPG";
    tree.write(name, mondratest::jpegPhoto("2023:06:1" + std::to_string(i) + " 08:30:00"));
    photos.push_back(root + "/" + name);
  }
  tree.write("src/DCIM/101CAM/plain.jpeg", mondratest::jpegWithoutExif());
  photos.push_back(root + "/src/DCIM/101CAM/plain.jpeg");
  tree.write("src/notes.txt", "not a photo");
  const std::string src = root + "/src";
  const std::string out = root + "/out";
  const std::vector<std::string> months = {out + "/2023/05", out + "/2023/06", out + "/0001/01"};

  for (const char* run : {"first run", "over the finished output"}) {
    SCOPED_TRACE(run);
    const std::vector<Call> calls = traceRun(tree, root + "/trace.log", src, out);
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    std::map<std::string, Counts> perFile;
    std::map<std::string, int> monthLookups;
    const std::set<std::string> monthSet(months.begin(), months.end());
    for (const Call& call : calls) {
      if (isOpen(call.name)) ++perFile[call.target].opens;
      if (isStat(call.name)) ++perFile[call.target].stats;
      // A month folder reached by its path rather than through the
      // descriptor kept for it (calls at "." in it are through that one).
      if (call.byPath && monthSet.contains(call.target) && call.dirTarget != call.target) {
        ++monthLookups[call.target];
      }
    }
    for (const std::string& photo : photos) {
      EXPECT_EQ(perFile[photo].opens, 1) << photo << " opened more than once";
      EXPECT_LE(perFile[photo].stats, 1) << photo << "'s status taken more than once";
    }
    for (const std::string& month : months) {
      // Its status, its making and its opening, for the run.
      EXPECT_LE(monthLookups[month], 3) << month << " looked up by its path per photo";
    }
    // The copies exist, so the test counted a run that did its work.
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(mondratest::exists(out + "/2023/05/IMG_" + std::to_string(i) + ".jpg"));
  }
}

// A camera JPEG whose EXIF block ends with a thumbnail of 9,000 bytes, as
// phones write them: the first table lies two windows in.
std::string jpegWithThumbnail(const std::string& dateTimeOriginal) {
  exiftest::Bytes block = exiftest::cameraExifBlock(ByteOrder::little, {dateTimeOriginal, "120", "+01:00"});
  for (size_t i = 0; i < 9000; ++i) block.push_back(static_cast<uint8_t>(i * 131 % 251));
  exiftest::JpegBuilder jpeg;
  jpeg.soi().app1Exif(block).dqt().imageBody(64 * 1024);
  return std::string(jpeg.bytes().begin(), jpeg.bytes().end());
}

// The reads of each photo made before anything is asked of the output tree
// for it: the dating's. No seek moves a photo's descriptor.
TEST(SyscallCost, DatingAPhotoCostsOneOrTwoHeaderReads) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());

  struct Photo {
    std::string name;
    std::string bytes;
    int headerReads;
  };
  const exiftest::Bytes png = exiftest::pngWithExif(
      exiftest::cameraExifBlock(ByteOrder::big, {"2023:07:01 10:00:00", std::nullopt, std::nullopt}));
  const std::vector<Photo> table = {
      {"small.jpg", mondratest::jpegPhoto("2023:05:01 12:00:00", "250", "+02:00"), 1},
      {"thumbnail.jpg", jpegWithThumbnail("2023:05:02 12:00:00"), 2},
      {"phone.png", std::string(png.begin(), png.end()), 1},
      {"plain.jpeg", mondratest::jpegWithoutExif(), 1},
  };
  for (const Photo& photo : table) tree.write("src/" + photo.name, photo.bytes);
  const std::string src = root + "/src";
  const std::string out = root + "/out";

  for (const char* run : {"first run", "over the finished output"}) {
    SCOPED_TRACE(run);
    const std::vector<Call> calls = traceRun(tree, root + "/trace.log", src, out);
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    std::map<std::string, int> headerReads;
    std::map<std::string, int> seeks;
    std::string dating;  // the photo whose header is being read, if any
    for (const Call& call : calls) {
      if (isRead(call.name) || isSeek(call.name)) {
        // The bytes a read returned may read as a path: the descriptor is
        // what it is about.
        const std::string& file = call.dirTarget.empty() ? call.target : call.dirTarget;
        if (isSeek(call.name)) ++seeks[file];
        if (!dating.empty() && file == dating && isRead(call.name)) ++headerReads[dating];
        continue;
      }
      if (isOpen(call.name) && call.target.starts_with(src + "/")) dating = call.target;
      if (call.target.starts_with(out + "/") || call.target == out) dating.clear();
    }
    for (const Photo& photo : table) {
      const std::string path = src + "/" + photo.name;
      EXPECT_EQ(headerReads[path], photo.headerReads) << photo.name;
      EXPECT_EQ(seeks[path], 0) << photo.name;
    }
    EXPECT_TRUE(mondratest::exists(out + "/2023/05/thumbnail.jpg"));
  }
}

}  // namespace

namespace {

// The order of the calls that make copies durable: no copy takes its name
// before a flush that follows the writing of its bytes, and no line reports
// it before a flush that follows its naming. Under `ulimit -n 108` the run
// holds two copies at a time, so the photos go through several groups.
TEST(SyscallCost, CopiesAreNamedAfterAFlushAndReportedAfterTheNext) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());
  std::vector<std::string> copies;
  for (int i = 1; i <= 7; ++i) {
    const std::string month = i % 3 == 0 ? "06" : "05";
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    tree.write("src/" + name, mondratest::jpegPhoto("2023:" + month + ":0" + std::to_string(i) + " 12:00:00"));
    copies.push_back(root + "/out/2023/" + month + "/" + name);
  }
  const std::string log = root + "/trace.log";
  const std::string command = "ulimit -n 108 && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 65536 "
                              "-e trace=copy_file_range,sendfile,write,linkat,renameat2,renameat,syncfs,fsync,fdatasync "
                              "-o " + quoted(log) + " " + quoted(mondratest::mondraBinary()) + " -src " +
                              quoted(root + "/src") + " -out " + quoted(root + "/out") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  static const std::regex written(R"re(^(?:\d+ +)?(?:copy_file_range|sendfile)\(.*?, \d+<([^>]*)>)re");
  // A flush may run on a thread of its own: strace -f then prints its start
  // and its end on two lines, and it counts from the one to the other.
  static const std::regex flushed(R"re(^(?:\d+ +)?(?:syncfs|fsync|fdatasync)\(.*\) += 0)re");
  static const std::regex flushStarted(R"re(^(\d+) +(?:syncfs|fsync|fdatasync)\(.*<unfinished \.\.\.>)re");
  static const std::regex flushEnded(R"re(^(\d+) +<\.\.\. (?:syncfs|fsync|fdatasync) resumed>.*\) += 0)re");
  static const std::regex linked(R"re(^(?:\d+ +)?linkat\(\d+<([^>]*)>(?:\(deleted\))?, "", \d+<([^>]*)>, "([^"]*)")re");
  static const std::regex printed(R"re(^(?:\d+ +)?write\(1<[^>]*>, "(.*)", \d+\))re");
  std::map<std::string, size_t> lastWrite;  // temporary -> call index
  std::map<std::string, size_t> writeOf, linkOf, lineOf;
  std::vector<std::pair<size_t, size_t>> flushes;  // the lines of its start and its end
  std::map<std::string, size_t> flushStart;         // thread -> line of the flush it runs
  std::ifstream in(log);
  size_t index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    std::smatch m;
    if (std::regex_search(line, m, written)) {
      lastWrite[m[1]] = index;
    } else if (std::regex_search(line, m, flushed)) {
      flushes.emplace_back(index, index);
    } else if (std::regex_search(line, m, flushStarted)) {
      flushStart[m[1]] = index;
    } else if (std::regex_search(line, m, flushEnded)) {
      if (flushStart.contains(m[1])) flushes.emplace_back(flushStart[m[1]], index);
    } else if (std::regex_search(line, m, linked)) {
      const std::string target = normal(std::string(m[2]) + "/" + std::string(m[3]));
      linkOf[target] = index;
      writeOf[target] = lastWrite[m[1]];
    } else if (std::regex_search(line, m, printed)) {
      for (const std::string& copy : copies) {
        if (std::string(m[1]).find(" -> " + copy + "\\n") != std::string::npos) lineOf[copy] = index;
      }
    }
  }
  // A flush that starts after the one call and ends before the other.
  auto flushBetween = [&flushes](size_t after, size_t before) {
    return std::any_of(flushes.begin(), flushes.end(),
                       [&](const auto& flush) { return flush.first > after && flush.second < before; });
  };
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    ASSERT_TRUE(linkOf.contains(copy) && lineOf.contains(copy)) << "not linked, or not reported";
    EXPECT_TRUE(flushBetween(writeOf[copy], linkOf[copy])) << "named before its bytes were flushed";
    EXPECT_TRUE(flushBetween(linkOf[copy], lineOf[copy])) << "reported before its name was flushed";
  }
  // Several groups, not one flush at the end.
  EXPECT_GE(flushes.size(), 4u);
}

}  // namespace

// The main paths of the built binary on whatever file system holds the
// test's temporary folder ($TMPDIR): a sort and its re-run, photos of the
// same name, the output inside the source, a run killed in the middle and
// its re-run, and a full file system (only with MONDRA_TEST_FILL_TMPDIR=1).
// scripts/test-storage.sh runs them with $TMPDIR on btrfs, xfs, exFAT,
// FAT32 and the phone-like tests/phonefs.
//
// The expected lines are those of a Linux disk, told apart only by what the
// storage is known to do: names matched without regard to case (FAT, exFAT,
// phones), file times refused (many phones: a "chtimes" line in place of
// the success line), file times stored more coarsely (FAT: 2 s, exFAT: 1 s;
// the copy must hold what the storage stores for the capture time).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_tools.h"
#include "support/run_binary.h"
#include "sorting/run_limits.h"
#include "support/temp_tree.h"

namespace {

using mondratest::RunResult;
using mondratest::TempTree;
using mondratest::sortIn;

std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }

std::string copyFailed(const std::string& src, const std::string& dst, const std::string& failure) {
  return "复制文件失败: " + src + " -> " + dst + ", 错误: " + failure + "\n";
}

std::string photo(const std::string& date, std::string_view make = "Phone") {
  return mondratest::jpegPhoto(date, {}, {}, make);
}

std::string photoOfSize(const std::string& date, size_t size, std::string_view make) {
  std::string bytes = photo(date, make);
  bytes.resize(size, '\x5A');
  return bytes;
}

// What the storage under a tree does, found out by trying it there.
struct Storage {
  bool caseInsensitive = false;
  bool timesRefused = false;
  // Neither links nor a rename that refuses to replace: copies are named by
  // a plain rename (FAT, exFAT, phones).
  bool plainRenameOnly = false;

  explicit Storage(const TempTree& tree) {
    const std::string probe = tree.at("storage-probe");
    mondratest::writeFile(probe, "x");
    caseInsensitive = mondratest::exists(tree.at("STORAGE-PROBE"));
    const timespec times[2] = {{1, 0}, {1, 0}};
    timesRefused = ::utimensat(AT_FDCWD, probe.c_str(), times, 0) != 0 && errno == EPERM;
    const std::string other = tree.at("storage-probe-2");
    const bool links = ::link(probe.c_str(), other.c_str()) == 0;
    if (links) ::unlink(other.c_str());
    const bool noReplace = !links && ::syscall(SYS_renameat2, AT_FDCWD, probe.c_str(), AT_FDCWD, other.c_str(),
                                               1U /* RENAME_NOREPLACE */) == 0;
    plainRenameOnly = !links && !noReplace;
    ::unlink(noReplace ? other.c_str() : probe.c_str());
  }

  // The line for a photo copied (or found copied) to dst with a capture
  // time: the success line, or where times are refused the chtimes line.
  std::string placed(const std::string& src, const std::string& dst) const {
    return timesRefused ? copyFailed(src, dst, "chtimes " + dst + ": operation not permitted") : done(src, dst);
  }
};

// The time the storage keeps when a file's times are set to t.
timespec storedTime(const TempTree& tree, const timespec& t) {
  const std::string probe = tree.at("time-probe");
  mondratest::writeFile(probe, "x");
  const timespec times[2] = {t, t};
  EXPECT_EQ(::utimensat(AT_FDCWD, probe.c_str(), times, 0), 0) << std::strerror(errno);
  const timespec stored = mondratest::statOf(probe).st_mtim;
  ::unlink(probe.c_str());
  return stored;
}

void expectTimes(const TempTree& tree, const Storage& storage, const std::string& relative, time_t seconds,
                 long nanoseconds = 0) {
  if (storage.timesRefused) return;
  SCOPED_TRACE(relative);
  const timespec want = storedTime(tree, timespec{seconds, nanoseconds});
  const struct stat status = mondratest::statOf(tree.at(relative));
  EXPECT_EQ(status.st_mtim.tv_sec, want.tv_sec);
  EXPECT_EQ(status.st_mtim.tv_nsec, want.tv_nsec);
  EXPECT_EQ(status.st_atim.tv_sec, want.tv_sec);
  EXPECT_EQ(status.st_atim.tv_nsec, want.tv_nsec);
}

// Every image-named file below out holds some photo's bytes, and no hidden
// temporary is left.
void expectNothingPartialOrLeft(const TempTree& tree, const std::string& out = "out", const std::string& src = "src") {
  EXPECT_EQ(mondratest::copiesNotFromSource(tree.at(out), tree.at(src)), std::vector<std::string>{});
  EXPECT_EQ(mondratest::hiddenTemporaries(tree.at(out)), std::vector<std::string>{});
}

// 2023-05-01 23:59:59.123 at +08:00.
const std::string kMayPhoto = mondratest::jpegPhoto("2023:05:01 23:59:59", "123", "+08:00");
constexpr time_t kMaySeconds = 1682956799;
constexpr long kMayNanoseconds = 123000000;

TEST(Storage, SortThenRerunChangesNothing) {
  TempTree tree;
  const Storage storage(tree);
  tree.write("src/DCIM/100CANON/IMG_0001.JPG", kMayPhoto);
  tree.write("src/DCIM/100CANON/IMG_0002.JPG", photo("2023:06:30 08:15:00", "second"));
  tree.write("src/DCIM/100CANON/MVI_0003.MOV", "a video, left alone");
  tree.write("src/DCIM/Camera/PXL_20230501.jpeg", photo("2023:05:01 07:00:01", "pixel"));
  tree.write("src/Pictures/no-exif.jpg", mondratest::jpegWithoutExif());
  const std::string expected = storage.placed("src/DCIM/100CANON/IMG_0001.JPG", "out/2023/05/IMG_0001.JPG") +
                               storage.placed("src/DCIM/100CANON/IMG_0002.JPG", "out/2023/06/IMG_0002.JPG") +
                               storage.placed("src/DCIM/Camera/PXL_20230501.jpeg", "out/2023/05/PXL_20230501.jpeg") +
                               done("src/Pictures/no-exif.jpg", "out/0001/01/no-exif.jpg");
  EXPECT_EQ(sortIn(tree, {"-src", "src", "-out", "out"}).standardOutput, expected);
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"0001/", "0001/01/", "0001/01/no-exif.jpg", "2023/", "2023/05/",
                                      "2023/05/IMG_0001.JPG", "2023/05/PXL_20230501.jpeg", "2023/06/",
                                      "2023/06/IMG_0002.JPG"}));
  EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/05/IMG_0001.JPG"), tree.at("src/DCIM/100CANON/IMG_0001.JPG")));
  EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/06/IMG_0002.JPG"), tree.at("src/DCIM/100CANON/IMG_0002.JPG")));
  EXPECT_TRUE(
      mondratest::sameContent(tree.at("out/2023/05/PXL_20230501.jpeg"), tree.at("src/DCIM/Camera/PXL_20230501.jpeg")));
  expectTimes(tree, storage, "out/2023/05/IMG_0001.JPG", kMaySeconds, kMayNanoseconds);
  expectTimes(tree, storage, "out/2023/06/IMG_0002.JPG", 1688112900);
  expectTimes(tree, storage, "out/2023/05/PXL_20230501.jpeg", 1682924401);
  expectNothingPartialOrLeft(tree);

  const auto afterFirst = mondratest::snapshotTree(tree.path());
  EXPECT_EQ(sortIn(tree, {"-src", "src", "-out", "out"}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
  expectNothingPartialOrLeft(tree);
}

// Same names from two cameras, the same photo twice, and names that differ
// only in case, which share one name where the storage ignores case.
TEST(Storage, SameNamePhotos) {
  TempTree tree;
  const Storage storage(tree);
  tree.write("src/a/IMG_1.JPG", photo("2023:05:02 10:00:00", "first"));
  tree.write("src/b/IMG_1.JPG", photo("2023:05:02 10:00:00", "second"));
  tree.write("src/c/IMG_1.JPG", photo("2023:05:02 10:00:00", "first"));  // a's bytes
  tree.write("src/d/img_1.jpg", photo("2023:05:02 10:00:00", "third"));
  tree.write("src/e/img_1.jpg", photo("2023:05:02 10:00:00", "first"));  // a's bytes, other case
  const std::string month = "out/2023/05/";
  const std::string expected =
      storage.placed("src/a/IMG_1.JPG", month + "IMG_1.JPG") + storage.placed("src/b/IMG_1.JPG", month + "IMG_1-1.JPG") +
      storage.placed("src/c/IMG_1.JPG", month + "IMG_1.JPG") +
      (storage.caseInsensitive
           ? storage.placed("src/d/img_1.jpg", month + "img_1-2.jpg") +
                 storage.placed("src/e/img_1.jpg", month + "img_1.jpg")
           : storage.placed("src/d/img_1.jpg", month + "img_1.jpg") +
                 storage.placed("src/e/img_1.jpg", month + "img_1-1.jpg"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  const std::vector<std::string> names =
      storage.caseInsensitive ? std::vector<std::string>{"IMG_1-1.JPG", "IMG_1.JPG", "img_1-2.jpg"}
                              : std::vector<std::string>{"IMG_1-1.JPG", "IMG_1.JPG", "img_1-1.jpg", "img_1.jpg"};
  EXPECT_EQ(mondratest::listTree(tree.at(month)), names);
  EXPECT_TRUE(mondratest::sameContent(tree.at(month + "IMG_1.JPG"), tree.at("src/a/IMG_1.JPG")));
  EXPECT_TRUE(mondratest::sameContent(tree.at(month + "IMG_1-1.JPG"), tree.at("src/b/IMG_1.JPG")));
  const std::string third = storage.caseInsensitive ? "img_1-2.jpg" : "img_1.jpg";
  EXPECT_TRUE(mondratest::sameContent(tree.at(month + third), tree.at("src/d/img_1.jpg")));
  expectNothingPartialOrLeft(tree);

  const auto afterFirst = mondratest::snapshotTree(tree.path());
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
}

// The defaults: the output folder "out" inside the source ".", met again
// by the walk.
TEST(Storage, OutputInsideTheSource) {
  TempTree tree;
  const Storage storage(tree);
  tree.write("DCIM/IMG_1.JPG", kMayPhoto);
  tree.write("z.jpg", photo("2023:06:01 12:00:00"));
  // The output root is listed before z.jpg is copied; the next run meets that copy too.
  const std::string first = storage.placed("DCIM/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            storage.placed("out/2023/05/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            storage.placed("z.jpg", "out/2023/06/z.jpg");
  const std::string again = storage.placed("DCIM/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            storage.placed("out/2023/05/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            storage.placed("out/2023/06/z.jpg", "out/2023/06/z.jpg") +
                            storage.placed("z.jpg", "out/2023/06/z.jpg");
  EXPECT_EQ(sortIn(tree, {}).standardOutput, first);
  expectTimes(tree, storage, "out/2023/05/IMG_1.JPG", kMaySeconds, kMayNanoseconds);
  expectNothingPartialOrLeft(tree, "out", ".");
  const auto afterFirst = mondratest::snapshotTree(tree.path());
  EXPECT_EQ(sortIn(tree, {}).standardOutput, again);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
  EXPECT_EQ(sortIn(tree, {}).standardOutput, again);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
}

// Image-named files below root, relative and sorted.
std::vector<std::string> imageFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& relative : mondratest::listTree(root)) {
    if (relative.ends_with(".jpg")) found.push_back(relative);
  }
  return found;
}

// How many names in the folder end in ".jpg"; only listed, so names that
// come and go while a run writes there do not matter.
size_t jpegNamesIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).ends_with(".jpg")) ++count;
  }
  ::closedir(dir);
  return count;
}

// Killed with SIGKILL once a third of the copies are there, then run again:
// every photo exactly once under its own name, whole.
TEST(Storage, KilledRunThenRerun) {
  constexpr int kPhotos = 240;
  TempTree tree;
  const Storage storage(tree);
  std::string expected;
  std::vector<std::string> copies;
  for (int i = 0; i < kPhotos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    const std::string month = i % 3 == 0 ? "05" : i % 3 == 1 ? "06" : "07";
    tree.write(std::string("src/") + name, photoOfSize("2023:" + month + ":01 10:00:00", 24 * 1024 + i, name));
    expected += storage.placed(std::string("src/") + name, "out/2023/" + month + "/" + name);
    copies.push_back("2023/" + month + "/" + name);
  }
  std::sort(copies.begin(), copies.end());

  {
    mondratest::WatchedRun run({"-src", "src"}, mondratest::WatchOptions{.cwd = tree.path()});
    bool killed = false;
    for (;;) {
      const size_t seen = jpegNamesIn(tree.at("out/2023/05")) + jpegNamesIn(tree.at("out/2023/06")) +
                          jpegNamesIn(tree.at("out/2023/07"));
      if (seen >= kPhotos / 3) {
        run.kill();
        killed = true;
        break;
      }
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(run.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == run.pid()) {
        break;  // ended before it was killed
      }
      ::usleep(200);
    }
    const RunResult result = run.wait();
    if (!killed) GTEST_SKIP() << "the run ended before a third of its copies were seen";
    EXPECT_EQ(result.signal, SIGKILL);
    // What it reported is a beginning of the lines of a whole run.
    EXPECT_EQ(expected.compare(0, result.standardOutput.size(), result.standardOutput), 0) << result.standardOutput;
    EXPECT_EQ(mondratest::copiesNotFromSource(tree.at("out"), tree.at("src")), std::vector<std::string>{});
  }

  // At most the copies written and not yet named: the one being written,
  // and where each copy is synced on its own, those waiting for their sync
  // (no more than a group of copies).
  const std::vector<std::string> leftover = mondratest::hiddenTemporaries(tree.at("out"));
  EXPECT_LE(leftover.size(), RunLimits::ofThisProcess().groups.copies + 1);
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(imageFiles(tree.at("out")), copies);
  EXPECT_EQ(mondratest::copiesNotFromSource(tree.at("out"), tree.at("src")), std::vector<std::string>{});
  // A hidden temporary of the killed run is gone with the second run.
  EXPECT_EQ(mondratest::hiddenTemporaries(tree.at("out")), std::vector<std::string>{});
  const auto afterSecond = mondratest::snapshotTree(tree.at("out"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.at("out")), afterSecond);
}

// The source and copy a line reports, when it reports a copy made (or found
// made): as storage.placed words it. Nothing when it reports anything else.
std::optional<std::pair<std::string, std::string>> reportedCopy(const Storage& storage, const std::string& line) {
  for (const std::string_view head : {"已处理: ", "复制文件失败: "}) {
    if (!line.starts_with(head)) continue;
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) return std::nullopt;
    const std::string src = line.substr(head.size(), arrow - head.size());
    std::string dst = line.substr(arrow + 4);
    if (const size_t reason = dst.find(", 错误: "); reason != std::string::npos) dst.resize(reason);
    if (storage.placed(src, dst) != line + "\n") return std::nullopt;
    return std::pair{src, dst};
  }
  return std::nullopt;
}

// Two runs at once into one output folder, of the same names with other
// bytes, the step between finding a name free and giving it to a copy
// widened on purpose, several times: every photo is there exactly once, and
// every line names a file that holds its photo. Where the storage has
// neither links nor a rename that refuses to replace (FAT, exFAT, phones),
// only the lock taken across that step keeps the runs from replacing each
// other's copies.
TEST(Storage, TwoRunsAtOnceNeverReplaceACopy) {
  const std::string hooked = mondratest::hookedBinary();
  if (hooked.empty()) GTEST_SKIP() << "needs this build's mondra_hooked, to widen the window (not $MONDRA_BINARY)";
  constexpr int kPhotos = 100;
  constexpr int kRounds = 3;
  TempTree tree;
  const Storage storage(tree);
  std::map<std::string, std::string> photos;  // bytes -> source
  for (const std::string run : {"a", "b"}) {
    for (int i = 0; i < kPhotos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.jpg", i);
      const std::string src = "src-" + run + "/" + name;
      tree.write(src, photoOfSize("2023:05:01 10:00:00", 4096, run + name));
      photos[mondratest::readFile(tree.at(src))] = src;
    }
  }
  ASSERT_EQ(photos.size(), size_t{2 * kPhotos});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::string out = "out-" + std::to_string(round);
    const mondratest::WatchOptions options{
        .cwd = tree.path(), .binary = hooked, .environment = {"MONDRA_WIDEN=rename=3"}};
    mondratest::WatchedRun a({"-src", "src-a", "-out", out}, options);
    mondratest::WatchedRun b({"-src", "src-b", "-out", out}, options);
    const std::string lines = a.wait().standardOutput + b.wait().standardOutput;

    int reported = 0;
    int wrong = 0;
    std::string unexpected;
    for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = lines.substr(start, end - start);
      const auto copy = reportedCopy(storage, line);
      if (!copy) {
        unexpected += line + "\n";
        continue;
      }
      ++reported;
      if (!mondratest::exists(tree.at(copy->second)) ||
          !mondratest::sameContent(tree.at(copy->second), tree.at(copy->first))) {
        ++wrong;
      }
    }
    EXPECT_EQ(unexpected, "");
    EXPECT_EQ(reported, 2 * kPhotos);
    EXPECT_EQ(wrong, 0) << wrong << " of " << reported << " lines name a file that does not hold their photo";

    std::map<std::string, int> held;  // source -> copies of it
    int others = 0;
    for (const std::string& relative : mondratest::listTree(tree.at(out))) {
      if (relative.ends_with('/')) continue;
      const auto photo = photos.find(mondratest::readFile(tree.at(out + "/" + relative)));
      if (photo == photos.end()) {
        ++others;
      } else {
        ++held[photo->second];
      }
    }
    int missing = 0;
    int repeated = 0;
    for (const auto& [bytes, src] : photos) {
      if (held[src] == 0) ++missing;
      if (held[src] > 1) ++repeated;
    }
    EXPECT_EQ(missing, 0) << missing << " of " << photos.size() << " photos have no copy";
    EXPECT_EQ(repeated, 0) << repeated << " photos have more than one copy";
    EXPECT_EQ(others, 0) << others << " files hold no photo";
  }
}

// A month folder that another process keeps locked: where copies are named
// by a plain rename, the copy there fails after a bounded wait, leaving
// nothing, and the run goes on; elsewhere the lock is not needed.
TEST(Storage, FolderLockedForEverFailsThatCopyOnly) {
  TempTree tree;
  const Storage storage(tree);
  tree.makeDirectory("out/2023/05");
  tree.write("src/a.jpg", photo("2023:05:01 10:00:00"));
  tree.write("src/b.jpg", photo("2023:06:01 10:00:00"));
  const int folder = ::open(tree.at("out/2023/05").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0) << std::strerror(errno);
  const std::string first =
      storage.plainRenameOnly
          ? copyFailed("src/a.jpg", "out/2023/05/a.jpg",
                       "open out/2023/05/a.jpg: its folder stayed locked by another run for 5 s")
          : storage.placed("src/a.jpg", "out/2023/05/a.jpg");
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, first + storage.placed("src/b.jpg", "out/2023/06/b.jpg"));
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")),
            storage.plainRenameOnly ? std::vector<std::string>{} : std::vector<std::string>{"a.jpg"});
  ::close(folder);
}

// The type of the file system that holds path, as /proc/self/mountinfo
// names it ("ext4", "fuse.phonefs"); empty when it cannot be read.
std::string fileSystemType(const std::string& path) {
  const std::string resolved = mondratest::realPath(path);
  std::ifstream mounts("/proc/self/mountinfo");
  std::string type;
  size_t longest = 0;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string field;
    std::string mountPoint;
    for (int i = 0; i < 5 && fields >> field; ++i) mountPoint = field;
    while (fields >> field && field != "-") {
    }
    std::string fsType;
    fields >> fsType;
    const bool holds = resolved == mountPoint || mountPoint == "/" || resolved.starts_with(mountPoint + "/");
    if (holds && mountPoint.size() >= longest) {
      longest = mountPoint.size();
      type = fsType;
    }
  }
  return type;
}

// Names the storage may refuse (phones: " * : < > ? \ |, control characters
// and DEL; FAT and exFAT most of them): each such photo gets its failure
// line, with the reason the storage gives when the name is created, and
// leaves nothing; the others are copied as anywhere. The photos come from
// another file system, which holds any name.
TEST(Storage, NamesTheStorageRefusesFailThoseCopiesOnly) {
  TempTree tree;
  TempTree sources("/tmp");
  const Storage storage(tree);
  const std::vector<std::string> names = {"a:b.jpg", "c?.jpg", "d\\e.jpg", "f\tg.jpg", "h\x7f.jpg", "ok.jpg"};
  std::string expected;
  std::vector<std::string> copies;
  for (const std::string& name : names) {
    sources.write(name, photo("2023:05:01 10:00:00", name));
    const std::string src = sources.at(name);
    const std::string dst = "out/2023/05/" + name;
    const std::string probe = tree.at("probe-" + name);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      expected += storage.placed(src, dst);
      copies.push_back(name);
      continue;
    }
    std::string reason = std::strerror(errno);
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    expected += copyFailed(src, dst, "open " + dst + ": " + reason);
  }
  // tests/phonefs refuses these names as a phone does.
  if (fileSystemType(tree.path()) == "fuse.phonefs") {
    EXPECT_EQ(copies, std::vector<std::string>{"ok.jpg"});
  }
  EXPECT_EQ(sortIn(tree, {"-src", sources.path()}).standardOutput, expected);
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")), copies);
  for (const std::string& name : copies) {
    EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/05/" + name), sources.at(name))) << name;
  }
}

// Takes every free byte of the file system that holds path with one file:
// allocated where the file system offers it, else written. Some drivers
// answer a full file system with another error than ENOSPC (fusefat: EPERM),
// so any refusal counts as full.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 20, '\0');
  off_t size = 0;
  bool allocate = true;
  for (size_t chunk = block.size(); chunk >= 512;) {
    if (allocate && ::fallocate(fd, 0, size, static_cast<off_t>(chunk)) == 0) {
      size += static_cast<off_t>(chunk);
    } else if (allocate && (errno == EOPNOTSUPP || errno == ENOSYS)) {
      allocate = false;
    } else if (!allocate && ::pwrite(fd, block.data(), chunk, size) == static_cast<ssize_t>(chunk)) {
      size += static_cast<off_t>(chunk);
    } else {
      chunk /= 2;
    }
  }
  ::fsync(fd);
  ::close(fd);
}

void syncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::syncfs(fd);
  ::close(fd);
}

// With room for about 1 MiB: a photo that does not fit fails and leaves
// nothing, so the next one fits; a re-run on the full file system changes
// nothing; once there is room, a re-run completes the job. The photos come
// from another file system (as from a camera card), so that btrfs and xfs
// cannot make the copies by sharing the photos' blocks.
TEST(Storage, FullFileSystem) {
  TempTree tree;
  TempTree sources("/tmp");
  const char* mayFill = std::getenv("MONDRA_TEST_FILL_TMPDIR");
  if (mayFill == nullptr || std::string_view(mayFill) != "1") {
    GTEST_SKIP() << "fills the file system of $TMPDIR: scripts/test-storage.sh runs it on small images, with "
                    "MONDRA_TEST_FILL_TMPDIR=1";
  }
  const Storage storage(tree);
  constexpr size_t kKiB = 1024;
  tree.makeDirectory("out/2023/05");
  tree.makeDirectory("out/2023/06");
  sources.write("a.jpg", photoOfSize("2023:05:01 10:00:00", 256 * kKiB, "a"));
  sources.write("b.jpg", photoOfSize("2023:05:01 10:00:00", 4096 * kKiB, "b"));
  sources.write("c.jpg", photoOfSize("2023:06:01 10:00:00", 512 * kKiB, "c"));
  sources.write("d.jpg", photoOfSize("2023:06:01 10:00:00", 16 * kKiB, "d"));
  const std::string src = sources.path();
  auto nothingPartialOrLeft = [&] {
    EXPECT_EQ(mondratest::copiesNotFromSource(tree.at("out"), src), std::vector<std::string>{});
    EXPECT_EQ(mondratest::hiddenTemporaries(tree.at("out")), std::vector<std::string>{});
  };
  tree.write("reserve", std::string(1024 * kKiB, '\0'));
  fill(tree.at("filler"));
  ASSERT_EQ(::unlink(tree.at("reserve").c_str()), 0);
  syncFileSystem(tree.path());

  // The reason the system gives; fusefat says "operation not permitted".
  const char* fullReason = std::getenv("MONDRA_TEST_FULL_REASON");
  const std::string full =
      "write out/2023/05/b.jpg: " + std::string(fullReason != nullptr ? fullReason : "no space left on device");
  const std::string expected = storage.placed(src + "/a.jpg", "out/2023/05/a.jpg") +
                               copyFailed(src + "/b.jpg", "out/2023/05/b.jpg", full) +
                               storage.placed(src + "/c.jpg", "out/2023/06/c.jpg") +
                               storage.placed(src + "/d.jpg", "out/2023/06/d.jpg");
  EXPECT_EQ(sortIn(tree, {"-src", src}).standardOutput, expected);
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"2023/", "2023/05/", "2023/05/a.jpg", "2023/06/", "2023/06/c.jpg",
                                      "2023/06/d.jpg"}));
  nothingPartialOrLeft();

  const auto before = mondratest::snapshotTree(tree.at("out"));
  EXPECT_EQ(sortIn(tree, {"-src", src}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.at("out")), before);
  nothingPartialOrLeft();

  ASSERT_EQ(::unlink(tree.at("filler").c_str()), 0);
  syncFileSystem(tree.path());
  EXPECT_EQ(sortIn(tree, {"-src", src}).standardOutput,
            storage.placed(src + "/a.jpg", "out/2023/05/a.jpg") + storage.placed(src + "/b.jpg", "out/2023/05/b.jpg") +
                storage.placed(src + "/c.jpg", "out/2023/06/c.jpg") + storage.placed(src + "/d.jpg", "out/2023/06/d.jpg"));
  EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/05/b.jpg"), src + "/b.jpg"));
  nothingPartialOrLeft();
}

// A later run removes the hidden temporary of a killed run in a month folder
// it writes to, once the process named in it has ended, and never one of a
// process still running (another run into the same output).
TEST(Storage, TemporaryOfAKilledRunIsRemovedByALaterRun) {
  TempTree tree;
  const Storage storage(tree);
  const std::string ended = ".mondra-" + std::to_string(mondratest::endedProcess()) + "-0.tmp";
  const std::string running = ".mondra-" + std::to_string(::getpid()) + "-3.tmp";
  tree.write("out/2023/05/" + ended, "half a photo");
  tree.write("out/2023/05/" + running, "a photo being written by another run");
  tree.write("src/a.jpg", photo("2023:05:01 10:00:00"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, storage.placed("src/a.jpg", "out/2023/05/a.jpg"));
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")), (std::vector<std::string>{running, "a.jpg"}));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/" + running)), "a photo being written by another run");
}

}  // namespace

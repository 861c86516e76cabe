// The built binary when things go wrong: writes cut short, a full file
// system, a run killed in the middle of a copy, entries that change or
// vanish while the walk is under way, entries that are not plain files,
// folders another user cannot use, hostile names and depths, and hostile
// EXIF. Each case checks the exact lines, that the run goes on with the
// next photo, and that no copy under a photo's name is partial.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sorting/temporaries.h"
#include "support/exif_builder.h"
#include "support/fault_tools.h"
#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using namespace std::string_view_literals;
using exiftest::Bytes;
using exiftest::RawEntry;
using exiftest::TiffBuilder;
using mondratest::RunOptions;
using mondratest::RunResult;
using mondratest::TempTree;
using mondratest::sortIn;
using mondratest::WatchedRun;
using mondratest::WatchOptions;
namespace tag = exiftest::tag;

std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }

std::string copyFailed(const std::string& src, const std::string& dst, const std::string& failure) {
  return "复制文件失败: " + src + " -> " + dst + ", 错误: " + failure + "\n";
}

std::string unreadable(const std::string& src, const std::string& failure) {
  return "无法读取图片时间戳: " + src + ", 错误: " + failure + "\n";
}

RunResult watchedSortIn(const TempTree& tree, const std::vector<std::string>& args, WatchOptions options = {}) {
  options.cwd = tree.path();
  WatchedRun run(args, options);
  RunResult result = run.wait();
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  return result;
}

// Every image-named file below out holds the bytes of some photo below src,
// and no hidden temporary is left.
void expectNothingPartial(const TempTree& tree, const std::string& out = "out", const std::string& src = "src") {
  EXPECT_EQ(mondratest::copiesNotFromSource(tree.at(out), tree.at(src)), std::vector<std::string>{});
  EXPECT_EQ(mondratest::hiddenTemporaries(tree.at(out)), std::vector<std::string>{});
}

std::string photo(const std::string& date, std::string_view make = "Phone") {
  return mondratest::jpegPhoto(date, {}, {}, make);
}

// A photo of exactly size bytes: its EXIF, then filler up to the size.
std::string photoOfSize(const std::string& date, size_t size, std::string_view make = "Phone") {
  std::string bytes = photo(date, make);
  bytes.resize(size, '\x5A');
  return bytes;
}

// A large photo without the cost of writing it: its EXIF, then a hole.
void writeLargePhoto(const TempTree& tree, const std::string& relative, const std::string& date, off_t size) {
  tree.write(relative, photo(date, "large"));
  ASSERT_EQ(::truncate(tree.at(relative).c_str(), size), 0) << std::strerror(errno);
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// --- Writes cut short -------------------------------------------------------

// RLIMIT_FSIZE of 64 KiB: a copy of exactly that size fits, one byte more
// does not, and the photos after a failed copy are copied.
void writeCutShortByTheFileSizeLimit(bool namedTemporaries) {
  constexpr size_t kLimit = 65536;
  TempTree tree;
  tree.write("src/a-exact.jpg", photoOfSize("2023:05:01 10:00:00", kLimit, "a"));
  tree.write("src/b-one-over.jpg", photoOfSize("2023:05:01 10:00:00", kLimit + 1, "b"));
  tree.write("src/c-small.jpg", photo("2023:05:01 10:00:00", "c"));
  tree.write("src/d-far-over.jpg", photoOfSize("2023:06:01 10:00:00", 5 * kLimit, "d"));
  tree.write("src/e-small.jpg", photo("2023:06:01 10:00:00", "e"));
  const WatchOptions options{.fileSizeLimit = kLimit, .namedTemporaries = namedTemporaries};
  const RunResult result = watchedSortIn(tree, {"-src", "src"}, options);
  EXPECT_EQ(result.standardOutput,
            done("src/a-exact.jpg", "out/2023/05/a-exact.jpg") +
                copyFailed("src/b-one-over.jpg", "out/2023/05/b-one-over.jpg",
                           "write out/2023/05/b-one-over.jpg: file too large") +
                done("src/c-small.jpg", "out/2023/05/c-small.jpg") +
                copyFailed("src/d-far-over.jpg", "out/2023/06/d-far-over.jpg",
                           "write out/2023/06/d-far-over.jpg: file too large") +
                done("src/e-small.jpg", "out/2023/06/e-small.jpg"));
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"2023/", "2023/05/", "2023/05/a-exact.jpg", "2023/05/c-small.jpg", "2023/06/",
                                      "2023/06/e-small.jpg"}));
  expectNothingPartial(tree);
}

TEST(Faults, WriteCutShortByTheFileSizeLimit) { writeCutShortByTheFileSizeLimit(false); }

TEST(Faults, WriteCutShortUnderAHiddenName) {
  writeCutShortByTheFileSizeLimit(true);
}

// A shell's ulimit -f leaves SIGXFSZ to kill the process that passes it.
TEST(Faults, FileSizeLimitOfTheShellDoesNotEndTheRun) {
  TempTree tree;
  tree.write("src/a-over.jpg", photoOfSize("2023:05:01 10:00:00", 100000, "a"));
  tree.write("src/b-small.jpg", photo("2023:05:01 10:00:00", "b"));
  const RunResult result =
      watchedSortIn(tree, {"-src", "src"}, WatchOptions{.fileSizeLimit = 65536, .fileSizeSignal = true});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.standardOutput,
            copyFailed("src/a-over.jpg", "out/2023/05/a-over.jpg", "write out/2023/05/a-over.jpg: file too large") +
                done("src/b-small.jpg", "out/2023/05/b-small.jpg"));
  expectNothingPartial(tree);
}

TEST(Faults, FullFileSystem) {
  if (const std::string why = mondratest::whyMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.makeDirectory("out");
  const mondratest::TmpfsMount mount(tree.at("out"), "size=1m");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  constexpr size_t kKiB = 1024;
  // b does not fit after a; c fits only if nothing of b is left behind.
  tree.write("src/a.jpg", photoOfSize("2023:05:01 10:00:00", 300 * kKiB, "a"));
  tree.write("src/b.jpg", photoOfSize("2023:05:01 10:00:00", 900 * kKiB, "b"));
  tree.write("src/c.jpg", photoOfSize("2023:06:01 10:00:00", 500 * kKiB, "c"));
  tree.write("src/d.jpg", photoOfSize("2023:06:01 10:00:00", 150 * kKiB, "d"));
  const std::string full = "write out/2023/05/b.jpg: no space left on device";
  const std::string expected = done("src/a.jpg", "out/2023/05/a.jpg") +
                               copyFailed("src/b.jpg", "out/2023/05/b.jpg", full) +
                               done("src/c.jpg", "out/2023/06/c.jpg") + done("src/d.jpg", "out/2023/06/d.jpg");
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"2023/", "2023/05/", "2023/05/a.jpg", "2023/06/", "2023/06/c.jpg",
                                      "2023/06/d.jpg"}));
  expectNothingPartial(tree);

  // Filled to the last byte: the copies already made are still found, and
  // nothing already done changes.
  tree.write("out/filler", "");
  {
    const int filler = ::open(tree.at("out/filler").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(filler, 0);
    const std::string block(4096, '\0');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  const auto before = mondratest::snapshotTree(tree.at("out/2023"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.at("out/2023")), before);
  expectNothingPartial(tree);
}

TEST(Faults, FileSystemOutOfInodes) {
  if (const std::string why = mondratest::whyMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.makeDirectory("out");
  const mondratest::TmpfsMount mount(tree.at("out"), "size=1m,nr_inodes=64");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  tree.makeDirectory("out/2023/05");
  // Empty files take the inodes that are left.
  for (int i = 0;; ++i) {
    const int fd = ::open(tree.at("out/inode-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  tree.write("src/a.jpg", photo("2023:05:01 10:00:00", "a"));
  tree.write("src/b.jpg", photo("2023:06:01 10:00:00", "b"));
  tree.write("src/c.jpg", photo("2023:05:01 10:00:00", "c"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput,
            copyFailed("src/a.jpg", "out/2023/05/a.jpg", "open out/2023/05/a.jpg: no space left on device") +
                "无法创建目标目录: mkdir out/2023/06: no space left on device\n" +
                copyFailed("src/c.jpg", "out/2023/05/c.jpg", "open out/2023/05/c.jpg: no space left on device"));
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023")), std::vector<std::string>{"05/"});
  expectNothingPartial(tree);
}

// --- A run killed in the middle of a copy -----------------------------------

// The large photo lies between two small ones of other months. The run is
// stopped while the large copy is partly written, then killed; a second run
// completes the job, and removes the hidden temporary the killed run left.
void killedWhileCopying(bool namedTemporaries) {
  constexpr off_t kLarge = off_t{256} << 20;
  TempTree tree;
  tree.write("src/a-small.jpg", photo("2023:05:01 10:00:00", "a"));
  writeLargePhoto(tree, "src/b-large.jpg", "2023:06:01 10:00:00", kLarge);
  tree.write("src/c-small.jpg", photo("2023:07:01 10:00:00", "c"));
  const std::string june = mondratest::realPath(tree.path()) + "/out/2023/06";
  {
    WatchOptions options{.cwd = tree.path(), .namedTemporaries = namedTemporaries};
    WatchedRun run({"-src", "src"}, options);
    if (!run.stopWhileCopying(june, kLarge, namedTemporaries)) {
      const RunResult result = run.wait();
      GTEST_SKIP() << "the large copy was never seen half written; the run gave " << result.standardOutput;
    }
    const std::string temporaryName = run.copyingName();
    const pid_t pid = run.pid();
    run.kill();
    const RunResult killed = run.wait();
    EXPECT_EQ(killed.signal, SIGKILL);
    // The first copy's line waits for the flush that makes its name
    // durable, which the kill prevented.
    EXPECT_EQ(killed.standardOutput, "");

    // Nothing under the photo's name; at most the hidden temporary it was
    // being written to, when it had a name. The first copy is under its
    // name, or, where its flush was still to be taken up when the large
    // copy began, not yet: unnamed, or under its hidden name.
    std::vector<std::string> named = {"2023/", "2023/05/", "2023/05/a-small.jpg", "2023/06/"};
    std::vector<std::string> notYet = {"2023/", "2023/05/", "2023/06/"};
    if (namedTemporaries) {
      EXPECT_EQ(temporaryName, ::temporaryName(bootTag(), pid, 1));
      notYet.insert(notYet.begin() + 2, "2023/05/" + ::temporaryName(bootTag(), pid, 0));
      named.push_back("2023/06/" + temporaryName);
      notYet.push_back("2023/06/" + temporaryName);
      EXPECT_LT(mondratest::lstatOf(tree.at("out/2023/06/" + temporaryName)).st_size, kLarge);
    }
    const std::vector<std::string> listed = mondratest::listTree(tree.at("out"));
    EXPECT_TRUE(listed == named || listed == notYet) << ::testing::PrintToString(listed);
    EXPECT_EQ(mondratest::copiesNotFromSource(tree.at("out"), tree.at("src")), std::vector<std::string>{});
  }

  // The second run completes it, whichever way its copies are made.
  const RunResult second = sortIn(tree, {"-src", "src"});
  EXPECT_EQ(second.standardOutput, done("src/a-small.jpg", "out/2023/05/a-small.jpg") +
                                       done("src/b-large.jpg", "out/2023/06/b-large.jpg") +
                                       done("src/c-small.jpg", "out/2023/07/c-small.jpg"));
  std::vector<std::string> expected = {"2023/",    "2023/05/",           "2023/05/a-small.jpg", "2023/06/",
                                       "2023/06/b-large.jpg", "2023/07/", "2023/07/c-small.jpg"};
  EXPECT_EQ(mondratest::listTree(tree.at("out")), expected);
  EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/06/b-large.jpg"), tree.at("src/b-large.jpg")));
  EXPECT_EQ(mondratest::copiesNotFromSource(tree.at("out"), tree.at("src")), std::vector<std::string>{});
}

TEST(Faults, KilledWhileCopyingALargePhoto) { killedWhileCopying(false); }

TEST(Faults, KilledWhileCopyingUnderAHiddenName) {
  killedWhileCopying(true);
}

// --- A photo that changes while it is copied --------------------------------

// The run is held while it copies a large photo, which then grows (a camera
// still writing it) or shrinks (an editor saving a smaller version): the
// copy holds neither version whole, so it gets a failure line and no name,
// and the next run copies the photo whole.
TEST(Faults, APhotoThatChangesWhileItIsCopiedIsNotCopied) {
  constexpr off_t kLarge = off_t{256} << 20;
  struct Case {
    const char* name;
    off_t sizeAfter;
    bool namedTemporaries;
  };
  for (const Case& c : {Case{"grown", kLarge + 4096, false}, Case{"shrunk", kLarge / 4, false},
                        Case{"shrunk, under a hidden name", kLarge / 4, true}}) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("src/a-small.jpg", photo("2023:05:01 10:00:00", "a"));
    writeLargePhoto(tree, "src/b-large.jpg", "2023:06:01 10:00:00", kLarge);
    tree.write("src/c-small.jpg", photo("2023:07:01 10:00:00", "c"));
    const std::string june = mondratest::realPath(tree.path()) + "/out/2023/06";
    {
      WatchedRun run({"-src", "src"}, WatchOptions{.cwd = tree.path(), .namedTemporaries = c.namedTemporaries});
      if (!run.stopWhileCopying(june, kLarge, c.namedTemporaries)) {
        const RunResult result = run.wait();
        GTEST_SKIP() << "the large copy was never seen half written; the run gave " << result.standardOutput;
      }
      ASSERT_EQ(::truncate(tree.at("src/b-large.jpg").c_str(), c.sizeAfter), 0) << std::strerror(errno);
      run.resume();
      const RunResult changed = run.wait();
      EXPECT_EQ(changed.standardOutput,
                done("src/a-small.jpg", "out/2023/05/a-small.jpg") +
                    copyFailed("src/b-large.jpg", "out/2023/06/b-large.jpg",
                               "read src/b-large.jpg: the file changed while it was copied") +
                    done("src/c-small.jpg", "out/2023/07/c-small.jpg"));
      EXPECT_EQ(mondratest::listTree(tree.at("out/2023/06")), std::vector<std::string>{});
    }
    const RunResult again = sortIn(tree, {"-src", "src"});
    EXPECT_EQ(again.standardOutput, done("src/a-small.jpg", "out/2023/05/a-small.jpg") +
                                        done("src/b-large.jpg", "out/2023/06/b-large.jpg") +
                                        done("src/c-small.jpg", "out/2023/07/c-small.jpg"));
    EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/06/b-large.jpg"), tree.at("src/b-large.jpg")));
    EXPECT_EQ(mondratest::lstatOf(tree.at("out/2023/06/b-large.jpg")).st_size, c.sizeAfter);
  }
}

// --- Entries that change while the walk is under way ------------------------

// The run is held while it copies a large photo, the first entry of its
// folder; meanwhile entries listed with it are removed, one is added, and a
// folder not yet reached gets a new photo.
TEST(Faults, EntriesThatChangeWhileTheWalkIsUnderWay) {
  constexpr off_t kLarge = off_t{128} << 20;
  TempTree tree;
  writeLargePhoto(tree, "src/a-large.jpg", "2023:05:01 10:00:00", kLarge);
  tree.write("src/b-removed.jpg", photo("2023:05:01 10:00:00", "b"));
  tree.write("src/c-removed/c.jpg", photo("2023:05:01 10:00:00", "c"));
  tree.write("src/d-kept.jpg", photo("2023:05:01 10:00:00", "d"));
  tree.write("src/f-later/f.jpg", photo("2023:05:01 10:00:00", "f"));
  WatchedRun run({"-src", "src"}, WatchOptions{.cwd = tree.path()});
  if (!run.stopWhileCopying(mondratest::realPath(tree.path()) + "/out/2023/05", kLarge)) {
    GTEST_SKIP() << "the large copy was never seen half written; the run gave " << run.wait().standardOutput;
  }
  ASSERT_EQ(::unlink(tree.at("src/b-removed.jpg").c_str()), 0);
  ASSERT_EQ(::unlink(tree.at("src/c-removed/c.jpg").c_str()), 0);
  ASSERT_EQ(::rmdir(tree.at("src/c-removed").c_str()), 0);
  tree.write("src/e-added.jpg", photo("2023:05:01 10:00:00", "e"));
  tree.write("src/f-later/g-added.jpg", photo("2023:05:01 10:00:00", "g"));
  run.resume();
  const RunResult result = run.wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput,
            done("src/a-large.jpg", "out/2023/05/a-large.jpg") +
                "访问文件时出错: lstat src/b-removed.jpg: no such file or directory\n"
                "访问文件时出错: lstat src/c-removed: no such file or directory\n" +
                done("src/d-kept.jpg", "out/2023/05/d-kept.jpg") + done("src/f-later/f.jpg", "out/2023/05/f.jpg") +
                done("src/f-later/g-added.jpg", "out/2023/05/g-added.jpg"));
  EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/05/a-large.jpg"), tree.at("src/a-large.jpg")));
  expectNothingPartial(tree);
}

// --- Entries that are not plain files ---------------------------------------

TEST(Faults, EntriesThatAreNotPlainFiles) {
  TempTree tree;
  tree.symlink("a-loop.jpg", "src/a-loop.jpg");  // a link to itself
  tree.symlink("c-loop.jpg", "src/b-loop.jpg");  // b -> c -> b
  tree.symlink("b-loop.jpg", "src/c-loop.jpg");
  tree.makeDirectory("src/folder");
  tree.symlink("folder", "src/d-folder-link.jpg");
  ASSERT_EQ(::mkfifo(tree.at("src/e-fifo.jpg").c_str(), 0644), 0);
  {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree.at("src/f-socket.jpg");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
  }
  tree.symlink("/dev/null", "src/g-null.jpg");
  tree.symlink("/dev/zero", "src/h-zero.jpg");
  tree.write("src/i-photo.jpg", photo("2023:05:01 10:00:00"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput,
            unreadable("src/a-loop.jpg", "open src/a-loop.jpg: too many levels of symbolic links") +
                unreadable("src/b-loop.jpg", "open src/b-loop.jpg: too many levels of symbolic links") +
                unreadable("src/c-loop.jpg", "open src/c-loop.jpg: too many levels of symbolic links") +
                unreadable("src/d-folder-link.jpg", "无法解析图片元数据: read src/d-folder-link.jpg: is a directory") +
                unreadable("src/e-fifo.jpg", "无法解析图片元数据: EOF") +
                unreadable("src/f-socket.jpg", "open src/f-socket.jpg: no such device or address") +
                unreadable("src/g-null.jpg", "无法解析图片元数据: EOF") +
                unreadable("src/h-zero.jpg", "无法解析图片元数据: error imagetype not found") +
                done("src/i-photo.jpg", "out/2023/05/i-photo.jpg"));
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"2023/", "2023/05/", "2023/05/i-photo.jpg"}));
  expectNothingPartial(tree);
}

// --- Folders and files another user cannot use ------------------------------

// As root the run drops to uid 65534 and the tree stays root's; otherwise
// the tree is the user's own and its modes shut the user out. The modes
// below give owner and others the same rights.
TEST(Faults, OutputFoldersThatCannotBeUsed) {
  const bool asNobody = ::geteuid() == 0;
  if (asNobody) {
    if (const std::string why = mondratest::whyNobodyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  TempTree tree;
  tree.write("src/a-2024.jpg", photo("2024:01:01 10:00:00", "a"));
  tree.makeDirectory("out/2024");
  ::chmod(tree.at("out/2024").c_str(), 0555);  // no month folder can be made in it
  tree.write("src/b-2025.jpg", photo("2025:01:01 10:00:00", "b"));
  tree.makeDirectory("out/2025/01");
  ::chmod(tree.at("out/2025/01").c_str(), 0666);  // it cannot be searched
  tree.write("src/c-held.jpg", photo("2023:05:01 10:00:00", "c"));
  tree.write("out/2023/05/c-held.jpg", photo("2023:05:01 10:00:00", "c"));
  ::chmod(tree.at("out/2023/05/c-held.jpg").c_str(), 0200);  // the copy, but it cannot be read back
  tree.write("src/d-fine.jpg", photo("2023:05:01 10:00:00", "d"));
  for (const char* folder : {"out", "out/2023", "out/2023/05", "out/2025"}) ::chmod(tree.at(folder).c_str(), 0777);

  const RunResult result = sortIn(tree, {"-src", "src"}, RunOptions{.asNobody = asNobody});
  EXPECT_EQ(result.standardOutput,
            "无法创建目标目录: mkdir out/2024/01: permission denied\n" +
                copyFailed("src/b-2025.jpg", "out/2025/01/b-2025.jpg", "open out/2025/01/b-2025.jpg: permission denied") +
                done("src/c-held.jpg", "out/2023/05/c-held-1.jpg") + done("src/d-fine.jpg", "out/2023/05/d-fine.jpg"));
  ::chmod(tree.at("out/2025/01").c_str(), 0755);
  ::chmod(tree.at("out/2023/05/c-held.jpg").c_str(), 0644);
  EXPECT_EQ(mondratest::listTree(tree.at("out")),
            (std::vector<std::string>{"2023/", "2023/05/", "2023/05/c-held-1.jpg", "2023/05/c-held.jpg",
                                      "2023/05/d-fine.jpg", "2024/", "2025/", "2025/01/"}));
  expectNothingPartial(tree);
}

// --- Hostile names and depths -----------------------------------------------

TEST(Faults, NamesThatLookLikeSomethingElse) {
  TempTree tree;
  const std::vector<std::string> names = {
      "\x1B[31mred.jpg",  // a terminal escape
      " lead.jpg",
      "%s%v%n%%.jpg",     // format directives
      "-src.jpg",
      ".mondra-1-0.tmp.jpg",  // an image named like a temporary
      "..jpg",
      "back\\slash \"quoted\".jpg",
      "carriage\rreturn.jpg",
      "tab\t.JPG",
      "trail .jpg",
      "\xC3\x28 invalid.jpeg",
      "\xE7\x85\xA7\xE7\x89\x87.heic",  // 照片
  };
  std::string expected;
  for (const std::string& name : names) tree.write("src/" + name, photo("2023:05:01 10:00:00", name));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) expected += done("src/" + name, "out/2023/05/" + name);
  // Not images: the extension is ".jpg" and one byte more.
  tree.write("src/IMG.JPG\xFF", photo("2023:05:01 10:00:00", "ff"));
  tree.write("src/IMG.jpg ", photo("2023:05:01 10:00:00", "space"));
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  expectNothingPartial(tree);
}

// Deeper than the walk keeps folders open: every level's photo comes after
// its subfolder, so each folder is gone back to after its descriptor was
// given up.
TEST(Faults, TreeDeeperThanTheFoldersKeptOpen) {
  constexpr int kDepth = 150;
  TempTree tree;
  std::string folder = "src";
  std::string expected;
  for (int level = 0; level <= kDepth; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "e%03d.jpg", level);
    tree.write(folder + "/" + name, photo("2023:05:01 10:00:00", name));
    expected = done(folder + "/" + name, std::string("out/2023/05/") + name) + expected;
    folder += "/d";
  }
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  expectNothingPartial(tree);
}

TEST(Faults, OutputPathsLongerThanPathMax) {
  TempTree tree;
  tree.write("src/a.jpg", photo("2023:05:01 10:00:00"));
  tree.write("src/b-with-a-long-name.jpg", photo("2022:05:01 10:00:00"));
  // Output roots whose month folders, or only whose copies, pass 4095 bytes
  // (made within the test's own folder, a level at a time).
  auto longRoot = [](size_t length) {
    std::string root = "o";
    while (root.size() + 201 <= length) root.append("/").append(200, 'x');
    const size_t rest = length - root.size() - 1;
    root.append("/").append(rest, 'y');
    return root;
  };
  const std::string tooDeep = longRoot(4088);  // + "/2023/05" is 4096 bytes
  const std::string deepEnough = longRoot(4080);
  ASSERT_EQ(tooDeep.size(), 4088u);
  EXPECT_EQ(sortIn(tree, {"-src", "src", "-out", tooDeep}).standardOutput,
            "无法创建目标目录: mkdir " + tooDeep + "/2023/05: file name too long\n"
            "无法创建目标目录: mkdir " + tooDeep + "/2022/05: file name too long\n");
  EXPECT_EQ(sortIn(tree, {"-src", "src", "-out", deepEnough}).standardOutput,
            done("src/a.jpg", deepEnough + "/2023/05/a.jpg") +
                done("src/b-with-a-long-name.jpg", deepEnough + "/2022/05/b-with-a-long-name.jpg"));
  // An output root that is itself too long: the first folder on the way
  // that cannot be made is named.
  const std::string firstTooLong = tooDeep + "/" + std::string(50, 'z');
  EXPECT_EQ(sortIn(tree, {"-src", "src", "-out", firstTooLong + "/" + std::string(50, 'w')}).standardOutput,
            "无法创建输出目录: mkdir " + firstTooLong + ": file name too long\n");
}

// --- Hostile EXIF -----------------------------------------------------------

constexpr std::string_view kDate = "2023:05:01 12:00:00\0"sv;  // 20 bytes with its 00

// IFD0 at 8 holding only the Exif pointer; the Exif directory at 26.
constexpr uint32_t kExifAt = 26;
TiffBuilder withExifPointer(uint32_t exifOffset = kExifAt, ByteOrder order = ByteOrder::little) {
  TiffBuilder block(order);
  block.directory(8, {RawEntry::at(tag::exifPointer, exiftest::kLong, 1, exifOffset)});
  return block;
}

// Where the values of an Exif directory of that many entries begin.
uint32_t valuesAt(size_t entries) { return kExifAt + 2 + 12 * static_cast<uint32_t>(entries) + 4; }

Bytes exifWithDateAt(uint32_t dateOffset, uint32_t dateCount, std::vector<RawEntry> before = {}) {
  TiffBuilder block = withExifPointer();
  before.push_back(RawEntry::at(tag::dateTimeOriginal, exiftest::kAscii, dateCount, dateOffset));
  block.directory(kExifAt, before);
  // The date lies where the values begin, whatever the entry says.
  block.text(valuesAt(before.size()), kDate);
  return block.block();
}

Bytes goodBlock() { return exifWithDateAt(valuesAt(1), 20); }

std::string jpegOf(const Bytes& block) { return text(exiftest::jpegWithExif(block)); }

std::string pngOf(const Bytes& block) { return text(exiftest::pngWithExif(block)); }

// An eXIf chunk as it lies in a file: length, type, data, CRC.
Bytes exifChunk(const Bytes& block) {
  const Bytes file = exiftest::PngBuilder().exif(block).bytes();
  return Bytes(file.begin() + 8, file.end());
}

// A block of 4 MiB and more, its date at dateOffset.
Bytes largeBlockWithDateAt(uint32_t dateOffset) {
  TiffBuilder block = withExifPointer();
  block.directory(kExifAt, {RawEntry::at(tag::dateTimeOriginal, exiftest::kAscii, 20, dateOffset)});
  block.text(dateOffset, kDate).padTo(dateOffset + 64);
  return block.block();
}

// A HEIF-like file whose only TIFF header lies tail bytes before its end:
// the header, IFD0 of no entries, zeros.
std::string heicWithTiffHeaderAtTheEnd(size_t tail) {
  Bytes file = exiftest::ftypBox("heic", {"mif1", "heic"});
  const Bytes meta = exiftest::isoBox("meta", Bytes(200, 0x00));
  file.insert(file.end(), meta.begin(), meta.end());
  TiffBuilder block(ByteOrder::little);
  block.directory(8, {});
  block.padTo(static_cast<uint32_t>(tail));
  Bytes tiff = block.block();
  tiff.resize(tail);
  file.insert(file.end(), tiff.begin(), tiff.end());
  return text(file);
}

struct HostileCase {
  std::string name;
  std::string bytes;
  std::string failure;  // after "无法解析图片元数据: ", or empty for a copy
  std::string month;    // of the copy
};

TEST(Faults, HostileExifGivesACleanLineAndTheRunGoesOn) {
  using exiftest::kAscii;
  using exiftest::kLong;
  using exiftest::kRational;
  using exiftest::kUndefined;
  constexpr uint32_t kMiB4 = 4 * 1024 * 1024;
  const std::string notLongEnough = "error the data is not long enough";
  std::vector<HostileCase> cases;
  auto add = [&](std::string name, std::string bytes, std::string failure, std::string month = "") {
    cases.push_back({std::move(name), std::move(bytes), std::move(failure), std::move(month)});
  };

  // JPEG: the block is bounded by its APP1 segment.
  add("j01-ifd0-count-0xffff.jpg", jpegOf(TiffBuilder(ByteOrder::little).u16(8, 0xFFFF).padTo(40).block()), "",
      "0001/01");
  add("j02-ifd0-count-128-past-the-block.jpg",
      jpegOf(TiffBuilder(ByteOrder::little).u16(8, 128).padTo(40).block()), notLongEnough);
  add("j03-ifd0-count-128-big-endian.jpg",
      jpegOf(TiffBuilder(ByteOrder::big).u16(8, 128).padTo(40).block()), notLongEnough);
  add("j04-ifd0-offset-0xffffffff.jpg", jpegOf(TiffBuilder(ByteOrder::little, 0xFFFFFFFF).padTo(40).block()),
      notLongEnough);
  add("j05-ifd0-offset-into-the-header.jpg", jpegOf(TiffBuilder(ByteOrder::little, 4).padTo(40).block()),
      notLongEnough);
  add("j06-exif-pointer-0xfffffff0.jpg", jpegOf(withExifPointer(0xFFFFFFF0).padTo(64).block()), "", "0001/01");
  add("j07-exif-pointer-back-to-ifd0.jpg", jpegOf(withExifPointer(8).padTo(64).block()), "", "0001/01");
  add("j08-exif-pointer-into-its-own-table.jpg", jpegOf(withExifPointer(12).padTo(64).block()), "", "0001/01");
  add("j09-exif-count-0xffff.jpg", jpegOf(withExifPointer().u16(kExifAt, 0xFFFF).padTo(64).block()), "",
      "0001/01");
  add("j10-exif-table-past-the-block.jpg", jpegOf(withExifPointer().u16(kExifAt, 128).padTo(64).block()), "",
      "0001/01");
  add("j11-date-count-0xffffffff.jpg", jpegOf(exifWithDateAt(valuesAt(1), 0xFFFFFFFF)), "", "0001/01");
  add("j12-date-offset-0xfffffff0.jpg", jpegOf(exifWithDateAt(0xFFFFFFF0, 20)), "", "0001/01");
  add("j13-date-offset-back-into-ifd0.jpg", jpegOf(exifWithDateAt(8, 20)), "", "0001/01");
  {
    // The date's 19 bytes end at the bound: read. Its 20th byte would pass it.
    Bytes block = exifWithDateAt(valuesAt(1), 19);
    block.resize(valuesAt(1) + 19);
    add("j14-date-ends-at-the-bound.jpg", jpegOf(block), "", "2023/05");
    Bytes passing = exifWithDateAt(valuesAt(1), 20);
    passing.resize(valuesAt(1) + 19);
    add("j15-date-passes-the-bound-by-one.jpg", jpegOf(passing), "", "0001/01");
  }
  add("j16-rational-count-wraps-to-0.jpg",
      jpegOf(exifWithDateAt(valuesAt(2), 20, {RawEntry::at(tag::exposureTime, kRational, 0x20000000, 8)})), "",
      "2023/05");
  add("j17-maker-note-points-to-its-own-directory.jpg",
      jpegOf(exifWithDateAt(valuesAt(2), 20, {RawEntry::at(tag::makerNote, kUndefined, 64, kExifAt)})), "",
      "2023/05");
  {
    // A Nikon maker note whose own TIFF header puts its directory past
    // everything, then the date.
    TiffBuilder block = withExifPointer();
    const uint32_t note = valuesAt(2);
    const uint32_t date = note + 18;
    block.directory(kExifAt, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, date),
                              RawEntry::at(tag::makerNote, kUndefined, 18, note)});
    block.text(note, "Nikon\0\x02\x10\0\0II*\0\xFF\xFF\xFF\xFF"sv).text(date, kDate);
    add("j18-nikon-note-directory-0xffffffff.jpg", jpegOf(block.block()), "", "2023/05");
  }
  {
    // SubIFDs listing a directory past everything and one behind.
    TiffBuilder block(ByteOrder::little);
    block.directory(8, {RawEntry::at(tag::subIfds, kLong, 2, 38), RawEntry::at(tag::exifPointer, kLong, 1, 46)});
    block.u32(38, 0xFFFFFFFF).u32(42, 8);
    block.directory(46, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 64)});
    block.text(64, kDate);
    add("j19-subifds-past-and-behind.jpg", jpegOf(block.block()), "", "2023/05");
  }
  add("j20-app1-length-8.jpg",
      text(exiftest::JpegBuilder()
               .soi()
               .segmentWithLength(0xE1, 8, exiftest::concat(exiftest::bytesOf("Exif\0\0"sv), goodBlock()))
               .dqt()
               .imageBody()
               .bytes()),
      notLongEnough);
  add("j21-app1-length-2.jpg",
      text(exiftest::JpegBuilder()
               .soi()
               .segmentWithLength(0xE1, 2, exiftest::concat(exiftest::bytesOf("Exif\0\0"sv), goodBlock()))
               .dqt()
               .imageBody()
               .bytes()),
      notLongEnough);

  // PNG: the block is bounded by 4 MiB from its header, not by the chunk.
  {
    const Bytes skipped = exiftest::PngBuilder()
                              .ihdr()
                              .chunkWithLength("tEXt", 0xFFFFFFF8, exiftest::bytesOf("comment"))
                              .exif(goodBlock())
                              .iend()
                              .bytes();
    add("p01-chunk-length-0xfffffff8.png", text(skipped), "error no Exif");
    // Length + 4 wraps to 0: the next chunk header is the chunk's own data.
    const Bytes wrapped =
        exiftest::PngBuilder().ihdr().chunkWithLength("tEXt", 0xFFFFFFFC, exifChunk(goodBlock())).iend().bytes();
    add("p02-chunk-length-0xfffffffc.png", text(wrapped), "", "2023/05");
  }
  add("p03-ifd0-past-the-end.png", pngOf(TiffBuilder(ByteOrder::little, 1000).padTo(40).block()), "EOF");
  add("p04-ifd0-offset-0xffffffff.png", pngOf(TiffBuilder(ByteOrder::little, 0xFFFFFFFF).padTo(40).block()),
      "EOF");
  add("p05-ifd0-count-128-past-the-end.png", pngOf(TiffBuilder(ByteOrder::little).u16(8, 128).padTo(40).block()),
      "EOF");
  add("p06-date-ends-at-4-mib.png", pngOf(largeBlockWithDateAt(kMiB4 - 20)), "", "2023/05");
  add("p07-date-passes-4-mib-by-one.png", pngOf(largeBlockWithDateAt(kMiB4 - 19)), "", "0001/01");
  // IFD0 of no entries just inside the bound; one just past it, in a file
  // long enough to get there.
  add("p08-ifd0-ends-at-4-mib.png", pngOf(TiffBuilder(ByteOrder::little, kMiB4 - 2).padTo(kMiB4 + 64).block()), "",
      "0001/01");
  add("p09-ifd0-past-4-mib.png", pngOf(TiffBuilder(ByteOrder::little, kMiB4 + 1).padTo(kMiB4 + 64).block()),
      notLongEnough);

  // HEIC: the first TIFF header with 32 bytes from its start to the end.
  add("h01-tiff-header-31-bytes-before-the-end.heic", heicWithTiffHeaderAtTheEnd(31), "error no Exif");
  add("h02-tiff-header-32-bytes-before-the-end.heic", heicWithTiffHeaderAtTheEnd(32), "", "0001/01");
  {
    Bytes file = exiftest::heifLike(TiffBuilder(ByteOrder::big, 0x10000).padTo(40).block());
    add("h03-ifd0-past-the-end.heic", text(file), "EOF");
    add("h04-date-offset-0xfffffff0.heic", text(exiftest::heifLike(exifWithDateAt(0xFFFFFFF0, 20))), "", "0001/01");
  }

  std::sort(cases.begin(), cases.end(), [](const HostileCase& a, const HostileCase& b) { return a.name < b.name; });
  TempTree tree;
  for (const HostileCase& c : cases) tree.write("src/" + c.name, c.bytes);
  tree.write("src/z-good.jpg", jpegOf(goodBlock()));
  const std::string output = sortIn(tree, {"-src", "src"}).standardOutput;
  // Line by line, in the walk's order: one line per case, then the good photo.
  std::vector<std::string> lines;
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    lines.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
    at = end == std::string::npos ? output.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size() + 1) << output;
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "src/" + c.name;
    EXPECT_EQ(lines[i], c.failure.empty() ? done(path, "out/" + c.month + "/" + c.name)
                                          : unreadable(path, "无法解析图片元数据: " + c.failure));
  }
  EXPECT_EQ(lines.back(), done("src/z-good.jpg", "out/2023/05/z-good.jpg"));
  expectNothingPartial(tree);
}

}  // namespace

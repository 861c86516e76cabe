#include "sorting/copy_batch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace {

using mondratest::TempTree;

const CaptureTime kCaptureTime{1682956799, 123000000, 28800};
// Groups that no slow disk ends early.
constexpr std::chrono::milliseconds kNoWait = std::chrono::hours(1);

// Standard output sent to a memory file while the object lives.
class CapturedOutput {
 public:
  CapturedOutput() : file_(::memfd_create("stdout", MFD_CLOEXEC)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  ~CapturedOutput() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string bytes;
    char piece[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(file_, piece, sizeof piece, at);
      if (got <= 0) return bytes;
      bytes.append(piece, static_cast<size_t>(got));
      at += got;
    }
  }

 private:
  int file_;
  int saved_;
};

std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }

// Photos, each of its own bytes, to be copied into one month folder.
class CopyBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.makeDirectory("month");
    folder_ = ::open(tree_.at("month").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    monthPath_ = tree_.at("month");
  }
  void TearDown() override { ::close(folder_); }

  static std::string bytesOf(const std::string& name, size_t size = 1000) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = name[i % name.size()];
    return bytes;
  }

  // Writes the photo "src/<name>" (bytes of its own unless given) and its
  // copy, named `as` in the month folder; the copy not yet named.
  WrittenCopy written(PhotoCopier& copier, const std::string& name, const std::string& as,
                      const std::string* bytes = nullptr, std::optional<FlushWay> way = std::nullopt,
                      bool deferSync = false) {
    tree_.write("src/" + name, bytes != nullptr ? *bytes : bytesOf(name));
    const std::string path = tree_.at("src/" + name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    ::fstat(fd, &status);
    CopyStep step = copier.writeCopy(CopySource{fd, path, status},
                                     CopyDestination{folder_, monthPath_, as, way.value_or(flushWayOf(folder_)), deferSync},
                                     kCaptureTime,
                                     /*nameFirst=*/true);
    ::close(fd);
    EXPECT_TRUE(std::holds_alternative<WrittenCopy>(step));
    return std::holds_alternative<WrittenCopy>(step) ? std::get<WrittenCopy>(std::move(step)) : WrittenCopy();
  }
  std::vector<std::string> named() const { return mondratest::listTree(monthPath_); }
  std::string src(const std::string& name) const { return tree_.at("src/" + name); }
  std::string dst(const std::string& name) const { return monthPath_ + "/" + name; }

  TempTree tree_;
  int folder_ = -1;
  std::string monthPath_;
};

// A copy is named only after the flush that made its bytes durable, and its
// line printed only after the flush that followed its naming; other lines
// keep their place behind it.
TEST_F(CopyBatchTest, LinesKeepTheWalkOrderAndWaitForTheFlushes) {
  PhotoCopier copier;
  struct Seen {
    std::string output;
    std::vector<std::string> named;
    uint64_t flushes;
  };
  std::vector<Seen> seen;
  {
    CapturedOutput captured;
    CopyBatch batch(copier, CopyBatch::Bounds{2, uint64_t{1} << 30, 100, kNoWait});
    auto look = [&] { seen.push_back({captured.text(), named(), batch.flushes()}); };
    batch.addLine("first line\n");  // nothing held: printed at once
    look();
    batch.addCopy(src("a.jpg"), written(copier, "a.jpg", "a.jpg"));  // the run's first: a group of its own
    look();
    batch.addLine("after a\n");
    batch.addCopy(src("b.jpg"), written(copier, "b.jpg", "b.jpg"));
    look();
    batch.addCopy(src("c.jpg"), written(copier, "c.jpg", "c.jpg"));  // the group of two is full
    look();
    batch.addLine("after c\n");
    batch.addCopy(src("d.jpg"), written(copier, "d.jpg", "d.jpg"));
    look();
    batch.finish();
    look();
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].output, "first line\n");
  EXPECT_EQ(seen[0].named, std::vector<std::string>{});

  EXPECT_EQ(seen[1].flushes, 1u);
  EXPECT_EQ(seen[1].named, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(seen[1].output, "first line\n");

  EXPECT_EQ(seen[2].flushes, 1u);
  EXPECT_EQ(seen[2].named, std::vector<std::string>{"a.jpg"}) << "b named before its flush";

  EXPECT_EQ(seen[3].flushes, 2u);
  EXPECT_EQ(seen[3].named, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(seen[3].output, "first line\n" + done(src("a.jpg"), dst("a.jpg")) + "after a\n");

  EXPECT_EQ(seen[4].flushes, 2u);
  EXPECT_EQ(seen[4].output, seen[3].output) << "a line printed ahead of a copy before it";

  const std::string all = "first line\n" + done(src("a.jpg"), dst("a.jpg")) + "after a\n" +
                          done(src("b.jpg"), dst("b.jpg")) + done(src("c.jpg"), dst("c.jpg")) + "after c\n" +
                          done(src("d.jpg"), dst("d.jpg"));
  EXPECT_EQ(seen[5].output, all);
  EXPECT_EQ(seen[5].named, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
  EXPECT_EQ(seen[5].flushes, 4u);  // d's bytes, then its name
  EXPECT_EQ(mondratest::readFile(dst("c.jpg")), bytesOf("c.jpg"));
}

// Names that turn out taken only when the group is named: by an earlier copy
// of the same group with other bytes (the next free name), by one with the
// same bytes (that is the copy), by a folder (a failure). Each line stays in
// its place.
TEST_F(CopyBatchTest, NamesTakenWithinAGroup) {
  tree_.makeDirectory("month/folder.jpg");
  PhotoCopier copier;
  const std::string same = bytesOf("same");
  std::string output;
  {
    CapturedOutput captured;
    CopyBatch batch(copier, CopyBatch::Bounds{100, uint64_t{1} << 30, 100, kNoWait});
    batch.addCopy(src("first.jpg"), written(copier, "first.jpg", "first.jpg"));
    batch.addCopy(src("1/IMG.jpg"), written(copier, "1/IMG.jpg", "IMG.jpg"));
    batch.addCopy(src("2/IMG.jpg"), written(copier, "2/IMG.jpg", "IMG.jpg"));  // other bytes
    batch.addCopy(src("1/dup.jpg"), written(copier, "1/dup.jpg", "dup.jpg", &same));
    batch.addLine("between\n");
    batch.addCopy(src("2/dup.jpg"), written(copier, "2/dup.jpg", "dup.jpg", &same));  // the same bytes
    batch.addCopy(src("folder.jpg"), written(copier, "folder.jpg", "folder.jpg"));
    batch.addCopy(src("3/IMG.jpg"), written(copier, "3/IMG.jpg", "IMG.jpg"));
    batch.finish();
    output = captured.text();
  }
  EXPECT_EQ(output, done(src("first.jpg"), dst("first.jpg")) + done(src("1/IMG.jpg"), dst("IMG.jpg")) +
                        done(src("2/IMG.jpg"), dst("IMG-1.jpg")) + done(src("1/dup.jpg"), dst("dup.jpg")) +
                        "between\n" + done(src("2/dup.jpg"), dst("dup.jpg")) + "复制文件失败: " + src("folder.jpg") +
                        " -> " + dst("folder.jpg") + ", 错误: open " + dst("folder.jpg") + ": is a directory\n" +
                        done(src("3/IMG.jpg"), dst("IMG-2.jpg")));
  EXPECT_EQ(named(), (std::vector<std::string>{"IMG-1.jpg", "IMG-2.jpg", "IMG.jpg", "dup.jpg", "first.jpg",
                                               "folder.jpg/"}));
  EXPECT_EQ(mondratest::readFile(dst("IMG-1.jpg")), bytesOf("2/IMG.jpg"));
  EXPECT_EQ(mondratest::lstatOf(dst("dup.jpg")).st_nlink, 1u);
}

// A group is flushed when it holds its number of copies or of bytes, or when
// its number of lines wait.
TEST_F(CopyBatchTest, EachBoundEndsAGroup) {
  struct Case {
    const char* name;
    CopyBatch::Bounds bounds;
    int linesBetween;       // after each copy
    uint64_t flushesAfter;  // after the run's first copy and six more
  };
  const std::vector<Case> cases = {
      {"three copies", {3, uint64_t{1} << 30, 100, kNoWait}, 0, 1 + 2},
      {"2,500 bytes: three copies of 1,000", {100, 2500, 100, kNoWait}, 0, 1 + 2},
      {"five entries waiting: copies with a line after each", {100, uint64_t{1} << 30, 5, kNoWait}, 1, 5},
      {"none reached", {100, uint64_t{1} << 30, 100, kNoWait}, 0, 1},
      {"the wait: every group ends at its next copy", {100, uint64_t{1} << 30, 100, std::chrono::milliseconds(0)}, 0, 7},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PhotoCopier copier;
    std::string output;
    uint64_t flushes = 0;
    {
      CapturedOutput captured;
      CopyBatch batch(copier, c.bounds);
      for (int n = 0; n < 7; ++n) {
        const std::string name = std::to_string(i) + "-" + std::to_string(n) + ".jpg";
        batch.addCopy(src(name), written(copier, name, name));
        for (int line = 0; line < c.linesBetween; ++line) batch.addLine("a line\n");
      }
      flushes = batch.flushes();
    }
    EXPECT_EQ(flushes, c.flushesAfter);
  }
}

// Where each copy is synced as it is written (FUSE and network storage), it
// takes its name at once; its line still waits for its folder's flush.
TEST_F(CopyBatchTest, ACopySyncedAsItIsWrittenIsNamedAtOnce) {
  PhotoCopier copier;
  std::vector<std::string> namedBefore;
  std::string outputBefore;
  std::string output;
  uint64_t flushes = 0;
  {
    CapturedOutput captured;
    CopyBatch batch(copier, CopyBatch::Bounds{100, uint64_t{1} << 30, 100, kNoWait});
    for (const char* name : {"a.jpg", "b.jpg"}) {
      batch.addCopy(src(name), written(copier, name, name, nullptr, FlushWay::eachFile));
    }
    namedBefore = named();
    outputBefore = captured.text();
    batch.finish();
    flushes = batch.flushes();
    output = captured.text();
  }
  EXPECT_EQ(namedBefore, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(outputBefore, "");
  EXPECT_EQ(output, done(src("a.jpg"), dst("a.jpg")) + done(src("b.jpg"), dst("b.jpg")));
  EXPECT_EQ(flushes, 1u);
}

// With each flush on a thread while the next group is written, the lines,
// their order and the names are those of flushes made on the spot, also
// where names are taken within a group and across groups.
TEST_F(CopyBatchTest, FlushesInTheBackgroundGiveTheSameLinesAndNames) {
  const std::string same = bytesOf("same");
  std::vector<std::string> outputs;
  std::vector<std::vector<std::string>> names;
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "in the background" : "on the spot");
    const std::string run = background ? "bg" : "fg";
    PhotoCopier copier;
    std::string output;
    {
      CapturedOutput captured;
      CopyBatch batch(copier, CopyBatch::Bounds{2, uint64_t{1} << 30, 100, kNoWait, background});
      for (int i = 0; i < 9; ++i) {
        const std::string name = run + "/" + std::to_string(i) + "/IMG.jpg";
        // Every third photo has the bytes of the first: the same copy.
        batch.addCopy(src(name), written(copier, name, run + "-IMG.jpg", i % 3 == 0 ? &same : nullptr));
        if (i % 4 == 1) batch.addLine("line after " + std::to_string(i) + "\n");
      }
      batch.finish();
      EXPECT_TRUE(batch.empty());
      output = captured.text();
    }
    std::string expected;
    int others = 0;  // the copies with other bytes take -1, -2, ...
    for (int i = 0; i < 9; ++i) {
      const std::string as = i % 3 == 0 ? run + "-IMG.jpg" : run + "-IMG-" + std::to_string(++others) + ".jpg";
      expected += done(src(run + "/" + std::to_string(i) + "/IMG.jpg"), dst(as));
      if (i % 4 == 1) expected += "line after " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(output, expected);
  }
  EXPECT_EQ(named().size(), 2u * 7u) << ::testing::PrintToString(named());
}

// Where each copy is flushed on its own, copies synced by the flush pool's
// threads are named in walk order as their syncs return: the lines and the
// names are those of copies synced as they are written, also where names
// are taken by copies still waiting for their sync, and where the group's
// bounds leave room for two copies waiting at a time.
TEST_F(CopyBatchTest, CopiesSyncedOnThreadsGiveTheSameLinesAndNames) {
  const std::string same = bytesOf("same");
  for (const size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
    const std::string run = std::string("t").append(std::to_string(threads));
    SCOPED_TRACE(run);
    PhotoCopier copier;
    FlushPool pool(threads);
    std::string output;
    {
      CapturedOutput captured;
      CopyBatch batch(copier, CopyBatch::Bounds{2, uint64_t{1} << 30, 100, kNoWait, true}, &pool);
      for (int i = 0; i < 12; ++i) {
        const std::string name = run + "/" + std::to_string(i) + "/IMG.jpg";
        // Every third photo has the bytes of the first: the same copy.
        batch.addCopy(src(name), written(copier, name, run + "-IMG.jpg", i % 3 == 0 ? &same : nullptr,
                                         FlushWay::eachFile, !pool.onTheSpot()));
        if (i % 5 == 1) batch.addLine("line after " + std::to_string(i) + "\n");
      }
      batch.finish();
      EXPECT_TRUE(batch.empty());
      output = captured.text();
    }
    std::string expected;
    int others = 0;  // the copies with other bytes take -1, -2, ...
    for (int i = 0; i < 12; ++i) {
      const std::string as = i % 3 == 0 ? run + "-IMG.jpg" : run + "-IMG-" + std::to_string(++others) + ".jpg";
      expected += done(src(run + "/" + std::to_string(i) + "/IMG.jpg"), dst(as));
      if (i % 5 == 1) expected += "line after " + std::to_string(i) + "\n";
      if (i % 3 != 0) {
        EXPECT_EQ(mondratest::readFile(dst(as)), bytesOf(run + "/" + std::to_string(i) + "/IMG.jpg"));
      }
    }
    EXPECT_EQ(output, expected);
    // Its times given once its sync returned, as on the spot.
    const struct stat copy = mondratest::lstatOf(dst(run + "-IMG-3.jpg"));
    const struct stat inline_ = mondratest::lstatOf(dst("t0-IMG-3.jpg"));
    EXPECT_EQ(copy.st_mtim.tv_sec, inline_.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, inline_.st_mtim.tv_nsec);
  }
  EXPECT_EQ(named().size(), 3u * 9u) << ::testing::PrintToString(named());
}

// Spare descriptors: half, or fewer, for month folders, half of the rest for
// each of the two groups of copies.
TEST(RunLimits, DescriptorsBoundTheFoldersAndTheCopiesHeld) {
  struct Case {
    size_t spare;
    size_t folders;
    size_t copies;
  };
  for (const Case& c : {Case{0, 8, 1}, Case{20, 10, 5}, Case{704, 240, 232}, Case{100000, 240, 2048}}) {
    SCOPED_TRACE(c.spare);
    const RunLimits limits = RunLimits::forSpareDescriptors(c.spare);
    EXPECT_EQ(limits.openFolders, c.folders);
    EXPECT_EQ(limits.groups.copies, c.copies);
    EXPECT_TRUE(limits.groups.background);
  }
}

}  // namespace

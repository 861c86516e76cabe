/*
 * Checks that copying a photo into a month folder gives the same bytes, times, mode and name
 * whichever system calls do the work, and that a failed copy leaves no file behind. Most tests
 * loop over one table of method sets, give each set its own copier, and compare the outcome with
 * the state of a temporary tree. Two tests fork a child, install a system-call filter there and
 * run the copier under it, so that refusals and failures can be forced on an ordinary file system;
 * the child can answer only through text sent over a pipe. The source's status must be taken
 * before the copy, because the copier compares the photo against it.
 */
#include "sorting/copy.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sorting/copy_batch.h"
#include "support/temp_tree.h"

namespace {

using mondratest::InDirectory;
using mondratest::TempTree;

// Number 0 gives the name unchanged; a higher number goes in as "-n" before the last dot, or at
// the end when there is no dot. So "a.b.jpeg" with 1 gives "a.b-1.jpeg". A leading or trailing dot
// counts like any other: ".jpg" becomes "-1.jpg" and "a." becomes "a-1.".
TEST(CandidateName, SplitsAtTheLastDot) {
  struct Case {
    const char* fileName;
    unsigned long n;
    const char* expected;
  };
  for (const Case& c : {Case{"IMG_1.JPG", 0, "IMG_1.JPG"}, Case{"IMG_1.JPG", 1, "IMG_1-1.JPG"},
                        Case{"IMG_1.JPG", 12, "IMG_1-12.JPG"}, Case{"a.b.jpeg", 1, "a.b-1.jpeg"},
                        Case{"noext", 2, "noext-2"}, Case{".jpg", 1, "-1.jpg"}, Case{"a.", 1, "a-1."}}) {
    EXPECT_EQ(candidateName(c.fileName, c.n), c.expected) << c.fileName << " " << c.n;
  }
}

// 2023-05-01 23:59:59.123 at +08:00.
const CaptureTime kCaptureTime{1682956799, 123000000, 28800};

// More than two of the copy's 128 KiB pieces, and not a whole number of them.
std::string photoBytes() {
  // 307217 bytes: two pieces of 131072 and a last one of 45073, so a loop that stops early or
  // rounds to whole pieces gives a wrong length.
  std::string bytes(300 * 1024 + 17, '\0');
  // The first bytes are 0, 16, 32, 49: neighbours differ, so a copy shifted by a byte does not
  // compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

// The name is the trace label and also becomes a file or folder name in the month folder, so it
// must be unique and hold no slash.
struct MethodCase {
  const char* name;
  CopyMethods methods;
};

// The named temporary cases switch off one more step each, so that every way of giving the copy
// its name gets its turn: link, rename without replacing, plain rename. The way the bytes are
// moved is varied separately, and the last case combines the plainest of both.
std::vector<MethodCase> methodCases() {
  return {
      {"all", CopyMethods{}},
      {"named temporary, link", CopyMethods{.unnamedTemporary = false}},
      {"named temporary, rename without replacing", CopyMethods{.unnamedTemporary = false, .hardLink = false}},
      {"named temporary, plain rename",
       CopyMethods{.unnamedTemporary = false, .hardLink = false, .renameNoReplace = false}},
      {"sendfile", CopyMethods{.kernelCopy = KernelCopy::sendfile}},
      {"read and write", CopyMethods{.kernelCopy = KernelCopy::none}},
      {"nothing but the plainest", CopyMethods{.unnamedTemporary = false,
                                               .hardLink = false,
                                               .renameNoReplace = false,
                                               .kernelCopy = KernelCopy::none}},
  };
}

// The ways in use, by the calls they make.
std::string describe(const CopyMethods& methods) {
  // Each naming way adds its word and a space, and the way of moving bytes closes the text without
  // one, so results compare as whole strings. With everything but read and write switched off, the
  // text is just "read/write". linkByDescriptor shows only while unnamed temporaries are in use.
  std::string text;
  if (methods.unnamedTemporary) text += methods.linkByDescriptor ? "O_TMPFILE+AT_EMPTY_PATH " : "O_TMPFILE+/proc ";
  if (methods.hardLink) text += "linkat ";
  if (methods.renameNoReplace) text += "renameat2 ";
  switch (methods.kernelCopy) {
    case KernelCopy::copyFileRange:
      return text + "copy_file_range";
    case KernelCopy::sendfile:
      return text + "sendfile";
    case KernelCopy::none:
      break;
  }
  return text + "read/write";
}

// A month folder and a photo to copy into it.
class CopyTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs; descriptors not yet
  // opened are then -1, and closing them changes nothing.
  void SetUp() override {
    tree_.write("photo.jpg", photoBytes());
    tree_.makeDirectory("month");
    photo_ = ::open(tree_.at("photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(photo_, 0);
    ASSERT_EQ(::fstat(photo_, &photoStatus_), 0);
    folder_ = ::open(tree_.at("month").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    ::close(photo_);
    ::close(folder_);
  }

  // A negative photo means the fixture's own descriptor. Another descriptor still goes with the
  // path and status of photo.jpg, which lets a test change only the way the photo was opened.
  CopyOutcome copy(PhotoCopier& copier, const std::string& fileName, const CaptureTime& captureTime = kCaptureTime,
                   int photo = -1) {
    const std::string path = tree_.at("photo.jpg");
    const std::string folderPath = tree_.at("month");
    return copier.copyFileWithTimestamp(CopySource{photo >= 0 ? photo : photo_, path, photoStatus_},
                                        CopyDestination{folder_, folderPath, fileName}, captureTime);
  }
  std::vector<std::string> monthFolder() const { return mondratest::listTree(tree_.at("month")); }

  TempTree tree_;
  int photo_ = -1;
  int folder_ = -1;
  // Taken once in SetUp and not refreshed, so a test that changes the photo must take a status of
  // its own.
  struct stat photoStatus_ {};
};

TEST_F(CopyTest, EveryWayMakesTheSameCopy) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    const std::string name = std::string(c.name) + ".jpg";
    // Wherever the photo's offset stands, the copy starts at its first byte.
    ASSERT_EQ(::lseek(photo_, 1000, SEEK_SET), 1000);
    const CopyOutcome outcome = copy(copier, name);
    EXPECT_TRUE(outcome.copied.has_value()) << outcome.copied.error().text;
    EXPECT_EQ(outcome.dstPath, tree_.at("month/" + name));
    EXPECT_EQ(mondratest::readFile(outcome.dstPath), photoBytes());
    const struct stat copied = mondratest::lstatOf(outcome.dstPath);
    EXPECT_TRUE(S_ISREG(copied.st_mode));
    // A second link would mean that a temporary name was left beside the final one.
    EXPECT_EQ(copied.st_nlink, 1u);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644, with 077 it is 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(copied.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(copied.st_mtim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(copied.st_mtim.tv_nsec, kCaptureTime.nanoseconds);
    EXPECT_EQ(copied.st_atim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(copied.st_atim.tv_nsec, kCaptureTime.nanoseconds);
    // This file system refuses none of them.
    EXPECT_EQ(describe(copier.methods()), describe(c.methods));
  }
  std::vector<std::string> expected;
  for (const MethodCase& c : methodCases()) expected.push_back(std::string(c.name) + ".jpg");
  // The folder listing is compared in sorted order, while the table is in order of its methods.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(monthFolder(), expected);  // and no temporary file
}

TEST_F(CopyTest, TheZeroTimeLeavesTheTimeOfTheWrite) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    // Taken before the copy and in whole seconds, so a copy made within the same second still
    // passes. A capture time from the past set by mistake would be lower and fail.
    const time_t before = ::time(nullptr);
    const CopyOutcome outcome = copy(copier, std::string(c.name) + ".jpg", zeroCaptureTime());
    ASSERT_TRUE(outcome.copied.has_value()) << outcome.copied.error().text;
    EXPECT_GE(mondratest::statOf(outcome.dstPath).st_mtim.tv_sec, before);
  }
}

TEST_F(CopyTest, NamesAlreadyTaken) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    const std::string sub = std::string("month/") + c.name;
    // Each name sets up one kind of conflict: other.jpg holds different bytes, same.jpg the
    // photo's bytes, link.jpg and link-1.jpg are both links, folder.jpg is a folder at the very
    // name asked for, and later-1.jpg is a folder at the next name to try.
    tree_.write(sub + "/other.jpg", "another photo");
    tree_.write(sub + "/same.jpg", photoBytes());
    // The target is resolved from the link's own folder, two levels below the root of the tree, so
    // both links do reach the photo. A copier that followed them would find equal bytes and take
    // the link for the copy.
    tree_.symlink("../../photo.jpg", sub + "/link.jpg");
    tree_.symlink("../../photo.jpg", sub + "/link-1.jpg");
    tree_.makeDirectory(sub + "/folder.jpg");
    tree_.write(sub + "/later.jpg", "another photo");
    tree_.makeDirectory(sub + "/later-1.jpg");
    const int folder = ::open(tree_.at(sub).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    PhotoCopier copier(c.methods);
    auto copyAs = [&](const std::string& name) {
      return copier.copyFileWithTimestamp(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                          CopyDestination{folder, tree_.at(sub), name}, kCaptureTime);
    };

    const CopyOutcome other = copyAs("other.jpg");
    EXPECT_EQ(other.dstPath, tree_.at(sub + "/other-1.jpg"));
    EXPECT_TRUE(other.copied.has_value());
    EXPECT_EQ(mondratest::readFile(tree_.at(sub + "/other.jpg")), "another photo");

    // The photo's own bytes under its name: that is the copy; only its times change.
    const ino_t sameInode = mondratest::lstatOf(tree_.at(sub + "/same.jpg")).st_ino;
    const CopyOutcome same = copyAs("same.jpg");
    EXPECT_EQ(same.dstPath, tree_.at(sub + "/same.jpg"));
    EXPECT_TRUE(same.copied.has_value());
    const struct stat sameStatus = mondratest::lstatOf(same.dstPath);
    // The same inode shows that the file was kept and not replaced by a fresh copy with equal
    // bytes.
    EXPECT_EQ(sameStatus.st_ino, sameInode);
    EXPECT_EQ(sameStatus.st_mtim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(sameStatus.st_atim.tv_nsec, kCaptureTime.nanoseconds);

    // Links are names taken, never followed, even when they lead to the photo.
    const CopyOutcome link = copyAs("link.jpg");
    EXPECT_EQ(link.dstPath, tree_.at(sub + "/link-2.jpg"));
    EXPECT_TRUE(S_ISLNK(mondratest::lstatOf(tree_.at(sub + "/link.jpg")).st_mode));
    EXPECT_TRUE(S_ISREG(mondratest::lstatOf(link.dstPath).st_mode));

    // A folder at the name asked for is an error, not a reason to try folder-1.jpg, and the
    // outcome still carries the path that failed.
    const CopyOutcome folderName = copyAs("folder.jpg");
    EXPECT_EQ(folderName.dstPath, tree_.at(sub + "/folder.jpg"));
    ASSERT_FALSE(folderName.copied.has_value());
    EXPECT_EQ(folderName.copied.error().text, "open " + tree_.at(sub + "/folder.jpg") + ": is a directory");

    // A folder at a later name is just a name taken.
    EXPECT_EQ(copyAs("later.jpg").dstPath, tree_.at(sub + "/later-2.jpg"));

    // Folders are listed with a trailing slash, and "-" sorts before ".", which puts later-2.jpg
    // ahead of later.jpg. The full listing also shows that no temporary file stayed behind.
    EXPECT_EQ(mondratest::listTree(tree_.at(sub)),
              (std::vector<std::string>{"folder.jpg/", "later-1.jpg/", "later-2.jpg", "later.jpg", "link-1.jpg",
                                        "link-2.jpg", "link.jpg", "other-1.jpg", "other.jpg", "same.jpg"}));
    ::close(folder);
  }
}

// The destination is the photo's own folder and name, so the copier finds equal bytes there and
// sets only the times. The inode and the bytes must stay the same: the photo must not be truncated
// or replaced by itself.
TEST_F(CopyTest, TheSourceMetAgainIsItsOwnCopy) {
  const int folder = ::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  PhotoCopier copier;
  const CopyOutcome outcome =
      copier.copyFileWithTimestamp(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                   CopyDestination{folder, tree_.path(), "photo.jpg"}, kCaptureTime);
  ::close(folder);
  EXPECT_TRUE(outcome.copied.has_value());
  EXPECT_EQ(outcome.dstPath, tree_.at("photo.jpg"));
  const struct stat status = mondratest::lstatOf(outcome.dstPath);
  EXPECT_EQ(status.st_ino, photoStatus_.st_ino);
  EXPECT_EQ(status.st_mtim.tv_nsec, kCaptureTime.nanoseconds);
  EXPECT_EQ(mondratest::readFile(outcome.dstPath), photoBytes());
}

// Writes past a size limit fail with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  // The limit and the signal handler belong to the whole process, so an object should live only as
  // long as the copy under test. SIGXFSZ has to be ignored first: by default it would end the
  // process at the write that crosses the limit, and no EFBIG would be seen.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, since an unprivileged process that
    // lowered it could not raise it again in the destructor.
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the signal gets its old handler back, so no write can meet the low
  // limit with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST_F(CopyTest, AFailedWriteLeavesNothing) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    CopyOutcome outcome;
    {
      // 65536 bytes is less than half of one 128 KiB piece, so the copy fails with part of the
      // photo already written. The block ends before the checks, so the limit does not apply to
      // what the test itself writes.
      const FileSizeLimit limit(64 * 1024);
      outcome = copy(copier, "a.jpg");
    }
    EXPECT_EQ(outcome.dstPath, tree_.at("month/a.jpg"));
    ASSERT_FALSE(outcome.copied.has_value());
    EXPECT_EQ(outcome.copied.error().text, "write " + tree_.at("month/a.jpg") + ": file too large");
    EXPECT_EQ(monthFolder(), std::vector<std::string>{});
  }
}

TEST_F(CopyTest, AFailedReadLeavesNothing) {
  // Opened for writing only, so reads fail with EBADF while the path, the size and the file itself
  // are as usual. There is no O_TRUNC, which keeps the photo's bytes.
  const int unreadable = ::open(tree_.at("photo.jpg").c_str(), O_WRONLY | O_CLOEXEC);
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    const CopyOutcome outcome = copy(copier, "a.jpg", kCaptureTime, unreadable);
    ASSERT_FALSE(outcome.copied.has_value());
    EXPECT_EQ(outcome.copied.error().text, "read " + tree_.at("photo.jpg") + ": bad file descriptor");
    EXPECT_EQ(monthFolder(), std::vector<std::string>{});
  }
  ::close(unreadable);
}

// The photo's status is taken before it is read; a photo that then grows,
// shrinks, is written over at the same size or is replaced under its name
// gives no copy, whichever way copies are made.
TEST_F(CopyTest, APhotoChangedSinceItsStatusGivesNoCopy) {
  const std::string path = tree_.at("photo.jpg");
  const std::string failure = "read " + path + ": the file changed while it was copied";
  // Each change is applied after the status is taken and before the copy starts, through the path
  // and not through the descriptor.
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"grown", [&] { ASSERT_EQ(::truncate(path.c_str(), photoStatus_.st_size + 1), 0); }},
      {"shrunk", [&] { ASSERT_EQ(::truncate(path.c_str(), photoStatus_.st_size - 1), 0); }},
      {"written over", [&] {
         std::string bytes = photoBytes();
         // One flipped bit is enough to make the bytes differ while the size stays the same.
         bytes[100] = static_cast<char>(bytes[100] ^ 1);
         mondratest::writeFile(path, bytes);
         // The rewrite could fall within the same clock tick as the first write and leave an equal
         // modification time. Setting it to 1000 seconds after the epoch makes it differ for
         // certain.
         const timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const MethodCase& m : methodCases()) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(m.name) + ", " + change.name);
      // The previous change left the photo altered, so each round starts from a freshly written
      // one with its own descriptor and status.
      tree_.write("photo.jpg", photoBytes());
      const int photo = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(photo, 0);
      struct stat before;
      ASSERT_EQ(::fstat(photo, &before), 0);
      change.apply();
      PhotoCopier copier(m.methods);
      const CopyOutcome outcome = copier.copyFileWithTimestamp(
          CopySource{photo, path, before}, CopyDestination{folder_, tree_.at("month"), "a.jpg"}, kCaptureTime);
      ::close(photo);
      ASSERT_FALSE(outcome.copied.has_value());
      EXPECT_EQ(outcome.copied.error().text, failure);
      EXPECT_EQ(outcome.dstPath, tree_.at("month/a.jpg"));
      EXPECT_EQ(monthFolder(), std::vector<std::string>{});
    }
  }
  // Replaced under its name by another file: the copy read the old one.
  tree_.write("photo.jpg", photoBytes());
  struct stat before = mondratest::lstatOf(path);
  // Shifting the inode number makes the status disagree with the file now at the path, as it would
  // after a replacement, without a second file being put there. Size and times still match, so
  // only the identity of the file can give the change away.
  before.st_ino += 1;
  PhotoCopier copier;
  const CopyOutcome outcome = copier.copyFileWithTimestamp(
      CopySource{photo_, path, before}, CopyDestination{folder_, tree_.at("month"), "a.jpg"}, kCaptureTime);
  ASSERT_FALSE(outcome.copied.has_value());
  EXPECT_EQ(outcome.copied.error().text, failure);
}

// A system call that a confined copy may not make as it asks: it fails with
// error or, for error 0, the process is killed with SIGSYS, as Android's
// system-call filter kills a process that makes a call outside its list.
struct Refused {
  // The last three look at one argument and apply only when the call number matches as well;
  // always looks at the number alone.
  enum Match { always, argIs, argIsNot, argHasBits };
  long call;
  int error;
  Match match = always;  // of the low 32 bits of argument arg with value
  unsigned arg = 0;
  uint32_t value = 0;
};

// No failing call reports error number 0, so it is free to mark a kill.
constexpr int kKilled = 0;

Refused refuse(long call, int error) { return {call, error}; }
// O_TMPFILE asked of openat.
Refused unnamedOpen(int error) { return {SYS_openat, error, Refused::argHasBits, 2, O_TMPFILE & ~O_DIRECTORY}; }
// The links, told apart by their flags: an unnamed temporary's from its
// descriptor or through /proc/self/fd, a named temporary's plain.
Refused descriptorLink(int error) { return {SYS_linkat, error, Refused::argIs, 4, AT_EMPTY_PATH}; }
// Argument 4, counted from 0, is the flags of linkat. Matching its exact value lets a test refuse
// one kind of link and leave the other two working.
Refused procLink(int error) { return {SYS_linkat, error, Refused::argIs, 4, AT_SYMLINK_FOLLOW}; }
Refused namedLink(int error) { return {SYS_linkat, error, Refused::argIs, 4, 0}; }

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Marks a machine for which no filter is built; runConfined then reports itself unavailable and
// the tests that need it are skipped.
constexpr uint32_t kAuditArch = 0;
#endif

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
// The two offsets count the instructions to skip after this one: 0 goes on with the next, 1 jumps
// over it.
sock_filter jump(uint16_t code, uint32_t k, uint8_t ifTrue, uint8_t ifFalse) {
  return sock_filter{code, ifTrue, ifFalse, k};
}

// The program checks the machine, then tries the refusals in order, and the first that matches
// decides. For each it loads the call number, compares it, tests the argument if there is a
// condition, and returns the verdict; a call that matches none of them is allowed.
std::vector<sock_filter> filterProgram(const std::vector<Refused>& refusals) {
  std::vector<sock_filter> program;
  auto load = [&](size_t offset) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offset)));
  };
  load(offsetof(seccomp_data, arch));
  // Call numbers mean something only for one architecture. On a match the next instruction, which
  // allows the call, is skipped and the refusals are tried; calls of another architecture are let
  // through.
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const Refused& r : refusals) {
    const bool conditional = r.match != Refused::always;
    // Loaded again for each refusal, because the argument test of the one before may have replaced
    // the number in the accumulator.
    load(offsetof(seccomp_data, nr));
    // A different call must land on the next refusal. That skips three instructions when there is
    // a condition (load, test, return) and one when there is only the return, so these counts must
    // change with the code below.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.call), 0, conditional ? 3 : 1));
    if (conditional) {
      // The low half of the argument: these machines are little-endian.
      load(offsetof(seccomp_data, args) + 8 * r.arg);
      if (r.match == Refused::argHasBits) {
        // True when any of the bits is set. This is why unnamedOpen takes O_DIRECTORY out of
        // O_TMPFILE: with it left in, plain opens of a folder would be refused too.
        program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, r.value, 0, 1));
      } else {
        const bool is = r.match == Refused::argIs;
        // Going on with the next instruction reaches the verdict and skipping one passes it over,
        // so argIs and argIsNot differ only in which outcome skips.
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, r.value, is ? 0 : 1, is ? 1 : 0));
      }
    }
    // The error number travels in the low 16 bits of the verdict: EIO, which is 5, gives
    // SECCOMP_RET_ERRNO with 5 in its data. The call is then not carried out at all, and its
    // caller sees -1 with that errno.
    program.push_back(statement(
        BPF_RET | BPF_K, r.error == kKilled ? SECCOMP_RET_KILL_PROCESS
                                            : SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Runs work in a child process whose calls are refused as given, and returns
// what work returned, or how the child ended. Sets unavailable (with the
// reason as the result) where no filter can be installed.
std::string runConfined(const std::vector<Refused>& refusals, const std::function<std::string()>& work,
                        bool& unavailable) {
  unavailable = false;
  if (kAuditArch == 0) {
    unavailable = true;
    return "no system-call filter for this machine in the test";
  }
  std::vector<sock_filter> program = filterProgram(refusals);
  // The child's memory is its own after the fork, so the pipe is the only way for its result to
  // come back.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // This only points at the instructions, so program has to stay alive until the filter is
    // installed.
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    std::string result;
    int status = 0;
    // Without new privileges ruled out, the kernel refuses a filter from an unprivileged process.
    // Neither step can be undone, which is why they happen in a child and not in the test process.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
      result = std::string("cannot install a system-call filter: ") + std::strerror(errno);
      // Exit status 2 tells the parent that the text is the reason why no filter could be
      // installed and not a result of work.
      status = 2;
    } else {
      result = work();
    }
    // A write to a pipe may take only part of the text, so the rest is sent until all is out. The
    // child then leaves through _exit, which runs no exit handlers and flushes no output buffers
    // inherited from the test process.
    for (size_t done = 0; done < result.size();) {
      const ssize_t put = ::write(report[1], result.data() + done, result.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    ::_exit(status);
  }
  ::close(report[1]);
  // The pipe is emptied before the child is waited for: a child with more text than the pipe holds
  // would otherwise block in write while the parent blocked in waitpid. The parent's own write end
  // must be closed by now, or the end of the file would not come.
  std::string result;
  char piece[4096];
  for (ssize_t got; (got = ::read(report[0], piece, sizeof piece)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    result.append(piece, static_cast<size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A call marked kKilled ends here with SIGSYS. The signal number goes into the result, so the
  // comparison in the test fails and shows what happened.
  if (WIFSIGNALED(status)) return result + "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) unavailable = true;
  return result;
}

// What each file system refusal falls back to, forced by failing the call as
// that storage fails it; and the calls each way must never make, by killing
// the process at them. Where the photo's bytes are meant to be copied inside
// the kernel, pread fails, so a copy made through read and write would show.
TEST_F(CopyTest, EachRefusalFallsBack) {
  // Three starting points for the cases, followed by the descriptions expected once the refused
  // ways have been dropped.
  const CopyMethods all;
  const CopyMethods named{.unnamedTemporary = false};
  const CopyMethods bySendfile{.kernelCopy = KernelCopy::sendfile};
  const char* const every = "O_TMPFILE+AT_EMPTY_PATH linkat renameat2 copy_file_range";
  const char* const byProc = "O_TMPFILE+/proc linkat renameat2 copy_file_range";
  const char* const noUnnamed = "linkat renameat2 copy_file_range";
  const char* const noLinks = "renameat2 copy_file_range";
  const char* const byReadWrite = "O_TMPFILE+AT_EMPTY_PATH linkat renameat2 read/write";
  struct Case {
    const char* name;
    CopyMethods methods;
    std::vector<Refused> refusals;
    // What the copier's methods must read after the copy: a refused way is gone, so later copies
    // do not try it again, while a way that merely failed is still there.
    const char* methodsAfter;
    const char* operation = nullptr;  // of the failure "<operation> <target>: <reason>"
    const char* reason = nullptr;
  };
  // The same error can count differently by place. EACCES on the /proc link is a refusal: the
  // unnamed temporary is given up and the copy succeeds through a named one. EACCES on a named
  // link is a failure: the copy is reported as "open" with "permission denied" and linkat stays in
  // use. With "/proc missing", both links of the unnamed temporary give ENOENT, which leaves
  // "linkat renameat2 copy_file_range".
  const std::vector<Case> cases = {
      {"the default: O_TMPFILE linked from its descriptor, bytes by copy_file_range",
       all,
       {refuse(SYS_pread64, EIO), refuse(SYS_sendfile, kKilled), namedLink(kKilled), procLink(kKilled),
        refuse(SYS_renameat2, kKilled), refuse(SYS_renameat, kKilled)},
       every},
      {"sendfile, chosen",
       bySendfile,
       {refuse(SYS_pread64, EIO), refuse(SYS_copy_file_range, kKilled)},
       "O_TMPFILE+AT_EMPTY_PATH linkat renameat2 sendfile"},
      {"an old phone's shared storage: no O_TMPFILE, links, RENAME_NOREPLACE or copy_file_range",
       all,
       {unnamedOpen(EOPNOTSUPP), refuse(SYS_linkat, EPERM), refuse(SYS_renameat2, EINVAL),
        refuse(SYS_copy_file_range, ENOSYS)},
       "read/write"},

      {"O_TMPFILE not supported", all, {unnamedOpen(EOPNOTSUPP)}, noUnnamed},
      {"O_TMPFILE unknown to the kernel", all, {unnamedOpen(EISDIR)}, noUnnamed},
      {"O_TMPFILE invalid here", all, {unnamedOpen(EINVAL)}, noUnnamed},
      {"link from the descriptor refused (before Linux 6.10)", all, {descriptorLink(ENOENT)}, byProc},
      {"/proc link denied (SELinux, hidepid)", all, {descriptorLink(ENOENT), procLink(EACCES)}, noUnnamed},
      {"/proc missing", all, {descriptorLink(ENOENT), procLink(ENOENT)}, noUnnamed},
      {"links not permitted", all, {refuse(SYS_linkat, EPERM)}, noLinks},
      {"links not supported", all, {refuse(SYS_linkat, EOPNOTSUPP)}, noLinks},
      {"links across mounts", all, {refuse(SYS_linkat, EXDEV)}, noLinks},
      {"links missing", all, {refuse(SYS_linkat, ENOSYS)}, noLinks},
      {"RENAME_NOREPLACE not supported", named, {namedLink(EPERM), refuse(SYS_renameat2, EINVAL)}, "copy_file_range"},
      {"renameat2 missing", named, {namedLink(EPERM), refuse(SYS_renameat2, ENOSYS)}, "copy_file_range"},
      {"copy_file_range across file systems", all, {refuse(SYS_copy_file_range, EXDEV)}, byReadWrite},
      {"copy_file_range invalid here", all, {refuse(SYS_copy_file_range, EINVAL)}, byReadWrite},
      {"copy_file_range missing", all, {refuse(SYS_copy_file_range, ENOSYS)}, byReadWrite},
      {"sendfile invalid here", bySendfile, {refuse(SYS_sendfile, EINVAL)}, byReadWrite},

      // Failures, not refusals: the way is kept.
      {"copy_file_range failing once", all, {refuse(SYS_copy_file_range, EIO)}, every},
      {"O_TMPFILE on a full disk", all, {unnamedOpen(ENOSPC)}, every, "open", "no space left on device"},
      {"link from the descriptor failing", all, {descriptorLink(EIO)}, every, "open", "input/output error"},
      {"/proc link failing", all, {descriptorLink(ENOENT), procLink(EIO)}, byProc, "open", "input/output error"},
      {"link denied", named, {namedLink(EACCES)}, noUnnamed, "open", "permission denied"},
      // Storage that reports write-back errors at close: no copy keeps the name.
      {"close failing once linked", all, {refuse(SYS_close, EIO)}, every, "close", "input/output error"},
      {"close failing on a named temporary", named, {refuse(SYS_close, EIO)}, noUnnamed, "close",
       "input/output error"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Folders are numbered because some of the case names contain slashes.
    const std::string sub = "month/" + std::to_string(i);
    tree_.makeDirectory(sub);
    const int folder = ::open(tree_.at(sub).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    bool unavailable = false;
    const std::string report = runConfined(
        c.refusals,
        [&] {
          // Created inside the child, so each case starts with its full set of methods. What the
          // copier learns is lost with the child, so its methods are put into the text as well.
          PhotoCopier copier(c.methods);
          const CopyOutcome outcome =
              copier.copyFileWithTimestamp(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                           CopyDestination{folder, tree_.at(sub), "a.jpg"}, kCaptureTime);
          return (!outcome.copied ? outcome.copied.error().text : std::string("copied")) + " to " + outcome.dstPath +
                 "; " + describe(copier.methods());
        },
        unavailable);
    ::close(folder);
    // A machine that cannot install the filter cannot run the remaining cases either, so the whole
    // test is skipped at the first one.
    if (unavailable) GTEST_SKIP() << report;
    const std::string target = tree_.at(sub + "/a.jpg");
    // For "O_TMPFILE on a full disk" this gives "open", the target and "no space left on device";
    // a case without an operation expects "copied".
    const std::string outcome =
        c.operation ? std::string(c.operation) + " " + target + ": " + c.reason : std::string("copied");
    EXPECT_EQ(report, outcome + " to " + target + "; " + c.methodsAfter);
    // A failed copy must leave the folder empty, without the final name and without a temporary.
    // The checks below apply only to copies that were made.
    if (c.operation) {
      EXPECT_EQ(mondratest::listTree(tree_.at(sub)), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(mondratest::listTree(tree_.at(sub)), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(mondratest::readFile(target), photoBytes());
    const struct stat copied = mondratest::lstatOf(target);
    EXPECT_EQ(copied.st_nlink, 1u);
    EXPECT_EQ(copied.st_mtim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(copied.st_mtim.tv_nsec, kCaptureTime.nanoseconds);
  }
}

// A flush that fails: each copy held is synced alone to tell the good ones
// from the bad, which are reported and leave nothing; a name that cannot be
// made durable is reported, its copy (durable) kept.
TEST_F(CopyTest, FailedFlushes) {
  struct Case {
    const char* name;
    FlushWay way;
    std::vector<Refused> refusals;
    // DST in the text is replaced by each copy's own path before the comparison.
    const char* failure;      // of every copy, or null
    bool named;               // the copies keep their names
  };
  // In the first case the flush of the whole file system fails, but syncing each copy succeeds, so
  // all three count as done. In the second that sync fails as well, and the copies are removed. In
  // the third only the flush for the names fails: the copies are reported as failed, yet their
  // names stay.
  const std::vector<Case> cases = {
      {"syncfs fails, each copy alone does not", FlushWay::fileSystem, {refuse(SYS_syncfs, EIO)}, nullptr, true},
      {"syncfs and each copy alone fail",
       FlushWay::fileSystem,
       {refuse(SYS_syncfs, EIO), refuse(SYS_fdatasync, EIO)},
       "write DST: input/output error",
       false},
      {"the device's flush fails for the names", FlushWay::fileSystemThenDevice, {refuse(SYS_fsync, EIO)},
       "write DST: input/output error", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sub = "month/flush-" + std::to_string(i);
    tree_.makeDirectory(sub);
    const std::string folderPath = tree_.at(sub);
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    bool unavailable = false;
    const std::string report = runConfined(
        c.refusals,
        [&] {
          // The batch reports on standard output, so descriptor 1 is pointed at a file in memory.
          // This happens in the child and leaves the test's own output alone.
          const int captured = ::memfd_create("stdout", 0);
          ::dup2(captured, 1);
          PhotoCopier copier;
          {
            // The inner block ends the batch before the captured text is read, so whatever its
            // destructor still flushes and reports is included.
            CopyBatch batch(copier, CopyBatch::Bounds{10, uint64_t{1} << 30, 100, std::chrono::hours(1)});
            for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
              CopyStep step = copier.writeCopy(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                               CopyDestination{folder, folderPath, name, c.way}, kCaptureTime, true);
              // Only a copy that was written and still awaits its flush goes into the batch. Any
              // other step adds nothing, and its missing line would make the comparison below
              // fail.
              if (auto* written = std::get_if<WrittenCopy>(&step)) batch.addCopy("SRC", std::move(*written));
            }
          }
          std::string text(4096, '\0');
          // Reading at offset 0 is needed because descriptor 1 shares its offset with captured and
          // has moved it to the end of the text. A failed read gives -1, which is raised to 0 so
          // that it yields an empty text and not a huge size.
          text.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(captured, text.data(), text.size(), 0))));
          return text;
        },
        unavailable);
    ::close(folder);
    if (unavailable) GTEST_SKIP() << report;
    // One line is expected for each copy, in the order in which the copies were added.
    std::string expected;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      const std::string dst = folderPath + "/" + name;
      if (c.failure == nullptr) {
        expected += "已处理: SRC -> " + dst + "\n";
      } else {
        std::string failure = c.failure;
        failure.replace(failure.find("DST"), 3, dst);
        expected += "复制文件失败: SRC -> " + dst + ", 错误: " + failure + "\n";
      }
    }
    EXPECT_EQ(report, expected);
    const std::vector<std::string> named = {"a.jpg", "b.jpg", "c.jpg"};
    // The names stay when the copies succeed and also in the third case, where the report is a
    // failure but the copy is kept.
    EXPECT_EQ(mondratest::listTree(folderPath), c.named ? named : std::vector<std::string>{});
  }
}

// The benchmark measures these, and phones use them too: every way.
TEST(CopyMethods, TheDefaultUsesEveryWay) {
  EXPECT_EQ(describe(CopyMethods{}), "O_TMPFILE+AT_EMPTY_PATH linkat renameat2 copy_file_range");
}

// This form takes two whole paths and opens the source and the target folder itself. A source that
// does not exist is reported under its own path, not under the destination's.
TEST(CopyBetweenPaths, OpensBothEnds) {
  TempTree tree;
  tree.write("a.jpg", "bytes");
  tree.makeDirectory("out");
  const CopyOutcome copied = copyFileWithTimestamp(tree.at("a.jpg"), tree.at("out/b.jpg"), kCaptureTime);
  EXPECT_TRUE(copied.copied.has_value());
  EXPECT_EQ(mondratest::readFile(tree.at("out/b.jpg")), "bytes");
  const CopyOutcome missing = copyFileWithTimestamp(tree.at("none.jpg"), tree.at("out/c.jpg"), kCaptureTime);
  ASSERT_FALSE(missing.copied.has_value());
  EXPECT_EQ(missing.copied.error().text, "open " + tree.at("none.jpg") + ": no such file or directory");
}

}  // namespace

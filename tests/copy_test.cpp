#include "copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace {

using mondratest::TempTree;

class InDirectory {
 public:
  explicit InDirectory(const std::string& path) {
    if (::getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
    EXPECT_EQ(::chdir(path.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(::chdir(saved_), 0); }

 private:
  char saved_[4096];
};

TEST(MakeDirectories, CreatesParentsAndNamesWhereItFailed) {
  struct Case {
    const char* name;
    const char* path;
    const char* failure;  // null: succeeds, and path is then a directory
  };
  const std::vector<Case> cases = {
      {"nested", "a/b/c", nullptr},
      {"existing", "a/b", nullptr},
      {"trailing slashes", "t/u//", nullptr},
      {"dot and double slash", "d//e/./f", nullptr},
      {"through a link to a folder", "folder-link/inside", nullptr},
      {"a parent is a file", "file.txt/x/y", "mkdir file.txt: not a directory"},
      {"the path is a file", "file.txt", "mkdir file.txt: not a directory"},
      {"a link to a file", "file-link", "mkdir file-link: not a directory"},
      {"a dangling link", "dangling/x", "mkdir dangling: file exists"},
  };
  TempTree tree;
  tree.makeDirectory("folder");
  tree.write("file.txt", "");
  tree.symlink("folder", "folder-link");
  tree.symlink("file.txt", "file-link");
  tree.symlink("nowhere", "dangling");
  const InDirectory inTree(tree.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> made = makeDirectories(c.path, 0755);
    if (c.failure == nullptr) {
      EXPECT_TRUE(made.has_value()) << made.error().text;
      EXPECT_TRUE(S_ISDIR(mondratest::statOf(c.path).st_mode));
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text, c.failure);
    }
  }
  EXPECT_TRUE(S_ISDIR(mondratest::lstatOf("folder/inside").st_mode));
  EXPECT_FALSE(mondratest::exists("nowhere"));
}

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
  std::string bytes(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

struct MethodCase {
  const char* name;
  CopyMethods methods;
};

std::vector<MethodCase> methodCases() {
  return {
      {"all", CopyMethods{}},
      {"named temporary, link", CopyMethods{.unnamedTemporary = false}},
      {"named temporary, rename without replacing", CopyMethods{.unnamedTemporary = false, .hardLink = false}},
      {"named temporary, plain rename",
       CopyMethods{.unnamedTemporary = false, .hardLink = false, .renameNoReplace = false}},
      {"read and write", CopyMethods{.kernelCopy = false}},
      {"nothing but the plainest", CopyMethods{false, false, false, false}},
  };
}

bool sameMethods(const CopyMethods& a, const CopyMethods& b) {
  return a.unnamedTemporary == b.unnamedTemporary && a.hardLink == b.hardLink &&
         a.renameNoReplace == b.renameNoReplace && a.kernelCopy == b.kernelCopy;
}

// A month folder and a photo to copy into it.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("photo.jpg", photoBytes());
    tree_.makeDirectory("month");
    photo_ = ::open(tree_.at("photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(photo_, 0);
    ASSERT_EQ(::fstat(photo_, &photoStatus_), 0);
    folder_ = ::open(tree_.at("month").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    ::close(photo_);
    ::close(folder_);
  }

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
    EXPECT_FALSE(outcome.failure.has_value()) << outcome.failure->text;
    EXPECT_EQ(outcome.dstPath, tree_.at("month/" + name));
    EXPECT_EQ(mondratest::readFile(outcome.dstPath), photoBytes());
    const struct stat copied = mondratest::lstatOf(outcome.dstPath);
    EXPECT_TRUE(S_ISREG(copied.st_mode));
    EXPECT_EQ(copied.st_nlink, 1u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(copied.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(copied.st_mtim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(copied.st_mtim.tv_nsec, kCaptureTime.nanoseconds);
    EXPECT_EQ(copied.st_atim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(copied.st_atim.tv_nsec, kCaptureTime.nanoseconds);
    // This file system refuses none of them.
    EXPECT_TRUE(sameMethods(copier.methods(), c.methods));
  }
  std::vector<std::string> expected;
  for (const MethodCase& c : methodCases()) expected.push_back(std::string(c.name) + ".jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(monthFolder(), expected);  // and no temporary file
}

TEST_F(CopyTest, TheZeroTimeLeavesTheTimeOfTheWrite) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    const time_t before = ::time(nullptr);
    const CopyOutcome outcome = copy(copier, std::string(c.name) + ".jpg", zeroCaptureTime());
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->text;
    EXPECT_GE(mondratest::statOf(outcome.dstPath).st_mtim.tv_sec, before);
  }
}

TEST_F(CopyTest, NamesAlreadyTaken) {
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    const std::string sub = std::string("month/") + c.name;
    tree_.write(sub + "/other.jpg", "another photo");
    tree_.write(sub + "/same.jpg", photoBytes());
    tree_.symlink("../../photo.jpg", sub + "/link.jpg");
    tree_.symlink("../../photo.jpg", sub + "/link-1.jpg");
    tree_.makeDirectory(sub + "/folder.jpg");
    tree_.write(sub + "/later.jpg", "another photo");
    tree_.makeDirectory(sub + "/later-1.jpg");
    const int folder = ::open(tree_.at(sub).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    PhotoCopier copier(c.methods);
    auto copyAs = [&](const std::string& name) {
      return copier.copyFileWithTimestamp(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                          CopyDestination{folder, tree_.at(sub), name}, kCaptureTime);
    };

    const CopyOutcome other = copyAs("other.jpg");
    EXPECT_EQ(other.dstPath, tree_.at(sub + "/other-1.jpg"));
    EXPECT_FALSE(other.failure.has_value());
    EXPECT_EQ(mondratest::readFile(tree_.at(sub + "/other.jpg")), "another photo");

    // The photo's own bytes under its name: that is the copy; only its times change.
    const ino_t sameInode = mondratest::lstatOf(tree_.at(sub + "/same.jpg")).st_ino;
    const CopyOutcome same = copyAs("same.jpg");
    EXPECT_EQ(same.dstPath, tree_.at(sub + "/same.jpg"));
    EXPECT_FALSE(same.failure.has_value());
    const struct stat sameStatus = mondratest::lstatOf(same.dstPath);
    EXPECT_EQ(sameStatus.st_ino, sameInode);
    EXPECT_EQ(sameStatus.st_mtim.tv_sec, kCaptureTime.seconds);
    EXPECT_EQ(sameStatus.st_atim.tv_nsec, kCaptureTime.nanoseconds);

    // Links are names taken, never followed, even when they lead to the photo.
    const CopyOutcome link = copyAs("link.jpg");
    EXPECT_EQ(link.dstPath, tree_.at(sub + "/link-2.jpg"));
    EXPECT_TRUE(S_ISLNK(mondratest::lstatOf(tree_.at(sub + "/link.jpg")).st_mode));
    EXPECT_TRUE(S_ISREG(mondratest::lstatOf(link.dstPath).st_mode));

    const CopyOutcome folderName = copyAs("folder.jpg");
    EXPECT_EQ(folderName.dstPath, tree_.at(sub + "/folder.jpg"));
    ASSERT_TRUE(folderName.failure.has_value());
    EXPECT_EQ(folderName.failure->text, "open " + tree_.at(sub + "/folder.jpg") + ": is a directory");

    // A folder at a later name is just a name taken.
    EXPECT_EQ(copyAs("later.jpg").dstPath, tree_.at(sub + "/later-2.jpg"));

    EXPECT_EQ(mondratest::listTree(tree_.at(sub)),
              (std::vector<std::string>{"folder.jpg/", "later-1.jpg/", "later-2.jpg", "later.jpg", "link-1.jpg",
                                        "link-2.jpg", "link.jpg", "other-1.jpg", "other.jpg", "same.jpg"}));
    ::close(folder);
  }
}

TEST_F(CopyTest, TheSourceMetAgainIsItsOwnCopy) {
  const int folder = ::open(tree_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  PhotoCopier copier;
  const CopyOutcome outcome =
      copier.copyFileWithTimestamp(CopySource{photo_, tree_.at("photo.jpg"), photoStatus_},
                                   CopyDestination{folder, tree_.path(), "photo.jpg"}, kCaptureTime);
  ::close(folder);
  EXPECT_FALSE(outcome.failure.has_value());
  EXPECT_EQ(outcome.dstPath, tree_.at("photo.jpg"));
  const struct stat status = mondratest::lstatOf(outcome.dstPath);
  EXPECT_EQ(status.st_ino, photoStatus_.st_ino);
  EXPECT_EQ(status.st_mtim.tv_nsec, kCaptureTime.nanoseconds);
  EXPECT_EQ(mondratest::readFile(outcome.dstPath), photoBytes());
}

// Writes past a size limit fail with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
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
      const FileSizeLimit limit(64 * 1024);
      outcome = copy(copier, "a.jpg");
    }
    EXPECT_EQ(outcome.dstPath, tree_.at("month/a.jpg"));
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->text, "write " + tree_.at("month/a.jpg") + ": file too large");
    EXPECT_EQ(monthFolder(), std::vector<std::string>{});
  }
}

TEST_F(CopyTest, AFailedReadLeavesNothing) {
  const int unreadable = ::open(tree_.at("photo.jpg").c_str(), O_WRONLY | O_CLOEXEC);
  for (const MethodCase& c : methodCases()) {
    SCOPED_TRACE(c.name);
    PhotoCopier copier(c.methods);
    const CopyOutcome outcome = copy(copier, "a.jpg", kCaptureTime, unreadable);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->text, "read " + tree_.at("photo.jpg") + ": bad file descriptor");
    EXPECT_EQ(monthFolder(), std::vector<std::string>{});
  }
  ::close(unreadable);
}

TEST(CopyBetweenPaths, OpensBothEnds) {
  TempTree tree;
  tree.write("a.jpg", "bytes");
  tree.makeDirectory("out");
  const CopyOutcome copied = copyFileWithTimestamp(tree.at("a.jpg"), tree.at("out/b.jpg"), kCaptureTime);
  EXPECT_FALSE(copied.failure.has_value());
  EXPECT_EQ(mondratest::readFile(tree.at("out/b.jpg")), "bytes");
  const CopyOutcome missing = copyFileWithTimestamp(tree.at("none.jpg"), tree.at("out/c.jpg"), kCaptureTime);
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->text, "open " + tree.at("none.jpg") + ": no such file or directory");
}

}  // namespace

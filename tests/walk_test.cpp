/*
 * Builds real directory trees, walks them with walkTree and compares the visits with an exact
 * list, so both the order and the set of entries are checked. Most tests go through visitsOf,
 * which turns each visit into a line of text; the others pass their own visitor to change the
 * tree, stop the walk or open files during it. Tests with relative roots change the working
 * directory for the rest of their scope, and declare the tree first so that the directory is left
 * before the tree is removed.
 */
#include "sorting/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace {

using mondratest::InDirectory;
using mondratest::TempTree;

// "path kind" per visit, kind being dir, file, link or the failure's text.
std::vector<std::string> visitsOf(const std::string& root) {
  std::vector<std::string> visits;
  const Result<void> ended = walkTree(root, [&](const WalkEntry& entry) -> Result<void> {
    std::string kind;
    // A failed entry carries no stat data, so this test has to come before the branches that read
    // entry.info.
    if (entry.failure != nullptr) {
      EXPECT_EQ(entry.info, nullptr);
      kind = "! " + entry.failure->text;
    } else if (S_ISDIR(entry.info->st_mode)) {
      kind = "dir";
    } else if (S_ISLNK(entry.info->st_mode)) {
      kind = "link";
    } else {
      kind = "file";
    }
    visits.push_back(entry.path + " " + kind);
    return {};
  });
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(ended.has_value()) << ended.error().text;
  return visits;
}

int openDescriptors() {
  int count = 0;
  // The count includes "." and ".." and the descriptor of this listing itself, so it is of use
  // only when compared with another count taken the same way.
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

TEST(Walk, DirectoriesFirstThenNamesInByteOrder) {
  TempTree tree;
  for (const char* name : {"root/B.txt", "root/a/x", "root/a.txt", "root/a0", "root/img10.jpg", "root/img2.jpg",
                           "root/\xFF", "root/new\nline"}) {
    tree.write(name, "");
  }
  tree.symlink("a", "root/link");
  const InDirectory inTree(tree.path());
  // Siblings are sorted by name and a directory's contents follow it at once. Sorting whole paths
  // would put a.txt before a/x, since '.' is below '/'. Bytes compare as unsigned, which puts \xFF
  // last, and digits are not read as numbers, so img10 comes before img2.
  const std::vector<std::string> below = {"B.txt file", "a dir",          "a/x file",      "a.txt file",
                                          "a0 file",    "img10.jpg file", "img2.jpg file", "link link",
                                          "new\nline file", "\xFF file"};
  struct Form {
    std::string root;
    std::string rootShown;
    std::string prefix;
  };
  // The root itself is reported as it was given, while the paths below it use a tidied prefix:
  // "./root/" and "root//a/.." both lead to "root/".
  for (const Form& form : {Form{"root", "root", "root/"}, Form{"./root/", "./root/", "root/"},
                           Form{"root//a/..", "root//a/..", "root/"}, Form{tree.at("root"), tree.at("root"),
                                                                            tree.at("root/")}}) {
    SCOPED_TRACE(form.root);
    std::vector<std::string> expected = {form.rootShown + " dir"};
    for (const std::string& visit : below) expected.push_back(form.prefix + visit);
    EXPECT_EQ(visitsOf(form.root), expected);
  }
  // From inside the root, "." adds no prefix at all. The two directory guards unwind in reverse
  // order, so each returns to the place it left.
  const InDirectory inRoot(tree.at("root"));
  std::vector<std::string> expected = {". dir"};
  expected.insert(expected.end(), below.begin(), below.end());
  EXPECT_EQ(visitsOf("."), expected);
}

TEST(Walk, RootForms) {
  TempTree tree;
  tree.write("photos/a.jpg", "");
  tree.write("file.txt", "");
  tree.symlink("photos", "link");
  const InDirectory inTree(tree.path());
  EXPECT_EQ(visitsOf("photos/a.jpg"), std::vector<std::string>{"photos/a.jpg file"});
  EXPECT_EQ(visitsOf("link"), std::vector<std::string>{"link link"});
  // A trailing slash makes the system resolve the link, so the root is now a directory and is
  // entered; without it the link is one visit and is not followed.
  EXPECT_EQ(visitsOf("link/"), (std::vector<std::string>{"link/ dir", "link/a.jpg file"}));
  // A root that cannot be examined is a visit with a failure, not a failed walk: visitsOf also
  // expects the walk to end well.
  EXPECT_EQ(visitsOf("missing"), std::vector<std::string>{"missing ! lstat missing: no such file or directory"});
  EXPECT_EQ(visitsOf("file.txt/x"), std::vector<std::string>{"file.txt/x ! lstat file.txt/x: not a directory"});
}

TEST(Walk, ADirectoryIsListedWhenReached) {
  TempTree tree;
  tree.makeDirectory("root/a");
  tree.makeDirectory("root/b");
  std::vector<std::string> visits;
  (void)walkTree(tree.at("root"), [&](const WalkEntry& entry) -> Result<void> {
    visits.push_back(entry.path.substr(tree.path().size()));
    if (entry.path == tree.at("root/a")) {
      mondratest::writeFile(tree.at("root/a/late"), "");   // a is listed already
      mondratest::writeFile(tree.at("root/b/early"), "");  // b is not yet
    }
    return {};
  });
  EXPECT_EQ(visits, (std::vector<std::string>{"/root", "/root/a", "/root/b", "/root/b/early"}));
}

TEST(Walk, AVisitorFailureEndsTheWalk) {
  TempTree tree;
  tree.write("root/a", "");
  tree.write("root/b", "");
  std::vector<std::string> visits;
  // The path is recorded before the failure is returned, so root/a is in the list and root/b, next
  // in order, is not. The visitor's error comes back from walkTree with its text unchanged.
  const Result<void> ended = walkTree(tree.at("root"), [&](const WalkEntry& entry) -> Result<void> {
    visits.push_back(entry.path);
    if (entry.path == tree.at("root/a")) return fail("stop here");
    return {};
  });
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text, "stop here");
  EXPECT_EQ(visits, (std::vector<std::string>{tree.at("root"), tree.at("root/a")}));
}

// Deeper than PATH_MAX and than the walk keeps descriptors for: every entry
// is still reached, and its directory descriptor and name open it.
TEST(Walk, TreeOfAnyDepth) {
  TempTree tree;
  tree.makeDirectory("root");
  tree.write("root/zz-after", "after");
  const std::string level(40, 'd');
  const int levels = 150;
  // The tree is built through descriptors because its full path, 4 + 150 * 41 = 6154 bytes, is too
  // long for one system call. Each new level is opened before its parent is closed, so the build
  // holds few descriptors.
  int dirFd = ::open(tree.at("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dirFd, level.c_str(), 0755), 0);
    if (i % 10 == 0) {
      // A file beside each tenth directory, visited after it on the way back up.
      const int file = ::openat(dirFd, "e", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(file, "x", 1), 1);
      ::close(file);
    }
    const int next = ::openat(dirFd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dirFd);
    dirFd = next;
  }
  const int bottom = ::openat(dirFd, "bottom.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(bottom, "bottom", 6), 6);
  ::close(bottom);
  ::close(dirFd);

  const InDirectory inTree(tree.path());
  const int descriptorsBefore = openDescriptors();
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  (void)walkTree("root", [&](const WalkEntry& entry) -> Result<void> {
    EXPECT_EQ(entry.failure, nullptr) << entry.failure->text;
    paths.push_back(entry.path);
    if (entry.info != nullptr && S_ISREG(entry.info->st_mode)) {
      // The full path is too long to open here, so the file is reached by its directory's
      // descriptor and its bare name.
      const int fd = ::openat(entry.dirFd, entry.name, O_RDONLY | O_CLOEXEC);
      char bytes[16] = {};
      EXPECT_GT(::read(fd, bytes, sizeof bytes), 0) << entry.path;
      ::close(fd);
      contents.emplace_back(bytes);
    }
    return {};
  });
  // Equal counts show that the walk closed every descriptor it opened, including any it had to
  // reopen on the way up.
  EXPECT_EQ(openDescriptors(), descriptorsBefore);

  std::vector<std::string> expected = {"root"};
  std::string path = "root";
  std::vector<std::string> filesOnTheWayBack;
  for (int i = 0; i < levels; ++i) {
    // The path is noted before the next level is added, since "e" lies beside that directory. "e"
    // sorts after the name made of 'd', so these files are visited deepest first, and root/e comes
    // just before root/zz-after.
    if (i % 10 == 0) filesOnTheWayBack.push_back(path + "/e");
    path += "/" + level;
    expected.push_back(path);
  }
  ASSERT_GT(path.size(), 4096u);
  expected.push_back(path + "/bottom.jpg");
  expected.insert(expected.end(), filesOnTheWayBack.rbegin(), filesOnTheWayBack.rend());
  expected.push_back("root/zz-after");
  EXPECT_EQ(paths, expected);
  // Levels 0, 10, up to 140 give 15 files named "e"; with the bottom file and zz-after that makes
  // 17.
  ASSERT_EQ(contents.size(), 2u + levels / 10);
  EXPECT_EQ(contents.front(), "bottom");
  EXPECT_EQ(contents.back(), "after");
}

}  // namespace

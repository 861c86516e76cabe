/*
 * Runs makeDirectories on relative paths inside one temporary tree and checks that each path
 * either ends up a directory or yields an error naming the component where creation stopped. The
 * cases share the tree and run in table order, so "existing" finds the a/b that "nested" has just
 * made.
 */
#include "base/make_directories.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_tree.h"

namespace {

using mondratest::InDirectory;
using mondratest::TempTree;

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
  // The target is never created, so mkdir meets the link itself and reports that the name exists.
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
  // Looks through the real folder, to show that the link was followed rather than replaced by a
  // directory.
  EXPECT_TRUE(S_ISDIR(mondratest::lstatOf("folder/inside").st_mode));
  // The failed case must not have created the link's missing target.
  EXPECT_FALSE(mondratest::exists("nowhere"));
}

}  // namespace

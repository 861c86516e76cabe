/*
 * Compares the path helpers' results with fixed strings; no file is created, so inputs need not
 * exist on disk.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

// A ".." cancels the element before it; with none left it stays in a relative path but is dropped
// at the root: "a/../../b" gives "../b", "/../a" gives "/a".
TEST(CleanPath, LexicalRules) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"./out", "out"},
      {"out/", "out"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"//", "/"},
      {"..a/.b", "..a/.b"},
      {"./photos/", "photos"},
      {"out/2023/05/IMG 1.JPG", "out/2023/05/IMG 1.JPG"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since every case shares one EXPECT line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(JoinPath, DropsLeadingEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"./out", "2023/05"}), "out/2023/05");
  EXPECT_EQ(joinPath({"out/2023/05", "IMG 1.JPG"}), "out/2023/05/IMG 1.JPG");
  // Joining the leading empty elements with slashes would turn this relative path into "/a/b".
  EXPECT_EQ(joinPath({"", "", "a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/", "x"}), "/x");
  EXPECT_EQ(joinPath({".", "sub/b.jpg"}), "sub/b.jpg");
  EXPECT_EQ(joinPath({"out", "-0001/11"}), "out/-0001/11");
}

TEST(BaseName, FinalElement) {
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName("a/b.jpg"), "b.jpg");
  // Trailing slashes go first, or the final element would be empty.
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("b.jpg"), "b.jpg");
}

struct ImageCase {
  const char* path;
  bool image;
};

// The extension runs from the last dot of what follows the last slash, so ".jpg" counts, while
// "a.jpg/b" and "x.jpg/" have none.
TEST(IsImageFile, ExtensionInAnyCase) {
  const ImageCase cases[] = {
      {"a.jpg", true},       {"a.JPG", true},        {"a.Jpeg", true},
      {"b.png", true},       {"c.HEIC", true},       {".jpg", true},
      {"dir.d/x.jpeg", true}, {"a.jpg.bak", false},  {"a.", false},
      {"a", false},          {"a.jpg/b", false},     {"x.jpg/", false},
      {"a.tif", false},      {"a.heif", false},      {"a.webp", false},
      {"a.HE\xC4\xB0" "C", true},   // U+0130 lower-cases to "i"
      {"a.H\xC3\x89IC", false},     // U+00C9 is not "e"
      {"a.jp\xFFg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isImageFile(c.path), c.image);
  }
  EXPECT_EQ(lowerExtension("dir.x/NAME"), "");
  EXPECT_EQ(lowerExtension("a/B.JPEG"), ".jpeg");
}

}  // namespace

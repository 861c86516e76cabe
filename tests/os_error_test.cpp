/*
 * Pins the exact wording osReason gives for known error numbers, the "errno N" text for others,
 * zero included, and the message osFailure builds from them.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

namespace {

TEST(OsReason, FixedTableAndFallback) {
  EXPECT_EQ(osReason(2), "no such file or directory");
  EXPECT_EQ(osReason(13), "permission denied");
  EXPECT_EQ(osReason(20), "not a directory");
  EXPECT_EQ(osReason(21), "is a directory");
  EXPECT_EQ(osReason(17), "file exists");
  EXPECT_EQ(osReason(27), "file too large");
  EXPECT_EQ(osReason(28), "no space left on device");
  EXPECT_EQ(osReason(40), "too many levels of symbolic links");
  EXPECT_EQ(osReason(41), "errno 41");
  EXPECT_EQ(osReason(0), "errno 0");
  EXPECT_EQ(osReason(4000), "errno 4000");
  // The operation, the path and osReason's wording make up the text; the number is kept beside it.
  EXPECT_EQ(osFailure("mkdir", "a.txt", 20).text, "mkdir a.txt: not a directory");
  EXPECT_EQ(osFailure("mkdir", "a.txt", 20).osErrno, 20);
}

}  // namespace

// New copies are held until a group of them is durable, then named and
// reported: the lines keep the walk's order whatever the groups, failures
// included; a later run removes the hidden temporaries that runs cut short
// left, and never those of a run still going.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sorting/temporaries.h"
#include "support/fault_tools.h"
#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::sortUnderLimit;
using mondratest::TempTree;

std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }
std::string copyFailed(const std::string& src, const std::string& dst, const std::string& failure) {
  return "复制文件失败: " + src + " -> " + dst + ", 错误: " + failure + "\n";
}


// In walk order: new copies in two months, a photo that cannot be dated, a
// name held by a folder in a month folder that was there before, the same
// name with other bytes and with the same bytes, a file that is not a photo.
void makeMixedTree(const TempTree& tree) {
  tree.makeDirectory("out/2023/06/held.jpg");
  tree.write("src/a/IMG_1.jpg", mondratest::jpegPhoto("2023:05:01 10:00:00"));
  tree.write("src/a/IMG_2.jpg", mondratest::jpegPhoto("2023:06:01 10:00:00"));
  tree.write("src/a/broken.jpg", "not a photo at all");
  tree.write("src/a/held.jpg", mondratest::jpegPhoto("2023:06:02 10:00:00"));
  tree.write("src/a/notes.txt", "no photo");
  tree.write("src/b/IMG_1.jpg", mondratest::jpegPhoto("2023:05:03 10:00:00", {}, {}, "Other"));
  tree.write("src/b/IMG_2.jpg", mondratest::jpegPhoto("2023:06:01 10:00:00"));
  tree.write("src/b/IMG_3.jpg", mondratest::jpegPhoto("2023:05:04 10:00:00"));
}

std::string expectedMixedOutput() {
  return done("src/a/IMG_1.jpg", "out/2023/05/IMG_1.jpg") + done("src/a/IMG_2.jpg", "out/2023/06/IMG_2.jpg") +
         "无法读取图片时间戳: src/a/broken.jpg, 错误: 无法解析图片元数据: EOF\n" +
         copyFailed("src/a/held.jpg", "out/2023/06/held.jpg", "open out/2023/06/held.jpg: is a directory") +
         done("src/b/IMG_1.jpg", "out/2023/05/IMG_1-1.jpg") + done("src/b/IMG_2.jpg", "out/2023/06/IMG_2.jpg") +
         done("src/b/IMG_3.jpg", "out/2023/05/IMG_3.jpg");
}

TEST(Durable, LinesKeepTheWalkOrderWhateverTheGroups) {
  const char* runner = std::getenv("MONDRA_RUNNER");
  if (runner != nullptr && *runner != '\0') GTEST_SKIP() << "the limit would fall on MONDRA_RUNNER too";
  for (int limit : {108, 1024}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    TempTree tree;
    makeMixedTree(tree);
    EXPECT_EQ(sortUnderLimit(tree, limit), expectedMixedOutput());
    EXPECT_EQ(mondratest::listTree(tree.at("out/2023")),
              (std::vector<std::string>{"05/", "05/IMG_1-1.jpg", "05/IMG_1.jpg", "05/IMG_3.jpg", "06/",
                                        "06/IMG_2.jpg", "06/held.jpg/"}));
    EXPECT_TRUE(mondratest::sameContent(tree.at("out/2023/05/IMG_1-1.jpg"), tree.at("src/b/IMG_1.jpg")));
    // Run again: nothing changes, every line is the same but for the new
    // copies found again.
    EXPECT_EQ(sortUnderLimit(tree, limit), expectedMixedOutput());
  }
}

TEST(Durable, LinesKeepTheWalkOrderUnderHiddenNames) {
  TempTree tree;
  makeMixedTree(tree);
  mondratest::WatchedRun run({"-src", "src", "-out", "out"}, {.cwd = tree.path(), .namedTemporaries = true});
  const mondratest::RunResult result = run.wait();
  EXPECT_EQ(result.standardOutput, expectedMixedOutput());
  EXPECT_EQ(mondratest::hiddenTemporaries(tree.at("out")), std::vector<std::string>{});
}

// Temporaries in a month folder that was there before the run: those of a
// process that has ended, and of another boot, are removed; that of a
// process still running (this test, as if it were another run writing into
// the same output) is kept, and so is anything that only looks alike.
TEST(Durable, StaleTemporariesAreRemovedAndLiveOnesKept) {
  TempTree tree;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string& boot = bootTag();
  const std::string ended = temporaryName(boot, child, 3);
  const std::string endedEarlierForm = temporaryName("", child, 4);
  const std::string otherBoot = temporaryName(boot == "ffffffff" ? "00000000" : "ffffffff", ::getpid(), 0);
  const std::string running = temporaryName(boot, ::getpid(), 1);
  for (const std::string& name : {ended, endedEarlierForm, otherBoot, running}) {
    tree.write("out/2023/05/" + name, "half a copy");
  }
  tree.write("out/2023/05/.mondra-1-0.tmp.jpg", "an image named like a temporary");
  tree.write("src/IMG_1.jpg", mondratest::jpegPhoto("2023:05:01 10:00:00"));
  const mondratest::RunResult result = mondratest::sortIn(tree, {"-src", "src"});
  EXPECT_EQ(result.standardOutput, done("src/IMG_1.jpg", "out/2023/05/IMG_1.jpg"));
  std::vector<std::string> kept = {".mondra-1-0.tmp.jpg", "IMG_1.jpg", running};
  if (boot.empty()) kept.push_back(otherBoot);  // no boot to tell it by
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")), kept);
}

}  // namespace

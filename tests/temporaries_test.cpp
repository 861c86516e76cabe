#include "sorting/temporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fault_tools.h"
#include "support/temp_tree.h"

namespace {

using mondratest::TempTree;

// Processes 100 and 7 run; every other one has ended.
bool fakeRunning(long pid) { return pid == 100 || pid == 7; }

TEST(Temporaries, StaleWhenItsBootOrItsProcessIsGone) {
  struct Case {
    const char* name;
    bool stale;
  };
  const long ownPid = 7;
  const std::string boot = "0123abcd";
  const std::vector<Case> cases = {
      {".mondra-0123abcd-200-0.tmp", true},   // this boot, ended
      {".mondra-0123abcd-100-5.tmp", false},  // this boot, running
      {".mondra-0123abcd-7-3.tmp", false},    // this run's own
      {".mondra-9999ffff-100-0.tmp", true},   // another boot, whatever runs as 100 now
      {".mondra-9999ffff-7-0.tmp", true},
      {".mondra-200-0.tmp", true},  // the earlier form: by its pid alone
      {".mondra-100-0.tmp", false},
      {".mondra-7-0.tmp", false},
      // Not temporaries, or not of this form: left alone.
      {".mondra-200-0.tmp.jpg", false},
      {".mondra-200.tmp", false},
      {".mondra--0.tmp", false},
      {".mondra-0-0.tmp", false},
      {".mondra-12345678901-0.tmp", false},
      {".mondra-0123ABCD-200-0.tmp", false},
      {".mondra-0123abc-200-0.tmp", false},
      {".mondra-0123abcd-200-0-1.tmp", false},
      {".mondra-x-200-0.tmp", false},
      {".mondra-200-0x.tmp", false},
      {"mondra-200-0.tmp", false},
      {"IMG_0001.JPG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isStaleTemporary(c.name, boot, ownPid, fakeRunning), c.stale);
  }
  // Where this boot's id cannot be read, a boot part is passed over and the
  // pid decides.
  EXPECT_TRUE(isStaleTemporary(".mondra-9999ffff-200-0.tmp", "", ownPid, fakeRunning));
  EXPECT_FALSE(isStaleTemporary(".mondra-9999ffff-100-0.tmp", "", ownPid, fakeRunning));
}

TEST(Temporaries, NamesCarryTheBootAndThePid) {
  EXPECT_EQ(temporaryName("0123abcd", 4321, 17), ".mondra-0123abcd-4321-17.tmp");
  EXPECT_EQ(temporaryName("", 4321, 0), ".mondra-4321-0.tmp");
  const std::string& boot = bootTag();
  if (boot.empty()) GTEST_SKIP() << "no boot id here";
  EXPECT_EQ(boot.size(), 8u);
}

TEST(Temporaries, RemovedFromAFolderOnlyWhenStale) {
  TempTree tree;
  const std::string boot = bootTag();
  const long ended = mondratest::endedProcess();
  const std::string endedRun = temporaryName(boot, ended, 0);
  const std::string otherBoot = temporaryName(boot == "ffffffff" ? "00000000" : "ffffffff", ::getppid(), 1);
  const std::string earlierForm = temporaryName("", ended, 2);
  const std::string runningRun = temporaryName(boot, ::getppid(), 3);
  const std::string ownRun = temporaryName(boot, ::getpid(), 4);
  for (const std::string& name : {endedRun, otherBoot, earlierForm, runningRun, ownRun}) {
    tree.write("month/" + name, "part of a copy");
  }
  tree.makeDirectory("month/" + temporaryName(boot, ended, 5));  // not a file
  tree.write("month/IMG_1.jpg", "a photo");
  const int folder = ::open(tree.at("month").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const int removed = removeStaleTemporaries(folder);
  ::close(folder);

  std::vector<std::string> kept = {"IMG_1.jpg", ownRun, runningRun, temporaryName(boot, ended, 5) + "/"};
  if (boot.empty()) {
    // Without a boot id every name is of the earlier form; the pid decides.
    kept.push_back(otherBoot);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(mondratest::listTree(tree.at("month")), kept);
  EXPECT_EQ(removed, boot.empty() ? 2 : 3);
}

}  // namespace

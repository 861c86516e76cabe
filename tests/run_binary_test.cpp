/*
 * Checks how runMondra starts a program through a runner, using /bin/echo as the binary so that
 * the output shows the arguments that arrived. The tests pass their settings through environment
 * variables, which ScopedEnvironment restores at the end of its scope. Environment and current
 * folder belong to the whole process, so both have to be put back for later tests.
 */
#include "support/run_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_tree.h"

namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied before setenv runs, since that may invalidate the pointer from getenv. An unset
    // variable leaves saved_ empty, which differs from one set to an empty string.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

// The end-to-end tests run a cross-built binary with MONDRA_RUNNER naming
// its emulator by name, as in MONDRA_RUNNER=qemu-aarch64-static.
TEST(RunBinary, ARunnerGivenByNameIsFoundOnThePath) {
  const ScopedEnvironment binary("MONDRA_BINARY", "/bin/echo");
  const ScopedEnvironment runner("MONDRA_RUNNER", "env");
  const mondratest::RunResult run = mondratest::runMondra({"-src", "a b"});
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.standardOutput, "-src a b\n");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(RunBinary, ARunnerIsLookedUpBeforeTheChildChangesFolder) {
  mondratest::TempTree tree;
  tree.write("bin/fake-runner", "#!/bin/sh\nexec \"$@\"\n");
  ASSERT_EQ(::chmod(tree.at("bin/fake-runner").c_str(), 0755), 0);
  tree.makeDirectory("elsewhere");
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tree.path().c_str()), 0);
  // Declared outside the block so that the result outlasts the changed environment.
  mondratest::RunResult run;
  {
    const ScopedEnvironment binary("MONDRA_BINARY", "/bin/echo");
    const ScopedEnvironment runner("MONDRA_RUNNER", "fake-runner");
    // A relative entry, which means nothing once the child is in elsewhere/.
    const ScopedEnvironment path("PATH", (std::string("bin:") + std::getenv("PATH")).c_str());
    // From elsewhere/ the entry "bin" would lead to a folder that does not exist, so the lookup
    // has to happen in the parent's folder.
    run = mondratest::runMondra({"hello"}, {.cwd = tree.at("elsewhere")});
  }
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.standardOutput, "hello\n");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(RunBinary, AMissingRunnerIsNamed) {
  const ScopedEnvironment binary("MONDRA_BINARY", "/bin/echo");
  // The value holds a name and an argument; the message must give the name alone.
  const ScopedEnvironment runner("MONDRA_RUNNER", "no-such-runner-here -x");
  const mondratest::RunResult run = mondratest::runMondra({"x"});
  EXPECT_EQ(run.standardError, "MONDRA_RUNNER: no-such-runner-here not found on PATH");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.exitStatus, -1);
}

}  // namespace

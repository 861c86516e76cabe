#pragma once

// Runs the mondra binary under test as a child process. The binary is
// $MONDRA_BINARY when set, else the one this build made; $MONDRA_RUNNER,
// when set, is an emulator command (words separated by spaces) put in
// front of it, such as qemu-aarch64-static; a first word without "/" is
// looked up on $PATH.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mondratest {

struct RunResult {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // -1 when it ended by a signal
  int signal = 0;
};

struct RunOptions {
  std::string cwd = {};                              // empty: the test's own
  std::optional<mode_t> umask = {};                  // else 022
  std::optional<std::string> argv0 = {};             // else the binary's path
  std::optional<unsigned long> fileSizeLimit = {};   // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  bool asNobody = false;                             // through setpriv, as uid and gid 65534
};

// The binary's path, absolute.
std::string mondraBinary();

// This build's mondra_hooked (base/test_hooks.h), absolute; empty when the
// binary under test is another one ($MONDRA_BINARY or $MONDRA_RUNNER set),
// which has no hooks.
std::string hookedBinary();

RunResult runMondra(const std::vector<std::string>& args, const RunOptions& options = {});

// The words of $MONDRA_RUNNER with the first one made an absolute path
// (empty when there is no runner), or nothing with why set.
std::optional<std::vector<std::string>> runnerCommand(std::string& why);

// Why a test that needs RunOptions::asNobody cannot run here, or empty.
std::string whyNobodyUnavailable();
// Why a custom argv0 cannot be passed here (a runner that is not qemu), or empty.
std::string whyArgv0Unavailable();

}  // namespace mondratest

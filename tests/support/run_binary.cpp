/*
 * Runs the binary under test as a child process and collects its standard output, standard error
 * and how it ended. The environment decides which binary and which runner are used, and it is read
 * afresh on each call, so nothing is kept between runs. runMondra builds one command line in the
 * order setpriv, runner, binary, arguments, then forks, reads both pipes until they close, and
 * only then waits for the child.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace mondratest {

namespace {

// The program's path: a name with a "/" as it is, else the first executable
// file of that name in a $PATH directory (an empty entry is the current one).
std::string findInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat status;
    // A directory with search permission also passes access with X_OK, so the regular-file test is
    // needed to skip it.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Splits at white space only, so quotes in the variable have no effect. An unset or blank variable
// gives an empty list, which callers take as no runner.
std::vector<std::string> runnerWords() {
  std::vector<std::string> words;
  const char* runner = std::getenv("MONDRA_RUNNER");
  if (runner == nullptr) return words;
  std::istringstream in(runner);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Compares the five characters after the last slash: "/opt/bin/qemu-arm" and "qemu-arm" both
// match, "/opt/qemu-x/run" does not.
bool runnerIsQemu(const std::vector<std::string>& runner) {
  if (runner.empty()) return false;
  const std::string& program = runner.front();
  const size_t slash = program.rfind('/');
  return program.compare(slash == std::string::npos ? 0 : slash + 1, 5, "qemu-") == 0;
}

// Does a single read, so it relies on poll having reported the descriptor. At end of file or on an
// error other than EINTR it closes fd and sets it to -1, which is how the loop in runMondra learns
// that this stream is finished.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string mondraBinary() {
  const char* fromEnvironment = std::getenv("MONDRA_BINARY");
#ifdef MONDRA_DEFAULT_BINARY
  const char* builtHere = MONDRA_DEFAULT_BINARY;
#else
  const char* builtHere = "";
#endif
  std::string binary = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : builtHere;
  // Made absolute because the child may change its folder before execv, where a relative path
  // would point elsewhere.
  if (!binary.empty() && binary[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) binary = std::string(cwd) + "/" + binary;
  }
  return binary;
}

std::string hookedBinary() {
#ifdef MONDRA_HOOKED_BINARY
  const char* binary = std::getenv("MONDRA_BINARY");
  if ((binary != nullptr && *binary != '\0') || !runnerWords().empty()) return {};
  return MONDRA_HOOKED_BINARY;
#else
  return {};
#endif
}

std::string whyNobodyUnavailable() {
  if (::geteuid() != 0) return "needs root to drop privileges to uid 65534";
  if (findInPath("setpriv").empty()) return "setpriv is not installed";
  return {};
}

std::string whyArgv0Unavailable() {
  const std::vector<std::string> runner = runnerWords();
  if (!runner.empty() && !runnerIsQemu(runner)) return "MONDRA_RUNNER cannot pass a chosen argv[0]";
  return {};
}

std::optional<std::vector<std::string>> runnerCommand(std::string& why) {
  std::vector<std::string> runner = runnerWords();
  // An empty list here means success without a runner; failure is nullopt.
  if (runner.empty()) return runner;
  // Looked up here, before the child changes its folder or its user: a
  // bare name such as qemu-aarch64-static is found on $PATH.
  std::string runnerPath = findInPath(runner.front());
  if (runnerPath.empty()) {
    why = "MONDRA_RUNNER: " + runner.front() + " not found on PATH";
    return std::nullopt;
  }
  if (runnerPath[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) runnerPath = std::string(cwd) + "/" + runnerPath;
  }
  runner.front() = std::move(runnerPath);
  return runner;
}

RunResult runMondra(const std::vector<std::string>& args, const RunOptions& options) {
  const std::string binary = mondraBinary();
  RunResult result;
  // The reason goes straight into standardError, so a runner that is not found shows up as
  // exitStatus -1 with signal 0 and that text.
  std::optional<std::vector<std::string>> found = runnerCommand(result.standardError);
  if (!found) return result;
  std::vector<std::string> runner = std::move(*found);
  std::vector<std::string> command;
  if (options.asNobody) {
    command = {findInPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  command.insert(command.end(), runner.begin(), runner.end());
  // The program and the argv[0] it is to see.
  std::string argv0 = options.argv0.value_or(binary);
  if (!runner.empty() && options.argv0) {
    command.push_back("-0");
    command.push_back(argv0);
  }
  // With nothing in front, argv0 is a separate first element and the binary is what execv loads.
  // Otherwise the first word of command is both the program and its own argv[0], and a chosen
  // argv0 reaches the binary through the runner's -0 option.
  const bool direct = command.empty();
  if (!direct) command.push_back(binary);
  command.insert(command.end(), args.begin(), args.end());

  // These pointers refer into argv0 and command, so neither may be changed from here until execv.
  std::vector<char*> argv;
  if (direct) argv.push_back(argv0.data());
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const char* program = direct ? binary.c_str() : command.front().c_str();

  int outPipe[2];
  int errPipe[2];
  // The pipe ends close themselves at execv, while the dup2 copies on 1 and 2 stay open, as dup2
  // does not carry the flag over.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.standardError = "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::umask(options.umask.value_or(022));
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      // An ignored signal stays ignored across execv, so a write beyond the limit fails with EFBIG
      // instead of killing the run.
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(program, argv.data());
    // Descriptor 2 is already the pipe, so this text arrives in the parent's standardError, with
    // exit status 127.
    const std::string why = std::string("cannot start ") + program + ": " + std::strerror(errno) + "\n";
    if (::write(2, why.data(), why.size()) < 0) {
      // Nothing more to tell: the status says it.
    }
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both pipes are read side by side: finishing one first could hang once the child fills the
  // other. The parent's write ends had to be closed above, or end of file would never come.
  int fds[2] = {outPipe[0], errPipe[0]};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips an entry whose descriptor is negative, so a finished stream needs no special
    // case.
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0 && errno != EINTR) break;
    // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and drain must
    // still run to see the end.
    if (fds[0] >= 0 && polled[0].revents != 0) drain(fds[0], result.standardOutput);
    if (fds[1] >= 0 && polled[1].revents != 0) drain(fds[1], result.standardError);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace mondratest

/*
 * Builds the names of temporaries and clears a folder of those whose maker is gone. A name carries
 * the boot and the pid that made it, and removal parses both back out, so the format written and
 * the format parsed must change together. Names that do not parse exactly are left alone.
 */
#include "sorting/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
// Empty text fails, though all_of alone would accept it, so a missing pid or number between dashes
// is rejected.
bool allOf(std::string_view text, bool (*wanted)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), wanted);
}

// EPERM: it runs, as another user.
bool processRunningHere(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::string temporaryName(std::string_view boot, long pid, unsigned long n) {
  std::string name = ".mondra-";
  if (!boot.empty()) name.append(boot).push_back('-');
  name.append(std::to_string(pid)).push_back('-');
  name.append(std::to_string(n)).append(".tmp");
  return name;
}

const std::string& bootTag() {
  static const std::string tag = [] {
    // "<8 hex digits>-<4>-<4>-<4>-<12>\n"
    char text[8] = {};
    const UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    // A short read counts as a failure, so the tag is either eight digits or empty.
    if (!fd.valid() || ::read(fd.get(), text, sizeof text) != static_cast<ssize_t>(sizeof text)) return std::string();
    const std::string_view digits(text, sizeof text);
    return allOf(digits, isLowerHex) ? std::string(digits) : std::string();
  }();
  return tag;
}

bool isStaleTemporary(std::string_view name, std::string_view boot, long ownPid, bool (*processRunning)(long pid)) {
  constexpr std::string_view prefix = ".mondra-";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "<boot>-<pid>-<n>" or "<pid>-<n>".
  std::string_view parts[3];
  size_t count = 0;
  for (;;) {
    // A fourth part means a foreign name; stopping here also keeps the write below within parts.
    if (count == 3) return false;
    const size_t dash = rest.find('-');
    parts[count++] = rest.substr(0, dash);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (count < 2) return false;
  // Counted from the end, the pid is found in both forms: "1a2b3c4d-812-5" and "812-5" both give
  // "812".
  const std::string_view pidText = parts[count - 2];
  // Nine digits at most keep the value within long and pid_t.
  if (!allOf(pidText, isDigit) || pidText.size() > 9 || !allOf(parts[count - 1], isDigit)) return false;
  if (count == 3) {
    if (parts[0].size() != 8 || !allOf(parts[0], isLowerHex)) return false;
    // Nothing of another boot runs any more, whatever its pid is now.
    if (!boot.empty() && parts[0] != boot) return true;
  }
  long pid = 0;
  for (char digit : pidText) pid = pid * 10 + (digit - '0');
  // Pid 0 must not reach kill, where it means the caller's whole process group.
  if (pid <= 0 || pid == ownPid) return false;
  return !processRunning(pid);
}

int removeStaleTemporaries(int dirFd) {
  // Entries as getdents64 gives them: inode (8 bytes), offset (8), record
  // length (2), type (1), then the name ending in 00.
  constexpr size_t kEntriesSize = 32 * 1024;
  constexpr size_t kLengthAt = 16, kTypeAt = 18, kNameAt = 19;
  // One buffer is shared by all calls, so they must not overlap in time.
  alignas(8) static char entries[kEntriesSize];
  const long ownPid = ::getpid();
  int removed = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dirFd, entries, kEntriesSize);
    // The end of the folder and a read error both end the sweep with the count so far.
    if (got <= 0) return removed;
    for (long at = 0; at < got;) {
      const char* entry = entries + at;
      unsigned short length;
      std::memcpy(&length, entry + kLengthAt, sizeof length);
      const auto type = static_cast<unsigned char>(entry[kTypeAt]);
      const char* name = entry + kNameAt;
      // Some file systems report no type. Unlinkat without AT_REMOVEDIR then refuses a directory,
      // and only successful removals are counted.
      if (name[0] == '.' && (type == DT_REG || type == DT_UNKNOWN) &&
          isStaleTemporary(name, bootTag(), ownPid, processRunningHere) && ::unlinkat(dirFd, name, 0) == 0) {
        ++removed;
      }
      // The record length includes the name and its padding, so this lands on the next entry.
      at += length;
    }
  }
}

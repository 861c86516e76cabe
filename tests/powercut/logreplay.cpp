// logreplay: replays a log that device-mapper's log-writes target recorded
// onto a copy of the disk as it was when the log began, stopping at every
// point where a power cut could leave the disk, and runs a check there.
//
//   logreplay --log DEV --target DEV --lines DIR --reported DIR --check CMD
//             [--every PHASE,...] [--sample PHASE=N,...] [--between N]
//   logreplay --log DEV --list
//
// The log, as the kernel writes it (one "sector" is the logical block size
// of the disk, in the super block):
//   sector 0:  magic 0x6a736677736872, version 1, entry count, sector size
//              (little-endian u64, u64, u64, u32);
//   then per entry one sector holding sector, sector count, flags,
//   data length (u64 each) and, for a mark, the mark's text; then the
//   written data, sector count sectors of it, except for a discard (no data)
//   and a mark. Flags: 1 flush, 2 FUA, 4 discard, 8 mark, 16 metadata.
// Writes are logged once they are on the disk, not in its cache: those that
// completed before a flush come before it. So the log's every prefix is a
// state a cut could leave, and the prefix that ends in a flush or a FUA
// write is one every later state keeps.
//
// The guest marks the log: "phase:NAME" where a part of the run begins,
// "lines:PHASE:N" once N lines of that phase's output could be read (the
// lines are in DIR/PHASE.txt). A point is the state after one entry; its
// reported lines are those of every mark before the next entry that changes
// the disk, written to DIR/PHASE.txt under --reported for each phase so far.
// The points of a phase named in --every are each flush and FUA write, and
// --between N (default 1) more evenly between two of them, and its end (its
// last lines, even when they changed nothing); a phase named in --sample
// gets N of those, evenly spread, always with its last. Each point's
// check is `sh -c CMD` with LR_PHASE, LR_ENTRY, LR_KIND (flush, fua,
// between or end) and LR_INDEX (the point's number in its phase, from 0) in
// its environment; exit status 0 passes it, 10 passes
// it after a repair (counted), any other is a violation.
//
// Prints "LR-PHASE" summaries and one "LR-VIOLATION" line per failed
// point. Exit status 0 when every point passed, 1 on a violation, 2 when the
// log cannot be read.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMagic = 0x6a736677736872ULL;
constexpr std::uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8;

struct Entry {
  std::uint64_t sector = 0, sectors = 0, flags = 0;
  std::uint64_t dataAt = 0;  // byte offset of the data in the log
  std::string mark;
};

struct Log {
  int fd = -1;
  std::uint64_t sectorSize = 0;
  std::vector<Entry> entries;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "logreplay: %s\n", why.c_str());
  std::exit(2);
}

[[noreturn]] void usage(const std::string& why) {
  fail(why + "\nusage: logreplay --log DEV --target DEV --lines DIR --reported DIR --check CMD "
             "[--every PHASE,...] [--sample PHASE=N,...] [--between N] | --log DEV --list");
}

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void readAt(int fd, void* into, std::size_t size, std::uint64_t at, const char* what) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("cannot read ") + what + ": " + (n == 0 ? "end of device" : std::strerror(errno)));
    p += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

void writeAt(int fd, const void* from, std::size_t size, std::uint64_t at) {
  const auto* p = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("cannot write the target: ") + std::strerror(errno));
    p += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

Log readLog(const std::string& path) {
  Log log;
  log.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (log.fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
  unsigned char super[28];
  readAt(log.fd, super, sizeof super, 0, "the super block");
  if (le64(super) != kMagic) fail(path + " holds no log-writes log (bad magic)");
  if (le64(super + 8) != 1) fail(path + ": log version " + std::to_string(le64(super + 8)) + ", not 1");
  const std::uint64_t count = le64(super + 16);
  log.sectorSize = static_cast<std::uint64_t>(super[24]) | static_cast<std::uint64_t>(super[25]) << 8 |
                   static_cast<std::uint64_t>(super[26]) << 16 | static_cast<std::uint64_t>(super[27]) << 24;
  if (log.sectorSize < 512 || (log.sectorSize & (log.sectorSize - 1)) != 0)
    fail(path + ": sector size " + std::to_string(log.sectorSize));
  std::vector<unsigned char> header(log.sectorSize);
  std::uint64_t at = log.sectorSize;
  log.entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    readAt(log.fd, header.data(), header.size(), at, "an entry");
    Entry e;
    e.sector = le64(header.data());
    e.sectors = le64(header.data() + 8);
    e.flags = le64(header.data() + 16);
    const std::uint64_t dataLength = le64(header.data() + 24);
    at += log.sectorSize;
    if (e.flags & kMark) {
      if (dataLength > log.sectorSize - 32) fail("entry " + std::to_string(i) + ": a mark longer than its sector");
      e.mark.assign(reinterpret_cast<const char*>(header.data() + 32), dataLength);
    } else if (!(e.flags & kDiscard)) {
      e.dataAt = at;
      at += e.sectors * log.sectorSize;
    }
    log.entries.push_back(std::move(e));
  }
  return log;
}

bool changesDisk(const Entry& e) { return !(e.flags & kMark) && e.sectors > 0; }

std::string flagNames(std::uint64_t flags) {
  std::string s;
  const std::pair<std::uint64_t, const char*> names[] = {
      {kFlush, "flush"}, {kFua, "fua"}, {kDiscard, "discard"}, {kMark, "mark"}, {16, "metadata"}};
  for (const auto& [bit, name] : names)
    if (flags & bit) s += (s.empty() ? "" : ",") + std::string(name);
  return s.empty() ? "write" : s;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

struct Point {
  std::size_t entry;  // the state after this entry
  std::string kind;
};

// Indices spread evenly over [0, n), k of them, always with the last.
std::vector<std::size_t> spread(std::size_t n, std::size_t k) {
  std::vector<std::size_t> picks;
  if (n == 0 || k == 0) return picks;
  if (k >= n) {
    for (std::size_t i = 0; i < n; ++i) picks.push_back(i);
    return picks;
  }
  for (std::size_t j = 1; j <= k; ++j) picks.push_back(j * n / k - 1);
  return picks;
}

struct Phase {
  std::string name;
  std::size_t first = 0, end = 0;  // its entries: [first, end)
};

}  // namespace

int main(int argc, char** argv) {
  std::string logPath, targetPath, linesDir, reportedDir, check;
  std::set<std::string> every;
  std::map<std::string, std::size_t> sample;
  std::size_t between = 1;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--list") {
      list = true;
      continue;
    }
    if (i + 1 >= argc) usage("no value for " + key);
    const std::string value = argv[++i];
    if (key == "--log") logPath = value;
    else if (key == "--target") targetPath = value;
    else if (key == "--lines") linesDir = value;
    else if (key == "--reported") reportedDir = value;
    else if (key == "--check") check = value;
    else if (key == "--between") between = std::stoul(value);
    else if (key == "--every")
      for (const auto& p : split(value, ',')) every.insert(p);
    else if (key == "--sample")
      for (const auto& p : split(value, ',')) {
        const auto eq = p.find('=');
        if (eq == std::string::npos) usage("--sample wants PHASE=N");
        sample[p.substr(0, eq)] = std::stoul(p.substr(eq + 1));
      }
    else usage("unknown option " + key);
  }
  if (logPath.empty()) usage("no --log");
  const Log log = readLog(logPath);
  const auto& entries = log.entries;

  if (list) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      std::printf("%zu %s sector %llu sectors %llu%s%s\n", i, flagNames(e.flags).c_str(),
                  static_cast<unsigned long long>(e.sector), static_cast<unsigned long long>(e.sectors),
                  e.mark.empty() ? "" : " mark ", e.mark.c_str());
    }
    return 0;
  }
  if (targetPath.empty() || linesDir.empty() || reportedDir.empty() || check.empty()) usage("missing option");
  if (entries.empty() || entries.back().mark != "dm-log-writes-end")
    fail("the log does not end in the target's end mark: it was cut short or ran out of room");

  // The phases, and for each phase the marks of its lines: the entry of
  // the mark and how many of its lines had been read by then.
  std::vector<Phase> phases;
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> lineMarks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& mark = entries[i].mark;
    if (mark.rfind("phase:", 0) == 0) {
      if (!phases.empty()) phases.back().end = i;
      phases.push_back({mark.substr(6), i, entries.size()});
    } else if (mark.rfind("lines:", 0) == 0) {
      const auto colon = mark.rfind(':');
      lineMarks[mark.substr(6, colon - 6)].emplace_back(i, std::stoul(mark.substr(colon + 1)));
    }
  }
  for (const auto& name : every)
    if (std::none_of(phases.begin(), phases.end(), [&](const Phase& p) { return p.name == name; }))
      fail("the log has no phase " + name);
  for (const auto& [name, n] : sample)
    if (std::none_of(phases.begin(), phases.end(), [&](const Phase& p) { return p.name == name; }))
      fail("the log has no phase " + name);

  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& [phase, marks] : lineMarks) {
    std::ifstream in(linesDir + "/" + phase + ".txt");
    if (!in) fail("no lines for phase " + phase + " in " + linesDir);
    for (std::string line; std::getline(in, line);) lines[phase].push_back(line);
    if (!marks.empty() && marks.back().second > lines[phase].size())
      fail("the log marks more lines of " + phase + " than " + linesDir + " holds");
  }

  // The points: after each flush or FUA entry, and between them.
  std::vector<std::pair<Phase, std::vector<Point>>> plan;
  for (const Phase& phase : phases) {
    const bool all = every.contains(phase.name);
    const auto sampled = sample.find(phase.name);
    if (!all && sampled == sample.end()) continue;
    std::vector<Point> candidates;
    std::vector<std::size_t> writes;  // disk-changing entries since the last durable point
    // The last write before a flush is the flush's own state.
    auto betweens = [&] {
      const std::size_t inside = writes.empty() ? 0 : writes.size() - 1;
      for (std::size_t j = 0; j < std::min(between, inside); ++j)
        candidates.push_back({writes[(2 * j + 1) * inside / (2 * std::min(between, inside))], "between"});
      writes.clear();
    };
    for (std::size_t i = phase.first; i < phase.end; ++i) {
      const Entry& e = entries[i];
      if (changesDisk(e)) writes.push_back(i);
      if (e.flags & (kFlush | kFua)) {
        betweens();
        candidates.push_back({i, (e.flags & kFua) ? "fua" : "flush"});
      }
    }
    betweens();
    // The phase's end: its last lines, even when they changed nothing.
    if (phase.end > phase.first) candidates.push_back({phase.end - 1, "end"});
    // One point per state of the disk: a flush without data after writes
    // leaves the state of the last write.
    std::vector<Point> points;
    std::size_t lastState = SIZE_MAX;
    for (const Point& p : candidates) {
      std::size_t state = p.entry;
      while (state > phase.first && !changesDisk(entries[state])) --state;
      if (state == lastState) {
        if (p.kind != "between" && p.kind != "end") points.back().kind = p.kind;
        continue;
      }
      lastState = state;
      points.push_back(p);
    }
    if (!all) {
      std::vector<Point> picked;
      for (const std::size_t k : spread(points.size(), sampled->second)) picked.push_back(points[k]);
      points = std::move(picked);
    }
    plan.emplace_back(phase, std::move(points));
  }

  const int target = ::open(targetPath.c_str(), O_RDWR | O_CLOEXEC);
  if (target < 0) fail("cannot open " + targetPath + ": " + std::strerror(errno));
  std::vector<char> data;
  std::size_t applied = 0;  // entries [0, applied) are on the target
  auto applyTo = [&](std::size_t end) {
    for (; applied < end; ++applied) {
      const Entry& e = entries[applied];
      if (!changesDisk(e)) continue;
      data.resize(e.sectors * log.sectorSize);
      // A discarded range reads back as zeros on the disks the guest has.
      if (e.flags & kDiscard) std::fill(data.begin(), data.end(), '\0');
      else readAt(log.fd, data.data(), data.size(), e.dataAt, "an entry's data");
      writeAt(target, data.data(), data.size(), e.sector * log.sectorSize);
    }
    if (::fsync(target) != 0) fail(std::string("cannot flush the target: ") + std::strerror(errno));
  };

  int violations = 0;
  for (const auto& [phase, points] : plan) {
    int failed = 0, repaired = 0;
    std::map<std::string, int> kinds;
    for (std::size_t index = 0; index < points.size(); ++index) {
      const Point& p = points[index];
      applyTo(p.entry + 1);
      // The lines read before the next change of the disk.
      std::size_t horizon = p.entry + 1;
      while (horizon < entries.size() && !changesDisk(entries[horizon])) ++horizon;
      for (const auto& [name, marks] : lineMarks) {
        std::size_t count = 0;
        for (const auto& [at, n] : marks)
          if (at < horizon) count = std::max(count, n);
        std::ofstream out(reportedDir + "/" + name + ".txt", std::ios::trunc);
        for (std::size_t k = 0; k < count; ++k) out << lines[name][k] << '\n';
        if (!out) fail("cannot write " + reportedDir + "/" + name + ".txt");
      }
      ::setenv("LR_PHASE", phase.name.c_str(), 1);
      ::setenv("LR_ENTRY", std::to_string(p.entry).c_str(), 1);
      ::setenv("LR_KIND", p.kind.c_str(), 1);
      ::setenv("LR_INDEX", std::to_string(index).c_str(), 1);
      std::fflush(stdout);
      const int status = std::system(check.c_str());
      ++kinds[p.kind];
      if (WIFEXITED(status) && WEXITSTATUS(status) == 10) {
        ++repaired;
      } else if (status != 0) {
        ++failed;
        std::printf("LR-VIOLATION phase=%s entry=%zu kind=%s status=%d\n", phase.name.c_str(), p.entry, p.kind.c_str(),
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
    }
    std::size_t flushes = 0, fuas = 0, writes = 0;
    for (std::size_t i = phase.first; i < phase.end; ++i) {
      flushes += (entries[i].flags & kFlush) != 0;
      fuas += (entries[i].flags & kFua) != 0;
      writes += changesDisk(entries[i]);
    }
    std::printf("LR-PHASE name=%s entries=%zu writes=%zu flushes=%zu fua=%zu points=%zu flush-points=%d "
                "fua-points=%d between=%d end=%d repaired=%d violations=%d\n",
                phase.name.c_str(), phase.end - phase.first, writes, flushes, fuas, points.size(), kinds["flush"],
                kinds["fua"], kinds["between"], kinds["end"], repaired, failed);
    violations += failed;
  }
  std::fflush(stdout);
  return violations == 0 ? 0 : 1;
}

// check_copies: runs inside the power-cut guest and judges an output tree
// against the source tree and gen_tree's manifest.
//
//   check_copies cut   --src DIR --out DIR --manifest FILE --time-step NS [--reported FILE]
//   check_copies rerun --src DIR --out DIR --manifest FILE --time-step NS
//
// "cut" looks at what a power cut left: every file under a photo's name must
// hold exactly that photo's bytes, and every copy mondra reported before the
// cut ("已处理: SRC -> DST" lines in --reported, as the host received them)
// must be there; other copies may be absent. "rerun" looks at
// the tree after mondra ran again: every photo exactly once, under its own
// name in its month folder, with its bytes and its modification time (kept as
// finely as the file system keeps times: --time-step nanoseconds), and no
// "<stem>-<n><ext>" twins.
//
// One summary line goes to stdout ("check <mode>: ..."), then one line per
// fault (at most 20 of each kind). Exit status 0 when the tree passes, 1 when
// it does not, 2 on a usage or setup error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Photo {
  std::string source;  // relative to --src
  std::string month;   // "YYYY/MM"
  std::optional<std::int64_t> mtimeNanos;
  int copies = 0;      // files under its own name, in any folder
};

struct Options {
  std::string mode, src, out, manifest, reported;
  std::int64_t timeStep = 1;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "check_copies: %s\nusage: check_copies cut|rerun --src DIR --out DIR --manifest FILE --time-step NS "
               "[--reported FILE]\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "cut" && o.mode != "rerun") usage("unknown mode " + o.mode);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--src") o.src = value;
    else if (key == "--out") o.out = value;
    else if (key == "--manifest") o.manifest = value;
    else if (key == "--time-step") o.timeStep = std::stoll(value);
    else if (key == "--reported") o.reported = value;
    else usage("unknown option " + key);
  }
  if (o.src.empty() || o.out.empty() || o.manifest.empty() || o.timeStep < 1) usage("missing option");
  return o;
}

// Whole files in one read each: a guest without acceleration reads slowly.
std::optional<std::string> readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

// How a file under a photo's name differs from the photo, or "" when it holds
// exactly the photo's bytes.
std::string difference(const std::string& copy, const std::string& photo) {
  if (copy == photo) return "";
  std::ostringstream why;
  why << copy.size() << " bytes, the photo has " << photo.size();
  if (copy.empty()) return why.str() + " (empty)";
  if (copy.find_first_not_of('\0') == std::string::npos) return why.str() + " (all zero bytes)";
  if (copy.size() < photo.size() && photo.compare(0, copy.size(), copy) == 0) return why.str() + " (cut short)";
  return why.str() + " (other bytes)";
}

// "IMG_1-3.JPG" -> "IMG_1.JPG" when the part after the last '-' before the
// extension is a number.
std::optional<std::string> twinOf(const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot == std::string::npos ? name.size() : dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const auto dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 == stem.size()) return std::nullopt;
  for (std::size_t i = dash + 1; i < stem.size(); ++i)
    if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
  return stem.substr(0, dash) + ext;
}

struct Faults {
  std::map<std::string, std::vector<std::string>> lines;
  std::map<std::string, int> counts;
  void add(const std::string& kind, const std::string& line) {
    if (++counts[kind] <= 20) lines[kind].push_back(line);
  }
  int count(const std::string& kind) const {
    const auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  std::map<std::string, Photo> photos;  // by file name
  {
    std::ifstream manifest(o.manifest);
    if (!manifest) usage("cannot read " + o.manifest);
    std::string line;
    while (std::getline(manifest, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      Photo p;
      std::string sec, nsec;
      std::getline(fields, p.source, '\t');
      std::getline(fields, p.month, '\t');
      std::getline(fields, sec, '\t');
      std::getline(fields, nsec, '\t');
      if (sec != "-") p.mtimeNanos = std::stoll(sec) * 1000000000 + std::stoll(nsec);
      photos[fs::path(p.source).filename().string()] = p;
    }
  }
  if (photos.empty()) usage("no photos in " + o.manifest);

  Faults faults;
  std::set<std::string> intactPaths;  // relative to --out
  int intact = 0, temporaries = 0, emptyTemporaries = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(o.out, ec), end;
  if (ec) usage("cannot read " + o.out + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) usage("cannot walk " + o.out + ": " + ec.message());
    if (it->is_directory(ec)) continue;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::string rel = path.lexically_relative(o.out).string();
    const std::string folder = path.parent_path().lexically_relative(o.out).string();
    if (!it->is_regular_file(ec)) {
      faults.add("stranger", rel + ": not a regular file");
      continue;
    }
    if (name.rfind(".mondra-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      ++temporaries;
      if (fs::file_size(path, ec) == 0) ++emptyTemporaries;
      continue;
    }
    auto photo = photos.find(name);
    bool twin = false;
    if (photo == photos.end()) {
      if (const auto original = twinOf(name)) photo = photos.find(*original);
      twin = photo != photos.end();
    }
    if (photo == photos.end()) {
      faults.add("stranger", rel);
      continue;
    }
    Photo& p = photo->second;
    const auto copy = readFile(path);
    const auto original = readFile(fs::path(o.src) / p.source);
    if (!original) usage("cannot read the photo " + p.source);
    if (!copy) {
      faults.add("broken", rel + ": cannot be read");
      continue;
    }
    const std::string why = difference(*copy, *original);
    if (twin) {
      faults.add("twin", rel + (why.empty() ? ": the photo's bytes again" : ": " + why));
      continue;
    }
    ++p.copies;
    if (!why.empty()) {
      faults.add("broken", rel + ": " + why);
      continue;
    }
    if (folder != p.month) faults.add("misplaced", rel + ": belongs in " + p.month);
    if (o.mode == "rerun" && p.mtimeNanos) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) {
        faults.add("time", rel + ": stat: " + std::strerror(errno));
        continue;
      }
      const std::int64_t got = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      std::int64_t want = *p.mtimeNanos;
      want -= ((want % o.timeStep) + o.timeStep) % o.timeStep;
      if (got != want) {
        faults.add("time", rel + ": modified " + std::to_string(got) + " ns, want " + std::to_string(want));
        continue;
      }
    }
    ++intact;
    intactPaths.insert(rel);
  }

  int reported = 0;
  if (!o.reported.empty()) {
    std::ifstream lines(o.reported);
    if (!lines) usage("cannot read " + o.reported);
    const std::string mark = "已处理: ", arrow = " -> ", prefix = fs::path(o.out).lexically_normal().string() + "/";
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(mark, 0) != 0) continue;
      const auto at = line.rfind(arrow);
      if (at == std::string::npos) continue;
      std::string destination = line.substr(at + arrow.size());
      if (destination.rfind(prefix, 0) != 0) {
        faults.add("lost", destination + ": reported outside " + o.out);
        continue;
      }
      destination.erase(0, prefix.size());
      ++reported;
      if (!intactPaths.contains(destination)) faults.add("lost", destination + ": reported, then not intact after the cut");
    }
  }

  int absent = 0;
  for (const auto& [name, p] : photos) {
    if (p.copies == 0) {
      ++absent;
      if (o.mode == "rerun") faults.add("missing", p.month + "/" + name);
    }
    if (p.copies > 1) faults.add("repeated", name + ": " + std::to_string(p.copies) + " copies");
  }

  std::printf("check %s: photos %zu, intact %d, absent %d, broken %d, reported %d, lost %d, twins %d, misplaced %d, "
              "repeated %d, wrong times %d, strangers %d, temporaries %d (%d empty)\n",
              o.mode.c_str(), photos.size(), intact, absent, faults.count("broken"), reported, faults.count("lost"),
              faults.count("twin"),
              faults.count("misplaced"), faults.count("repeated"), faults.count("time"), faults.count("stranger"),
              temporaries, emptyTemporaries);
  for (const auto& [kind, lines] : faults.lines)
    for (const auto& line : lines) std::printf("  %s: %s\n", kind.c_str(), line.c_str());

  // Temporaries and strangers are reported, not judged: a cut may leave a
  // temporary behind, and a file system check may leave its own files.
  bool pass = faults.count("broken") == 0 && faults.count("lost") == 0 && faults.count("misplaced") == 0 &&
              faults.count("repeated") == 0;
  if (o.mode == "rerun")
    pass = pass && faults.count("twin") == 0 && faults.count("time") == 0 && faults.count("missing") == 0;
  return pass ? 0 : 1;
}

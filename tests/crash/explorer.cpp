// crash_explorer: replays the system calls of one recorded mondra run into a
// model of the storage, builds the states a power cut could leave between
// any two of those calls, and checks each one.
//
//   crash_explorer --class local|fat|fuse --before DIR --root DIR --cwd DIR
//       --trace FILE --stdout FILE [--pending-under PATH] [--read-root DIR] [--reruns N
//       --scratch DIR --binary BIN] [--label NAME] [-- ARGS...]
//
// The run is recorded with
//   strace -f -qq -y -s 4096 -e raw=write,pread64 -e trace=<the calls below> -o FILE mondra ARGS >STDOUT
// so every call of every thread is one line (or an "unfinished" line and a
// "resumed" one) in the order strace saw its stops. A thread stopped at a
// call's entry runs it only after strace has written that entry, and a call
// has finished before strace writes its exit: so a change whose exit comes
// before a flush's entry in the file was done before the flush began, and a
// flush whose exit comes before a line's write began returned before the
// line could be seen. The replay takes a flush to cover only such changes,
// a flush to count only from its exit on, and a line to count as seen from
// its write's entry on: where strace's order is not the real one it errs
// towards less durable and more seen.
//
// --before holds a copy of the tree under --root as it was before the run
// (all of it on the storage, except the names of the files under
// --pending-under, as a run killed before its last flush leaves them);
// --root is where the run worked, --cwd its working directory. --stdout is
// what the run printed; write(1, ...) calls take their bytes from it. The
// photos' bytes are read below --read-root, where the tree now is (default
// --root; another when the run was recorded on another machine).
//
// Persistence, by the class of storage:
//   local  (ext4, xfs, btrfs, f2fs, tmpfs) and
//   fat    (FAT, exFAT; the same rules, a class of its own):
//          syncfs makes every change before it durable; fsync or fdatasync
//          of a file makes its bytes durable, not its name; fsync of a
//          folder makes its entries durable.
//   fuse   (a pass-through daemon that passes folder flushes on): syncfs
//          makes nothing durable; only fsync or fdatasync of a file (its
//          bytes) and fsync of a folder (its entries) count.
// A failed call changes nothing and makes nothing durable.
//
// After each call that changes something, makes something durable or
// prints, the crash states are: everything durable, with the names of
//   (i)   nothing else;
//   (ii)  each single name change not yet durable, alone;
// and the bytes written (durable or not) in the files they reach, and
//   (iii) from (i), and from each (ii) for the file its change names: one
//         file with bytes not yet durable that lost them: back to its
//         durable bytes (empty for a new file), or zero-filled at its size.
// Checked in each: every file under a photo's name in its month folder
// holds exactly the bytes of a photo of that name, or is absent; every copy
// whose "已处理" line was printed before that point is under its name with
// its photo's bytes. For --reruns distinct states (drawn evenly with a fixed
// seed), the state is written out under --scratch and mondra (--binary, with
// ARGS) runs again in it: every photo must then be in its month folder
// exactly once, and nothing broken under a photo's name.
//
// Prints one summary line and up to 8 examples of each kind of violation.
// Exit status 0 when no state violates, 1 when some do, 2 when the trace
// cannot be replayed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "crash_explorer: %s\n", why.c_str());
  std::exit(2);
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// The trace.

struct Call {
  long tid = 0;
  std::string name;
  std::vector<std::string> args;
  long long result = 0;
  std::string error;  // "ENOENT" when the call failed
  size_t entry = 0;   // line of its entry
  size_t exit = 0;    // line of its exit
  std::string text;   // the whole call, for examples
};

// Splits "a, [b, c], \"d,e\", f<g,h>" at its top-level commas.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        current.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == '<' && i > 0 && (std::isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == 'D')) {
      // A descriptor's path: "7</a/b>", "AT_FDCWD</a>".
      const size_t end = text.find('>', i);
      if (end == std::string_view::npos) die("unterminated path in " + std::string(text));
      current.append(text.substr(i, end + 1 - i));
      i = end;
      continue;
    } else if (c == ',' && depth == 0) {
      while (!current.empty() && current.front() == ' ') current.erase(current.begin());
      args.push_back(current);
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  while (!current.empty() && current.front() == ' ') current.erase(current.begin());
  if (!current.empty()) args.push_back(current);
  return args;
}

// The string of a quoted argument, its C escapes undone.
std::string unquote(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '"') die("not a string: " + arg);
  std::string out;
  for (size_t i = 1; i + 1 < arg.size(); ++i) {
    char c = arg[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    c = arg[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'x': {
        out.push_back(static_cast<char>(std::stoi(std::string(arg.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = 0, digits = 0;
          while (digits < 3 && arg[i] >= '0' && arg[i] <= '7') {
            value = value * 8 + (arg[i] - '0');
            ++i, ++digits;
          }
          --i;
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// The number an argument starts with (decimal or 0x hex), as "7</a>" gives 7.
long long numberOf(const std::string& arg) {
  if (arg.starts_with("AT_FDCWD")) return -100;
  return std::stoll(arg, nullptr, 0);
}

// Parses "name(args) = result ..." into call.
void parseWhole(std::string_view text, Call& call) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos) die("cannot read the call " + std::string(text));
  call.name = std::string(text.substr(0, open));
  // ") = result", the result aligned by strace with spaces before "=".
  size_t equals = text.rfind(" = ");
  size_t close = equals;
  while (close != std::string_view::npos && close > open && text[close] == ' ') --close;
  if (equals == std::string_view::npos || close <= open || text[close] != ')') {
    call.result = -1;
    call.error = "UNKNOWN";
    call.args = splitArgs(text.substr(open + 1));
    return;
  }
  call.args = splitArgs(text.substr(open + 1, close - open - 1));
  std::string_view result = text.substr(equals + 3);
  if (result.starts_with("?")) {
    call.result = -1;
    call.error = "UNFINISHED";
    return;
  }
  call.result = std::stoll(std::string(result.substr(0, result.find_first_of(" <"))), nullptr, 0);
  if (call.result < 0) {
    const size_t space = result.find(' ');
    call.error = std::string(result.substr(space + 1, result.find(' ', space + 1) - space - 1));
  }
}

std::vector<Call> readTrace(const fs::path& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path.string());
  std::vector<Call> calls;
  std::map<long, std::pair<std::string, size_t>> unfinished;  // tid: entry text, line
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const long tid = std::stol(line.substr(0, space));
    std::string_view rest = std::string_view(line).substr(space + 1);
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    if (rest.starts_with("+++") || rest.starts_with("---")) continue;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (rest.ends_with(kUnfinished)) {
      unfinished[tid] = {std::string(rest.substr(0, rest.size() - kUnfinished.size())), number};
      continue;
    }
    Call call;
    call.tid = tid;
    call.exit = number;
    if (rest.starts_with("<... ")) {
      const size_t resumed = rest.find(" resumed>");
      auto started = unfinished.find(tid);
      if (resumed == std::string_view::npos || started == unfinished.end()) die("a resumed call without its start");
      call.text = started->second.first + std::string(rest.substr(resumed + 9));
      call.entry = started->second.second;
      unfinished.erase(started);
    } else {
      call.text = std::string(rest);
      call.entry = number;
    }
    parseWhole(call.text, call);
    calls.push_back(std::move(call));
  }
  return calls;
}

// ---------------------------------------------------------------------------
// The model of the storage.

using Bytes = std::shared_ptr<const std::string>;

struct Version {
  size_t exit;  // line of the exit of the call that made it
  Bytes bytes;
};

struct Inode {
  bool dir = false;
  int parent = -1;
  std::map<std::string, int> entries;  // as they are now
  std::map<std::string, int> durable;  // as they are on the storage
  std::vector<Version> versions;       // the file's bytes, in order
  Bytes durableBytes;
  const Bytes& bytes() const { return versions.back().bytes; }
};

// One name given, taken away or moved: its edits, durable one by one.
struct Edit {
  int dir;
  std::string name;
  int target;  // -1: removed
  bool durable = false;
};

struct NameChange {
  std::vector<Edit> edits;
  size_t exit;
  std::string text;
  bool durable() const {
    return std::all_of(edits.begin(), edits.end(), [](const Edit& edit) { return edit.durable; });
  }
};

enum class StorageClass { local, fat, fuse };

struct OpenFile {
  int inode = -1;        // in the model, or
  std::string external;  // a path outside the root
  long long offset = 0;
};

struct Line {
  std::string text;
  size_t seenFrom;  // line of the trace from which it may have been seen
};

Bytes makeBytes(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// The bytes of a file zero-filled at a size, one copy per size.
const Bytes& zeroBytes(size_t size) {
  static std::map<size_t, Bytes> made;
  Bytes& bytes = made[size];
  if (!bytes) bytes = makeBytes(std::string(size, '\0'));
  return bytes;
}

// What a file's bytes are, as one number (their hash and size), hashed once
// for each version: the bytes are kept alive with it, so that no other
// version takes their address.
uint64_t identityOf(const Bytes& bytes) {
  static std::unordered_map<const std::string*, std::pair<Bytes, uint64_t>> known;
  auto found = known.find(bytes.get());
  if (found == known.end()) {
    const uint64_t identity = std::hash<std::string>{}(*bytes) * 31 + bytes->size();
    found = known.emplace(bytes.get(), std::pair{bytes, identity}).first;
  }
  return found->second.second;
}

class Model {
 public:
  Model(StorageClass storageClass, const fs::path& root, const fs::path& cwd, const std::string& out)
      : class_(storageClass), root_(fs::weakly_canonical(root)), stdout_(out) {
    rootInode_ = newInode(true);
    inodes_[rootInode_].parent = rootInode_;
    cwdRelative_ = fs::weakly_canonical(cwd).lexically_relative(root_).string();
    if (cwdRelative_.starts_with("..")) die("--cwd is not below --root");
    if (cwdRelative_ == ".") cwdRelative_.clear();
    files_[0] = OpenFile{-1, "<stdin>"};
    files_[1] = OpenFile{-1, "<stdout>"};
    files_[2] = OpenFile{-1, "<stderr>"};
  }

  // The tree before the run, durable but for the names of files under
  // pendingUnder.
  void load(const fs::path& before, const std::string& pendingUnder) {
    loadFolder(before, rootInode_, "", pendingUnder);
  }

  int rootInode() const { return rootInode_; }
  const Inode& inode(int number) const { return inodes_[static_cast<size_t>(number)]; }
  const std::vector<NameChange>& changes() const { return changes_; }
  const std::vector<Line>& lines() const { return lines_; }
  const std::string& cwdRelative() const { return cwdRelative_; }
  size_t unreadStdout() const { return stdout_.size() - stdoutAt_; }

  // Applies the call's effect (at its entry) or, for a flush, what it made
  // durable (at its exit). Returns whether the states may have changed.
  bool enter(const Call& call);
  bool leave(const Call& call);

 private:
  int newInode(bool dir) {
    Inode node;
    node.dir = dir;
    node.versions.push_back(Version{0, empty_});
    node.durableBytes = empty_;
    inodes_.push_back(std::move(node));
    return static_cast<int>(inodes_.size() - 1);
  }
  void loadFolder(const fs::path& from, int dir, const std::string& path, const std::string& pendingUnder);
  // The inode at path from the folder base (-1: none), or, with parentOut,
  // the folder that holds its last element and that element's name.
  int resolve(int base, const std::string& path, int* parentOut = nullptr, std::string* nameOut = nullptr);
  int baseOf(const std::string& dirArg);
  bool underRoot(const std::string& absolute, std::string* relative) const;
  std::string pathArg(const std::string& arg) const { return unquote(arg); }
  void nameChange(std::vector<Edit> edits, const Call& call);
  void setBytes(int inode, std::string bytes, const Call& call);
  std::string readBytes(const OpenFile& file, long long offset, long long count);
  OpenFile& fileOf(const std::string& arg, const Call& call);
  void flushBytes(int inode, size_t before);
  void flushFolder(int dir, size_t before);
  void flushAll(size_t before);

  StorageClass class_;
  fs::path root_;
  std::string cwdRelative_;
  int rootInode_;
  std::vector<Inode> inodes_;
  std::vector<NameChange> changes_;
  std::map<long long, OpenFile> files_;
  std::map<unsigned long long, std::string> buffers_;  // what pread64 put at an address
  std::map<const Call*, int> flushed_;                 // a flush's inode, known at its entry
  std::vector<Line> lines_;
  std::string stdout_;
  size_t stdoutAt_ = 0;
  std::string pendingLine_;
  Bytes empty_ = makeBytes("");
};

void Model::loadFolder(const fs::path& from, int dir, const std::string& path, const std::string& pendingUnder) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(from), fs::directory_iterator{});
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string child = path.empty() ? name : path + "/" + name;
    const bool isDir = entry.is_directory() && !entry.is_symlink();
    const int node = newInode(isDir);
    inodes_[static_cast<size_t>(node)].parent = dir;
    Inode& parent = inodes_[static_cast<size_t>(dir)];
    parent.entries[name] = node;
    const bool pending = !isDir && !pendingUnder.empty() && child.starts_with(pendingUnder + "/");
    if (pending) {
      changes_.push_back(NameChange{{Edit{dir, name, node}}, 0, "the name " + child + " left by a run killed before its last flush"});
    } else {
      parent.durable[name] = node;
    }
    if (isDir) {
      loadFolder(entry.path(), node, child, pendingUnder);
    } else if (entry.is_regular_file()) {
      Inode& file = inodes_[static_cast<size_t>(node)];
      file.versions.back().bytes = makeBytes(readWhole(entry.path()));
      file.durableBytes = file.versions.back().bytes;
    }
  }
}

bool Model::underRoot(const std::string& absolute, std::string* relative) const {
  const std::string root = root_.string();
  if (absolute == root) {
    relative->clear();
    return true;
  }
  if (!absolute.starts_with(root + "/")) return false;
  *relative = absolute.substr(root.size() + 1);
  return true;
}

int Model::resolve(int base, const std::string& path, int* parentOut, std::string* nameOut) {
  std::vector<std::string> parts;
  std::string relative;
  if (path.starts_with("/")) {
    if (!underRoot(fs::path(path).lexically_normal().string(), &relative)) return -2;  // outside
    base = rootInode_;
  } else {
    relative = path;
  }
  std::stringstream split(relative);
  for (std::string part; std::getline(split, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  int node = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (node < 0 || !inodes_[static_cast<size_t>(node)].dir) return -1;
    if (parts[i] == "..") {
      node = inodes_[static_cast<size_t>(node)].parent;
      continue;
    }
    if (last && parentOut != nullptr) {
      *parentOut = node;
      *nameOut = parts[i];
    }
    const auto& entries = inodes_[static_cast<size_t>(node)].entries;
    const auto found = entries.find(parts[i]);
    node = found == entries.end() ? -1 : found->second;
  }
  return node;
}

// The folder a *at call's first argument names: AT_FDCWD or a descriptor.
int Model::baseOf(const std::string& dirArg) {
  if (dirArg.starts_with("AT_FDCWD")) return resolve(rootInode_, cwdRelative_);
  const auto found = files_.find(numberOf(dirArg));
  if (found == files_.end() || found->second.inode < 0) return -2;
  return found->second.inode;
}

OpenFile& Model::fileOf(const std::string& arg, const Call& call) {
  const auto found = files_.find(numberOf(arg));
  if (found == files_.end()) die("line " + std::to_string(call.entry) + ": unknown descriptor in " + call.text);
  return found->second;
}

void Model::nameChange(std::vector<Edit> edits, const Call& call) {
  for (const Edit& edit : edits) {
    Inode& dir = inodes_[static_cast<size_t>(edit.dir)];
    if (edit.target < 0) {
      dir.entries.erase(edit.name);
    } else {
      dir.entries[edit.name] = edit.target;
      if (inodes_[static_cast<size_t>(edit.target)].dir) inodes_[static_cast<size_t>(edit.target)].parent = edit.dir;
    }
  }
  changes_.push_back(NameChange{std::move(edits), call.exit, call.text});
}

void Model::setBytes(int inode, std::string bytes, const Call& call) {
  inodes_[static_cast<size_t>(inode)].versions.push_back(Version{call.exit, makeBytes(std::move(bytes))});
}

std::string Model::readBytes(const OpenFile& file, long long offset, long long count) {
  if (file.inode >= 0) {
    const std::string& bytes = *inodes_[static_cast<size_t>(file.inode)].bytes();
    if (offset >= static_cast<long long>(bytes.size())) return {};
    return bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
  }
  std::ifstream in(file.external, std::ios::binary);
  if (!in) die("cannot read " + file.external);
  in.seekg(offset);
  std::string bytes(static_cast<size_t>(count), '\0');
  in.read(bytes.data(), count);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Bytes of a file's versions made before `before` (a flush's entry line).
void Model::flushBytes(int inode, size_t before) {
  Inode& node = inodes_[static_cast<size_t>(inode)];
  for (const Version& version : node.versions) {
    if (version.exit < before) node.durableBytes = version.bytes;
  }
}

void Model::flushFolder(int dir, size_t before) {
  for (NameChange& change : changes_) {
    if (change.exit >= before) continue;
    for (Edit& edit : change.edits) {
      if (edit.durable || edit.dir != dir) continue;
      edit.durable = true;
      auto& durable = inodes_[static_cast<size_t>(dir)].durable;
      if (edit.target < 0) {
        durable.erase(edit.name);
      } else {
        durable[edit.name] = edit.target;
      }
    }
  }
}

void Model::flushAll(size_t before) {
  for (size_t i = 0; i < inodes_.size(); ++i) {
    if (inodes_[i].dir) {
      flushFolder(static_cast<int>(i), before);
    } else {
      flushBytes(static_cast<int>(i), before);
    }
  }
}

bool Model::enter(const Call& call) {
  const std::string& name = call.name;
  const auto& args = call.args;
  const bool ok = call.result >= 0;
  if (name == "write") {
    const long long fd = numberOf(args.at(0));
    if (fd == 1 && ok) {
      if (stdoutAt_ + static_cast<size_t>(call.result) > stdout_.size()) die("the trace wrote more than --stdout holds");
      pendingLine_.append(stdout_, stdoutAt_, static_cast<size_t>(call.result));
      stdoutAt_ += static_cast<size_t>(call.result);
      for (size_t newline; (newline = pendingLine_.find('\n')) != std::string::npos;) {
        lines_.push_back(Line{pendingLine_.substr(0, newline), call.entry});
        pendingLine_.erase(0, newline + 1);
      }
      return true;
    }
    if (fd <= 2 || !ok) return false;
    OpenFile& file = fileOf(args.at(0), call);
    if (file.inode < 0) return false;
    // The bytes come from the buffer a pread64 filled.
    const unsigned long long address = std::stoull(args.at(1), nullptr, 0);
    auto buffer = buffers_.upper_bound(address);
    std::string data;
    if (buffer != buffers_.begin()) {
      --buffer;
      const unsigned long long from = address - buffer->first;
      if (from + static_cast<unsigned long long>(call.result) <= buffer->second.size()) {
        data = buffer->second.substr(from, static_cast<size_t>(call.result));
      }
    }
    if (data.size() != static_cast<size_t>(call.result)) data.assign(static_cast<size_t>(call.result), '\xa5');
    std::string bytes = *inodes_[static_cast<size_t>(file.inode)].bytes();
    if (bytes.size() < static_cast<size_t>(file.offset)) bytes.resize(static_cast<size_t>(file.offset), '\0');
    bytes.replace(static_cast<size_t>(file.offset), data.size(), data);
    file.offset += call.result;
    setBytes(file.inode, std::move(bytes), call);
    return true;
  }
  if (name == "pread64") {
    if (!ok || call.result == 0) return false;
    const OpenFile& file = fileOf(args.at(0), call);
    buffers_[std::stoull(args.at(1), nullptr, 0)] = readBytes(file, std::stoll(args.at(3), nullptr, 0), call.result);
    return false;
  }
  if (name == "copy_file_range" || name == "sendfile") {
    if (!ok || call.result == 0) return false;
    const bool range = name == "copy_file_range";
    OpenFile& from = fileOf(args.at(range ? 0 : 1), call);
    OpenFile& to = fileOf(args.at(range ? 2 : 0), call);
    const std::string& offsetArg = args.at(range ? 1 : 2);
    const long long offset = offsetArg == "NULL" ? from.offset : std::stoll(offsetArg.substr(1));
    if (offsetArg == "NULL") from.offset += call.result;
    if (range && args.at(3) != "NULL") die("copy_file_range with an output offset: " + call.text);
    const std::string data = readBytes(from, offset, call.result);
    std::string bytes = *inodes_[static_cast<size_t>(to.inode)].bytes();
    if (bytes.size() < static_cast<size_t>(to.offset)) bytes.resize(static_cast<size_t>(to.offset), '\0');
    bytes.replace(static_cast<size_t>(to.offset), data.size(), data);
    to.offset += call.result;
    setBytes(to.inode, std::move(bytes), call);
    return true;
  }
  if (name == "ftruncate") {
    if (!ok) return false;
    const OpenFile& file = fileOf(args.at(0), call);
    std::string bytes = *inodes_[static_cast<size_t>(file.inode)].bytes();
    bytes.resize(static_cast<size_t>(std::stoll(args.at(1), nullptr, 0)), '\0');
    setBytes(file.inode, std::move(bytes), call);
    return true;
  }
  if (name == "openat" || name == "open") {
    if (!ok) return false;
    const bool at = name == "openat";
    const int base = at ? baseOf(args.at(0)) : resolve(rootInode_, cwdRelative_);
    const std::string path = pathArg(args.at(at ? 1 : 0));
    const std::string& flags = args.at(at ? 2 : 1);
    OpenFile file;
    if (base == -2) {
      file.external = path;  // below a folder outside the root
    } else if (flags.find("O_TMPFILE") != std::string::npos) {
      file.inode = newInode(false);
    } else {
      int parent = -1;
      std::string leaf;
      file.inode = resolve(base, path, &parent, &leaf);
      if (file.inode == -2) {
        file.inode = -1;
        file.external = path;
      } else if (file.inode == -1) {
        if (flags.find("O_CREAT") == std::string::npos || parent < 0) {
          die("line " + std::to_string(call.entry) + ": opened a name the model does not know: " + call.text);
        }
        file.inode = newInode(false);
        nameChange({Edit{parent, leaf, file.inode}}, call);
      }
      if (flags.find("O_TRUNC") != std::string::npos && !inodes_[static_cast<size_t>(file.inode)].dir) {
        setBytes(file.inode, "", call);
      }
    }
    files_[call.result] = file;
    return true;
  }
  if (name == "fcntl" || name == "dup" || name == "dup2" || name == "dup3") {
    if (!ok) return false;
    if (name == "fcntl" && args.at(1).find("F_DUPFD") == std::string::npos) return false;
    files_[call.result] = fileOf(args.at(0), call);
    return false;
  }
  if (name == "close") {
    files_.erase(numberOf(args.at(0)));
    return false;
  }
  if (name == "mkdir" || name == "mkdirat") {
    if (!ok) return false;
    const bool at = name == "mkdirat";
    const int base = at ? baseOf(args.at(0)) : resolve(rootInode_, cwdRelative_);
    int parent = -1;
    std::string leaf;
    if (resolve(base, pathArg(args.at(at ? 1 : 0)), &parent, &leaf) != -1 || parent < 0) {
      die("line " + std::to_string(call.entry) + ": a folder made where the model has no room: " + call.text);
    }
    const int node = newInode(true);
    inodes_[static_cast<size_t>(node)].parent = parent;
    nameChange({Edit{parent, leaf, node}}, call);
    return true;
  }
  if (name == "linkat") {
    if (!ok) return false;
    int target;
    const std::string from = pathArg(args.at(1));
    if (from.empty()) {
      target = fileOf(args.at(0), call).inode;
    } else if (from.starts_with("/proc/self/fd/")) {
      target = files_.at(std::stoll(from.substr(14))).inode;
    } else {
      target = resolve(baseOf(args.at(0)), from);
    }
    int parent = -1;
    std::string leaf;
    resolve(baseOf(args.at(2)), pathArg(args.at(3)), &parent, &leaf);
    if (target < 0 || parent < 0) die("line " + std::to_string(call.entry) + ": a link the model cannot follow: " + call.text);
    nameChange({Edit{parent, leaf, target}}, call);
    return true;
  }
  if (name == "renameat" || name == "renameat2" || name == "rename") {
    if (!ok) return false;
    const bool at = name != "rename";
    int fromParent = -1, toParent = -1;
    std::string fromLeaf, toLeaf;
    const int cwd = resolve(rootInode_, cwdRelative_);
    const int target = resolve(at ? baseOf(args.at(0)) : cwd, pathArg(args.at(at ? 1 : 0)), &fromParent, &fromLeaf);
    resolve(at ? baseOf(args.at(2)) : cwd, pathArg(args.at(at ? 3 : 1)), &toParent, &toLeaf);
    if (target < 0 || toParent < 0) die("line " + std::to_string(call.entry) + ": a rename the model cannot follow: " + call.text);
    nameChange({Edit{fromParent, fromLeaf, -1}, Edit{toParent, toLeaf, target}}, call);
    return true;
  }
  if (name == "unlinkat") {
    if (!ok) return false;
    int parent = -1;
    std::string leaf;
    resolve(baseOf(args.at(0)), pathArg(args.at(1)), &parent, &leaf);
    if (parent < 0) die("line " + std::to_string(call.entry) + ": an unlink the model cannot follow: " + call.text);
    nameChange({Edit{parent, leaf, -1}}, call);
    return true;
  }
  if (name == "fsync" || name == "fdatasync" || name == "syncfs") {
    const OpenFile& file = fileOf(args.at(0), call);
    flushed_[&call] = file.inode;
    return false;
  }
  // utimensat, sync_file_range and the rest change nothing the checks see.
  return false;
}

bool Model::leave(const Call& call) {
  const bool flush = call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs";
  if (!flush || call.result < 0) return false;
  const int node = flushed_.at(&call);
  if (node < 0) return false;
  if (call.name == "syncfs") {
    if (class_ == StorageClass::fuse) return false;
    flushAll(call.entry);
  } else if (inodes_[static_cast<size_t>(node)].dir) {
    flushFolder(node, call.entry);
  } else {
    flushBytes(node, call.entry);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Photos and the checks.

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether name is fileName or one of its "<stem>-<n><ext>" names.
bool isCandidate(const std::string& name, const std::string& fileName) {
  if (name == fileName) return true;
  const size_t dot = std::min(fileName.rfind('.'), fileName.size());
  const std::string stem = fileName.substr(0, dot), ext = fileName.substr(dot);
  if (!name.starts_with(stem + "-") || !name.ends_with(ext) || name.size() <= stem.size() + 1 + ext.size()) return false;
  const std::string digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Photo {
  std::string source;  // relative to the root
  std::string target;  // where the run put it (or failed to)
  std::string bytes;
  uint64_t identity;
  bool original;  // not a copy met again below the output folder
};

struct Photos {
  std::vector<Photo> all;
  std::map<std::string, std::vector<size_t>> byFolder;  // month folder: photos going there
  std::map<std::string, size_t> reportedAt;              // "已处理" line text: photo

  // Photos whose name (or one of its next names) is this file's, in its folder.
  std::vector<size_t> claiming(const std::string& path) const {
    std::vector<size_t> found;
    const auto folder = byFolder.find(dirName(path));
    if (folder == byFolder.end()) return found;
    for (size_t index : folder->second) {
      if (isCandidate(baseName(path), baseName(all[index].source))) found.push_back(index);
    }
    return found;
  }
};

std::string rootRelative(const std::string& cwdRelative, const std::string& path) {
  fs::path joined = path.starts_with("/") ? fs::path(path) : fs::path(cwdRelative) / path;
  std::string normal = joined.lexically_normal().string();
  while (normal.starts_with("./")) normal.erase(0, 2);
  return normal;
}

// The photos, from the lines of the run: "已处理: SRC -> DST" and
// "复制文件失败: SRC -> DST, 错误: ...". Their bytes are read in the root.
Photos photosOf(const Model& model, const fs::path& root) {
  Photos photos;
  std::set<std::string> seen;
  std::string outRoot;
  for (const Line& line : model.lines()) {
    std::string_view text = line.text;
    const bool reported = text.starts_with("已处理: ");
    const bool failed = text.starts_with("复制文件失败: ");
    if (!reported && !failed) continue;
    text.remove_prefix(text.find(": ") + 2);
    const size_t arrow = text.find(" -> ");
    if (arrow == std::string_view::npos) continue;
    std::string_view target = text.substr(arrow + 4);
    if (failed) target = target.substr(0, target.find(", 错误: "));
    Photo photo;
    photo.source = rootRelative(model.cwdRelative(), std::string(text.substr(0, arrow)));
    photo.target = rootRelative(model.cwdRelative(), std::string(target));
    if (outRoot.empty()) outRoot = dirName(dirName(dirName(photo.target)));
    if (!seen.insert(photo.source).second) continue;
    photo.bytes = readWhole(root / photo.source);
    photo.identity = std::hash<std::string>{}(photo.bytes) * 31 + photo.bytes.size();
    photos.all.push_back(std::move(photo));
    if (reported) photos.reportedAt[line.text] = photos.all.size() - 1;
  }
  for (size_t i = 0; i < photos.all.size(); ++i) {
    Photo& photo = photos.all[i];
    photo.original = outRoot.empty() || !photo.source.starts_with(outRoot + "/");
    photos.byFolder[dirName(photo.target)].push_back(i);
  }
  return photos;
}

// One crash state: durable names with at most one more change, and the
// bytes of the files, one of which may have lost what was not durable.
struct State {
  std::vector<const NameChange*> extra;
  int lossOf = -1;
  bool zeroFilled = false;
  std::string kind;
};

struct StateFile {
  std::string path;
  bool dir;
  Bytes bytes;
  int inode;
};

// The change, after the changes not yet durable that made the folders on its
// way from the root: a name reaches the storage after the folders it is in
// (a journal commits in order), so it persists alone with them.
std::vector<const NameChange*> foldersOf(const Model& model, const NameChange& change) {
  std::vector<const NameChange*> changes{&change};
  for (int dir = change.edits.back().dir; dir != model.rootInode();) {
    const Inode& folder = model.inode(dir);
    const Inode& parent = model.inode(folder.parent);
    if (std::any_of(parent.durable.begin(), parent.durable.end(), [dir](const auto& entry) { return entry.second == dir; })) break;
    const NameChange* made = nullptr;
    for (const NameChange& other : model.changes()) {
      for (const Edit& edit : other.edits) {
        if (edit.target == dir && edit.dir == folder.parent && !edit.durable) made = &other;
      }
    }
    if (made == nullptr) break;
    changes.insert(changes.begin(), made);
    dir = folder.parent;
  }
  return changes;
}

std::vector<StateFile> filesOf(const Model& model, const State& state) {
  std::vector<StateFile> files;
  std::function<void(int, const std::string&, int)> walk = [&](int dir, const std::string& path, int depth) {
    if (depth > 64) return;
    std::map<std::string, int> entries = model.inode(dir).durable;
    for (const NameChange* change : state.extra) {
      for (const Edit& edit : change->edits) {
        if (edit.dir != dir || edit.durable) continue;
        if (edit.target < 0) {
          entries.erase(edit.name);
        } else {
          entries[edit.name] = edit.target;
        }
      }
    }
    for (const auto& [name, node] : entries) {
      const std::string child = path.empty() ? name : path + "/" + name;
      const Inode& inode = model.inode(node);
      if (inode.dir) {
        files.push_back(StateFile{child, true, nullptr, node});
        walk(node, child, depth + 1);
        continue;
      }
      Bytes bytes = inode.bytes();
      if (node == state.lossOf) {
        bytes = state.zeroFilled ? zeroBytes(inode.bytes()->size()) : inode.durableBytes;
      }
      files.push_back(StateFile{child, false, bytes, node});
    }
  };
  walk(model.rootInode(), "", 0);
  return files;
}

std::string describe(const std::string& bytes) {
  if (bytes.empty()) return "empty";
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) {
    return "zero-filled, " + std::to_string(bytes.size()) + " bytes";
  }
  return std::to_string(bytes.size()) + " other bytes";
}

// Files under a photo's name that hold no such photo's bytes.
std::vector<std::string> brokenNames(const Photos& photos, const std::vector<std::pair<std::string, Bytes>>& files) {
  std::vector<std::string> broken;
  for (const auto& [path, bytes] : files) {
    const std::vector<size_t> claims = photos.claiming(path);
    if (claims.empty()) continue;
    const uint64_t identity = identityOf(bytes);
    if (std::none_of(claims.begin(), claims.end(), [&](size_t i) { return photos.all[i].identity == identity; })) {
      broken.push_back(path + " (" + describe(*bytes) + ")");
    }
  }
  return broken;
}

// ---------------------------------------------------------------------------
// Re-runs from a state.

struct Rerun {
  fs::path scratch;
  std::string binary;
  std::vector<std::string> args;
};

// Runs mondra in the state written out at dir; what it leaves is judged.
std::vector<std::string> rerunFrom(const Rerun& rerun, const Photos& photos, const std::vector<StateFile>& state,
                                   const fs::path& dir, const std::string& cwdRelative) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const StateFile& file : state) {
    if (file.dir) {
      fs::create_directories(dir / file.path);
    } else {
      std::ofstream(dir / file.path, std::ios::binary) << *file.bytes;
    }
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const fs::path cwd = dir / cwdRelative;
    if (::chdir(cwd.c_str()) != 0) ::_exit(125);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(rerun.binary.c_str())};
    for (const std::string& arg : rerun.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::unsetenv("MONDRA_PLANT");
    ::execv(rerun.binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> faults;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) faults.push_back("mondra ended with status " + std::to_string(status));
  std::vector<std::pair<std::string, Bytes>> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().lexically_relative(dir).string(), makeBytes(readWhole(entry.path())));
  }
  for (const std::string& broken : brokenNames(photos, files)) faults.push_back("broken " + broken);
  for (const Photo& photo : photos.all) {
    if (!photo.original) continue;
    const std::string folder = dirName(photo.target);
    const long copies = std::count_if(files.begin(), files.end(), [&](const auto& file) {
      return dirName(file.first) == folder && *file.second == photo.bytes && file.first != photo.source;
    });
    if (copies != 1) faults.push_back(photo.source + " is in " + folder + " " + std::to_string(copies) + " times");
  }
  fs::remove_all(dir);
  return faults;
}

// ---------------------------------------------------------------------------
// The exploration.

struct Violations {
  size_t states = 0;
  std::map<std::string, size_t> byKind;
  std::map<std::string, std::vector<std::string>> examples;
  void add(const std::string& kind, const std::string& example) {
    ++byKind[kind];
    if (examples[kind].size() < 8) examples[kind].push_back(example);
  }
};

uint64_t fingerprintOf(const std::vector<StateFile>& files) {
  uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash = (hash ^ 0xff) * 1099511628211ULL;
  };
  for (const StateFile& file : files) {
    mix(file.path);
    if (!file.dir) mix(std::to_string(identityOf(file.bytes)));
  }
  return hash;
}

struct Options {
  StorageClass storageClass = StorageClass::local;
  std::string className = "local";
  fs::path before, root, readRoot, cwd, trace, out;
  std::string pendingUnder, label = "run";
  size_t reruns = 0;
  Rerun rerun;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--") {
      for (++i; i < argc; ++i) o.rerun.args.emplace_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) die("no value for " + key);
    const std::string value = argv[++i];
    if (key == "--class") {
      o.className = value;
      if (value == "local") o.storageClass = StorageClass::local;
      else if (value == "fat") o.storageClass = StorageClass::fat;
      else if (value == "fuse") o.storageClass = StorageClass::fuse;
      else die("unknown class " + value);
    } else if (key == "--before") o.before = value;
    else if (key == "--root") o.root = value;
    else if (key == "--read-root") o.readRoot = value;
    else if (key == "--cwd") o.cwd = value;
    else if (key == "--trace") o.trace = value;
    else if (key == "--stdout") o.out = value;
    else if (key == "--pending-under") o.pendingUnder = value;
    else if (key == "--label") o.label = value;
    else if (key == "--reruns") o.reruns = std::stoul(value);
    else if (key == "--scratch") o.rerun.scratch = value;
    else if (key == "--binary") o.rerun.binary = value;
    else die("unknown option " + key);
  }
  if (o.before.empty() || o.root.empty() || o.trace.empty() || o.out.empty()) die("missing --before, --root, --trace or --stdout");
  if (o.cwd.empty()) o.cwd = o.root;
  if (o.readRoot.empty()) o.readRoot = o.root;
  if (o.reruns > 0 && (o.rerun.scratch.empty() || o.rerun.binary.empty())) die("--reruns needs --scratch and --binary");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::vector<Call> calls = readTrace(options.trace);
  const std::string printed = readWhole(options.out);

  // Each call's effect at its entry line, each flush's at its exit line.
  struct Step {
    size_t line;
    const Call* call;
    bool entering;
  };
  std::vector<Step> steps;
  for (const Call& call : calls) {
    steps.push_back(Step{call.entry, &call, true});
    steps.push_back(Step{call.exit, &call, false});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    return a.line != b.line ? a.line < b.line : (a.entering && !b.entering);
  });

  // A first replay reads the lines, which tell the photos; the second one
  // explores.
  Model first(options.storageClass, options.root, options.cwd, printed);
  first.load(options.before, options.pendingUnder);
  for (const Step& step : steps) {
    if (step.entering) {
      first.enter(*step.call);
    } else {
      first.leave(*step.call);
    }
  }
  if (first.unreadStdout() != 0) die("--stdout holds more than the trace wrote");
  const Photos photos = photosOf(first, options.readRoot);
  if (photos.all.empty()) die("the run reported no photo");

  Model model(options.storageClass, options.root, options.cwd, printed);
  model.load(options.before, options.pendingUnder);
  size_t points = 0, explored = 0, distinct = 0;
  std::unordered_map<uint64_t, std::vector<std::string>> brokenByState;
  std::vector<std::vector<StateFile>> sample;  // distinct states to run mondra again from
  uint64_t random = 0x9E3779B97F4A7C15ULL;
  Violations violations;
  bool changed = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    changed = (step.entering ? model.enter(*step.call) : model.leave(*step.call)) || changed;
    // A point lies between two lines of the trace.
    if (!changed || (i + 1 < steps.size() && steps[i + 1].line == step.line)) continue;
    changed = false;
    ++points;
    const std::string where = "after trace line " + std::to_string(step.line) + " `" + step.call->text.substr(0, 100) + "`";

    std::vector<State> states{State{{}, -1, false, "(i)"}};
    for (const NameChange& change : model.changes()) {
      if (!change.durable()) states.push_back(State{foldersOf(model, change), -1, false, "(ii) `" + change.text.substr(0, 100) + "` alone"});
    }
    const size_t withNames = states.size();
    for (size_t s = 0; s < withNames; ++s) {
      const State base = states[s];  // states grows below
      for (const StateFile& file : filesOf(model, base)) {
        if (file.dir) continue;
        const Inode& inode = model.inode(file.inode);
        if (inode.bytes() == inode.durableBytes) continue;
        if (s > 0 && std::none_of(base.extra.back()->edits.begin(), base.extra.back()->edits.end(),
                                  [&](const Edit& e) { return e.target == file.inode; })) {
          continue;
        }
        for (const bool zeros : {false, true}) {
          states.push_back(State{base.extra, file.inode, zeros,
                                 "(iii) from " + base.kind + ", " + file.path + (zeros ? " zero-filled" : " without its unflushed bytes")});
        }
      }
    }

    for (const State& state : states) {
      ++explored;
      const std::vector<StateFile> files = filesOf(model, state);
      const uint64_t fingerprint = fingerprintOf(files);
      auto known = brokenByState.find(fingerprint);
      if (known == brokenByState.end()) {
        std::vector<std::pair<std::string, Bytes>> named;
        for (const StateFile& file : files) {
          if (!file.dir) named.emplace_back(file.path, file.bytes);
        }
        known = brokenByState.emplace(fingerprint, brokenNames(photos, named)).first;
        ++distinct;
        // Reservoir sampling with a fixed seed: each distinct state has the
        // same chance of a re-run.
        if (sample.size() < options.reruns) {
          sample.push_back(files);
        } else if (options.reruns > 0) {
          random ^= random << 13, random ^= random >> 7, random ^= random << 17;
          const size_t slot = random % distinct;
          if (slot < options.reruns) sample[slot] = files;
        }
      }
      bool violated = false;
      for (const std::string& broken : known->second) {
        violations.add("a file under a photo's name holds other bytes", where + ", state " + state.kind + ": " + broken);
        violated = true;
      }
      std::unordered_map<std::string_view, const StateFile*> byPath;
      for (const StateFile& file : files) {
        if (!file.dir) byPath.emplace(file.path, &file);
      }
      // Every line written so far may have been seen.
      for (const Line& line : model.lines()) {
        const auto reported = photos.reportedAt.find(line.text);
        if (reported == photos.reportedAt.end()) continue;
        const Photo& photo = photos.all[reported->second];
        const auto file = byPath.find(photo.target);
        if (file == byPath.end()) {
          violations.add("a reported copy is missing", where + ", state " + state.kind + ": " + photo.target + " missing");
          violated = true;
        } else if (identityOf(file->second->bytes) != photo.identity) {
          violations.add("a reported copy is broken",
                         where + ", state " + state.kind + ": " + photo.target + " " + describe(*file->second->bytes));
          violated = true;
        }
      }
      if (violated) ++violations.states;
    }
  }

  size_t rerunsFailed = 0;
  for (size_t k = 0; k < sample.size(); ++k) {
    const std::vector<std::string> faults =
        rerunFrom(options.rerun, photos, sample[k], options.rerun.scratch / ("state-" + std::to_string(k)), model.cwdRelative());
    for (const std::string& fault : faults) {
      violations.add("a re-run does not leave every photo exactly once", "re-run from sampled state " + std::to_string(k) + ": " + fault);
    }
    if (!faults.empty()) ++rerunsFailed;
  }

  size_t flushes = 0, failedFlushes = 0;
  for (const Call& call : calls) {
    if (call.name != "fsync" && call.name != "fdatasync" && call.name != "syncfs") continue;
    ++flushes;
    if (call.result < 0) ++failedFlushes;
  }
  std::printf("crash: %s (%s): %zu calls, %zu flushes (%zu failed), %zu photos, %zu crash points, %zu states "
              "(%zu distinct), %zu re-runs: %zu violating states, %zu failed re-runs\n",
              options.label.c_str(), options.className.c_str(), calls.size(), flushes, failedFlushes, photos.all.size(), points,
              explored, distinct, sample.size(), violations.states, rerunsFailed);
  for (const auto& [kind, count] : violations.byKind) {
    std::printf("  %s: %zu\n", kind.c_str(), count);
    for (const std::string& example : violations.examples[kind]) std::printf("    %s\n", example.c_str());
  }
  return violations.states == 0 && rerunsFailed == 0 ? 0 : 1;
}

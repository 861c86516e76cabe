// What the sorting pass asks of the system for each photo, traced with
// strace. The mix is pinned exactly: for each kind of photo (a small camera
// JPEG, one with a thumbnail, a PNG with eXIf, a JFIF without EXIF) the
// calls on it and its copy, in order, on a first run and on a run over the
// finished output, where copies are unnamed temporaries made durable a group
// at a time (ext4, xfs, btrfs, tmpfs; other storage skips that test). And:
// a photo is opened once and its status taken once (by the walk),
// a month folder is looked up by its path once per run, however many photos
// go there, dating a photo costs one read of its header, or two where a
// thumbnail lies between the EXIF directories and the image's first table,
// and no copy is named before its bytes are flushed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/exif_builder.h"
#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::TempTree;

// Why the calls cannot be counted here, or empty.
std::string whyStraceUnavailable() {
  const char* runner = std::getenv("MONDRA_RUNNER");
  if (runner != nullptr && *runner != '\0') return "the binary runs under MONDRA_RUNNER";
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
    return "strace is not installed or cannot trace here";
  }
  return {};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// "a/./b/" -> "a/b"; enough for the absolute paths strace prints.
std::string normal(std::string path) {
  for (size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
  if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// A file a call names: through a descriptor (also /proc/self/fd/N, or a
// directory's descriptor with "" or "."), or by a name.
struct NamedFile {
  std::string path;
  bool byName = false;
};

// One traced call that names a file: by a path (absolute, or relative to a
// directory descriptor) or by a descriptor alone.
struct Call {
  std::string name;
  std::string target;     // the file the call is about
  bool byPath = false;    // named by a path string, not by a descriptor
  std::string dirTarget;  // the directory a relative path was taken in
  std::vector<NamedFile> files;  // every file named among the arguments, in order
  std::string result;            // the file of a descriptor returned, if any
};

bool takesPathsInDirectories(const std::string& name) {
  return name.ends_with("at") || name.ends_with("at2") || name == "statx";
}

// The files a call names, from its text after "name(": descriptors printed
// as N</path> (a deleted temporary as N</dir/#inode>(deleted)) or
// AT_FDCWD</path>, each followed, in the *at calls, by a path taken in it.
// Strings of other calls are data, but for a leading path. fds holds the
// file of every descriptor seen so far, for /proc/self/fd/N.
void readArguments(const std::string& name, std::string_view text, const std::string& cwd,
                   std::map<std::string, std::string>& fds, Call& call) {
  struct Item {
    char kind;  // 'd' descriptor, 's' string, 'o' anything else
    std::string text;
  };
  std::vector<Item> items;
  auto descriptorAt = [&](size_t& i, std::string& path) {
    size_t j = i;
    if (text.substr(j).starts_with("AT_FDCWD")) {
      j += 8;
    } else {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j == i) return false;
    }
    if (j >= text.size() || text[j] != '<') return false;
    const size_t end = text.find('>', j);
    if (end == std::string_view::npos) return false;
    path = normal(std::string(text.substr(j + 1, end - j - 1)));
    if (text[i] != 'A') fds[std::string(text.substr(i, j - i))] = path;
    i = end + 1;
    if (text.substr(i).starts_with("(deleted)")) i += 9;
    return true;
  };
  size_t i = 0;
  int depth = 0;
  bool itemStart = true;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::string value;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) value.push_back(text[i++]);
        value.push_back(text[i]);
      }
      ++i;
      if (depth == 0 && itemStart) items.push_back({'s', value});
      itemStart = false;
      continue;
    }
    std::string path;
    if (itemStart && depth == 0 && descriptorAt(i, path)) {
      items.push_back({'d', path});
      itemStart = false;
      continue;
    }
    if (depth == 0 && c == ')') {
      // The value returned: a descriptor's file, if it is one.
      if (const size_t equals = text.find(" = ", i); equals != std::string_view::npos) {
        size_t at = equals + 3;
        if (std::string result; descriptorAt(at, result)) call.result = result;
      }
      break;
    }
    if (depth == 0 && c == ',') {
      itemStart = true;
    } else if (c != ' ') {
      if (itemStart && depth == 0) items.push_back({'o', {}});
      itemStart = false;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    ++i;
  }
  const bool inDirectories = takesPathsInDirectories(name);
  for (size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    if (item.kind == 'd') {
      if (!(inDirectories && k + 1 < items.size() && items[k + 1].kind == 's')) {
        call.files.push_back({item.text, false});
        continue;
      }
      const std::string& relative = items[++k].text;
      if (relative.starts_with("/proc/self/fd/") && fds.contains(relative.substr(14))) {
        call.files.push_back({fds[relative.substr(14)], false});
      } else if (relative.empty() || relative == ".") {
        call.files.push_back({item.text, false});
      } else {
        call.files.push_back({relative.starts_with('/') ? normal(relative) : normal(item.text + "/" + relative), true});
      }
    } else if (item.kind == 's' && k == 0) {
      call.files.push_back({item.text.starts_with('/') ? normal(item.text) : normal(cwd + "/" + item.text), true});
    }
  }
}

// Reads strace -y output: descriptors are printed as N</path>, the current
// folder as AT_FDCWD</path>. Every call that names a file is kept, with all
// the files it names. Only the calls of the process's first thread: a flush
// may run on a thread of its own, at any point between them, and a call it
// interrupts in the trace is read whole again from its two lines.
std::vector<Call> readTrace(const std::string& logPath, const std::string& cwd) {
  static const std::regex threadOf(R"re(^(\d+) )re");
  static const std::regex atDir(R"re(^(?:\d+ +)?(\w+)\(\d+<([^>]*)>, "((?:[^"\\]|\\.)*)")re");
  static const std::regex atCwd(R"re(^(?:\d+ +)?(\w+)\(AT_FDCWD(?:<[^>]*>)?, "((?:[^"\\]|\\.)*)")re");
  static const std::regex byName(R"re(^(?:\d+ +)?(\w+)\("((?:[^"\\]|\\.)*)")re");
  static const std::regex byFd(R"re(^(?:\d+ +)?(\w+)\(\d+<([^>]*)>[,)])re");
  static const std::regex named(R"re(^(?:\d+ +)?(\w+)\()re");
  std::vector<Call> calls;
  std::map<std::string, std::string> fds;
  std::ifstream in(logPath);
  static const std::regex resumed(R"re(^(?:\d+ +)?<\.\.\. \w+ resumed>(.*)$)re");
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  std::string firstThread;
  std::string unfinished;  // the first line of a call interrupted in the trace
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    const std::string thread = std::regex_search(line, m, threadOf) ? std::string(m[1]) : std::string();
    if (firstThread.empty()) firstThread = thread;
    if (thread != firstThread) continue;
    if (line.ends_with(kUnfinished)) {
      unfinished = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    if (std::regex_search(line, m, resumed)) {
      if (unfinished.empty()) continue;
      line = unfinished + std::string(m[1]);
      unfinished.clear();
    }
    Call call;
    std::string name;
    if (std::regex_search(line, m, named)) {
      name = m[1];
      readArguments(name, std::string_view(line).substr(static_cast<size_t>(m.length(0))), cwd, fds, call);
    }
    if (std::regex_search(line, m, atDir)) {
      call.name = m[1];
      call.dirTarget = normal(m[2]);
      const std::string relative = m[3];
      call.byPath = !relative.empty();
      call.target = relative.empty() ? call.dirTarget
                    : relative.starts_with('/') ? normal(relative)
                                                : normal(call.dirTarget + "/" + relative);
    } else if (std::regex_search(line, m, atCwd) || std::regex_search(line, m, byName)) {
      call.name = m[1];
      const std::string path = m[2];
      call.byPath = true;
      call.dirTarget = cwd;
      call.target = path.starts_with('/') ? normal(path) : normal(cwd + "/" + path);
    } else if (std::regex_search(line, m, byFd)) {
      call.name = m[1];
      call.target = normal(m[2]);
    } else if (call.files.empty() && call.result.empty()) {
      continue;
    } else {
      call.name = name;
    }
    calls.push_back(call);
  }
  return calls;
}

bool isOpen(const std::string& name) { return name == "open" || name == "openat" || name == "openat2"; }

bool isRead(const std::string& name) {
  return name == "read" || name == "pread64" || name == "readv" || name == "preadv" || name == "preadv2";
}

bool isSeek(const std::string& name) { return name == "lseek" || name == "_llseek"; }

bool isStat(const std::string& name) {
  return name == "stat" || name == "lstat" || name == "fstat" || name == "newfstatat" ||
         name == "fstatat64" || name == "statx";
}

// Runs the binary under strace; its calls on files.
std::vector<Call> traceRun(const TempTree& tree, const std::string& log, const std::string& src,
                           const std::string& out) {
  // LeakSanitizer cannot run under a tracer; a sanitizer build of the
  // binary is traced without it.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o " + quoted(log) + " " + quoted(mondratest::mondraBinary()) +
                              " -src " + quoted(src) + " -out " + quoted(out) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readTrace(log, tree.path());
}

// The path with every link resolved, as the traced calls name it; empty
// when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result = resolved;
  std::free(resolved);
  return result;
}

struct Counts {
  int opens = 0;
  int stats = 0;
};

TEST(SyscallCost, EachPhotoOpenedOnceAndEachMonthFolderLookedUpOnce) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());

  // Six photos in May, two in June, one without EXIF, and a file that is
  // not a photo.
  std::vector<std::string> photos;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "src/DCIM/100CAM/IMG_" + std::to_string(i) + ".jpg";
    tree.write(name, mondratest::jpegPhoto("2023:05:0" + std::to_string(i) + " 12:00:00", "250", "+02:00"));
    photos.push_back(root + "/" + name);
  }
  for (int i = 7; i <= 8; ++i) {
    const std::string name = "src/DCIM/101CAM/IMG_" + std::to_string(i) + ".JPG";
    tree.write(name, mondratest::jpegPhoto("2023:06:1" + std::to_string(i) + " 08:30:00"));
    photos.push_back(root + "/" + name);
  }
  tree.write("src/DCIM/101CAM/plain.jpeg", mondratest::jpegWithoutExif());
  photos.push_back(root + "/src/DCIM/101CAM/plain.jpeg");
  tree.write("src/notes.txt", "not a photo");
  const std::string src = root + "/src";
  const std::string out = root + "/out";
  const std::vector<std::string> months = {out + "/2023/05", out + "/2023/06", out + "/0001/01"};

  for (const char* run : {"first run", "over the finished output"}) {
    SCOPED_TRACE(run);
    const std::vector<Call> calls = traceRun(tree, root + "/trace.log", src, out);
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    std::map<std::string, Counts> perFile;
    std::map<std::string, int> monthLookups;
    const std::set<std::string> monthSet(months.begin(), months.end());
    for (const Call& call : calls) {
      if (isOpen(call.name)) ++perFile[call.target].opens;
      if (isStat(call.name)) ++perFile[call.target].stats;
      // A month folder reached by its path rather than through the
      // descriptor kept for it (calls at "." in it are through that one).
      if (call.byPath && monthSet.contains(call.target) && call.dirTarget != call.target) {
        ++monthLookups[call.target];
      }
    }
    for (const std::string& photo : photos) {
      EXPECT_EQ(perFile[photo].opens, 1) << photo << " opened more than once";
      // From the walk, and once a first copy is written, to see that the
      // photo did not change meanwhile.
      EXPECT_LE(perFile[photo].stats, 2) << photo << "'s status taken more than twice";
    }
    for (const std::string& month : months) {
      // Its status, its making and its opening, for the run.
      EXPECT_LE(monthLookups[month], 3) << month << " looked up by its path per photo";
    }
    // The copies exist, so the test counted a run that did its work.
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(mondratest::exists(out + "/2023/05/IMG_" + std::to_string(i) + ".jpg"));
  }
}

// A camera JPEG whose EXIF block ends with a thumbnail of 9,000 bytes, as
// phones write them: the first table lies two windows in.
std::string jpegWithThumbnail(const std::string& dateTimeOriginal) {
  exiftest::Bytes block = exiftest::cameraExifBlock(ByteOrder::little, {dateTimeOriginal, "120", "+01:00"});
  for (size_t i = 0; i < 9000; ++i) block.push_back(static_cast<uint8_t>(i * 131 % 251));
  exiftest::JpegBuilder jpeg;
  jpeg.soi().app1Exif(block).dqt().imageBody(64 * 1024);
  return std::string(jpeg.bytes().begin(), jpeg.bytes().end());
}

// The reads of each photo made before anything is asked of the output tree
// for it: the dating's. No seek moves a photo's descriptor.
TEST(SyscallCost, DatingAPhotoCostsOneOrTwoHeaderReads) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());

  struct Photo {
    std::string name;
    std::string bytes;
    int headerReads;
  };
  const exiftest::Bytes png = exiftest::pngWithExif(
      exiftest::cameraExifBlock(ByteOrder::big, {"2023:07:01 10:00:00", std::nullopt, std::nullopt}));
  const std::vector<Photo> table = {
      {"small.jpg", mondratest::jpegPhoto("2023:05:01 12:00:00", "250", "+02:00"), 1},
      {"thumbnail.jpg", jpegWithThumbnail("2023:05:02 12:00:00"), 2},
      {"phone.png", std::string(png.begin(), png.end()), 1},
      {"plain.jpeg", mondratest::jpegWithoutExif(), 1},
  };
  for (const Photo& photo : table) tree.write("src/" + photo.name, photo.bytes);
  const std::string src = root + "/src";
  const std::string out = root + "/out";

  for (const char* run : {"first run", "over the finished output"}) {
    SCOPED_TRACE(run);
    const std::vector<Call> calls = traceRun(tree, root + "/trace.log", src, out);
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    std::map<std::string, int> headerReads;
    std::map<std::string, int> seeks;
    std::string dating;  // the photo whose header is being read, if any
    for (const Call& call : calls) {
      if (isRead(call.name) || isSeek(call.name)) {
        // The bytes a read returned may read as a path: the descriptor is
        // what it is about.
        const std::string& file = call.dirTarget.empty() ? call.target : call.dirTarget;
        if (isSeek(call.name)) ++seeks[file];
        if (!dating.empty() && file == dating && isRead(call.name)) ++headerReads[dating];
        continue;
      }
      if (isOpen(call.name) && call.target.starts_with(src + "/")) dating = call.target;
      if (call.target.starts_with(out + "/") || call.target == out) dating.clear();
    }
    for (const Photo& photo : table) {
      const std::string path = src + "/" + photo.name;
      EXPECT_EQ(headerReads[path], photo.headerReads) << photo.name;
      EXPECT_EQ(seeks[path], 0) << photo.name;
    }
    EXPECT_TRUE(mondratest::exists(out + "/2023/05/thumbnail.jpg"));
  }
}

// Why the temp dir's storage may cost other calls than those pinned below,
// or empty: they hold where copies are unnamed temporaries made durable a
// group at a time by one flush of the file system.
std::string whyMixNotPinned(const std::string& path) {
  struct statfs status;
  if (::statfs(path.c_str(), &status) != 0) return "the temp dir's file system is unknown";
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53:      // ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
      return {};
    default: {
      char type[32];
      std::snprintf(type, sizeof type, "%#lx", static_cast<unsigned long>(status.f_type));
      return std::string("the temp dir is on a file system (f_type ") + type +
             ") other than ext4, xfs, btrfs and tmpfs, where a photo may cost other calls";
    }
  }
}

// The calls of one photo, in order, each as its name and the files it
// names: "photo", "temp" (its copy while unnamed: the file written from the
// photo), "copy" (the copy's name, or the file found under it) and "month"
// (the copy's folder); a file reached by its name quoted, one reached
// through a descriptor (/proc/self/fd/N too) bare. A call is the photo's when
// it names the photo, the temporary or the copy: those on month folders
// alone (their making, listing, status and flush) and the lines' writes
// are the run's.
std::vector<std::string> callsOf(const std::vector<Call>& calls, const std::string& photo, const std::string& copy) {
  const std::string month = copy.substr(0, copy.rfind('/'));
  std::set<std::string> temporaries;
  for (const Call& call : calls) {
    if (std::none_of(call.files.begin(), call.files.end(), [&](const NamedFile& file) { return file.path == photo; })) {
      continue;
    }
    for (const NamedFile& file : call.files) {
      if (file.path != photo && file.path != copy && file.path != month) temporaries.insert(file.path);
    }
  }
  auto role = [&](const std::string& path) -> std::string {
    if (path == photo) return "photo";
    if (path == copy) return "copy";
    if (path == month) return "month";
    return temporaries.contains(path) ? "temp" : path;
  };
  auto ours = [&](const std::string& path) { return path == photo || path == copy || temporaries.contains(path); };
  std::vector<std::string> result;
  for (const Call& call : calls) {
    bool mine = !call.result.empty() && ours(call.result);
    // The status of a file by its name (never followed) or through a
    // descriptor, whichever call the C library makes of it: newfstatat,
    // fstat, lstat, statx.
    std::string name = call.name;
    if (isStat(name)) name = !call.files.empty() && call.files.front().byName ? "lstat" : "fstat";
    std::string label = name + "(";
    for (size_t i = 0; i < call.files.size(); ++i) {
      const NamedFile& file = call.files[i];
      mine = mine || ours(file.path);
      const char* quote = file.byName ? "\"" : "";
      label.append(i == 0 ? "" : ", ").append(quote).append(role(file.path)).append(quote);
    }
    label += ")";
    if (!call.result.empty() && (call.files.empty() || call.files.front().path != call.result)) {
      label.append(" = ").append(role(call.result));
    }
    if (mine) result.push_back(label);
  }
  return result;
}

std::string listed(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += "  " + call + "\n";
  return text;
}

// Exactly what each photo costs, on a first run (in month folders the run
// makes) and on a run over the finished output, where each copy is found
// under its name and compared with its photo.
TEST(SyscallCost, APhotoCostsExactlyTheseCalls) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  if (const std::string why = whyMixNotPinned(tree.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());

  struct Photo {
    std::string name;
    std::string bytes;
    std::string month;
    int headerReads;    // dating it
    bool timed;         // a capture time to give the copy
    // On a re-run, the comparison's reads, c of the copy and p of the
    // photo: 64 KiB at a time from each, up to the size both have.
    std::string compared;
  };
  const exiftest::Bytes png = exiftest::pngWithExif(
      exiftest::cameraExifBlock(ByteOrder::big, {"2023:07:01 10:00:00", std::nullopt, std::nullopt}));
  const std::vector<Photo> table = {
      {"small.jpg", mondratest::jpegPhoto("2023:05:01 12:00:00", "250", "+02:00"), "2023/05", 1, true, "cp"},
      {"thumbnail.jpg", jpegWithThumbnail("2023:05:02 12:00:00"), "2023/05", 2, true, "cpcp"},
      {"phone.png", std::string(png.begin(), png.end()), "2023/07", 1, true, "cp"},
      {"plain.jpeg", mondratest::jpegWithoutExif(), "0001/01", 1, false, "cp"},
  };
  // The run's first copy is named alone, before its group: it leads the
  // walk, so the photos of the table are named a group at a time.
  tree.write("src/0-lead.jpg", mondratest::jpegPhoto("2022:01:01 12:00:00"));
  for (const Photo& photo : table) tree.write("src/" + photo.name, photo.bytes);
  const std::string src = root + "/src";
  const std::string out = root + "/out";

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "over the finished output" : "first run");
    const std::vector<Call> calls = traceRun(tree, root + "/trace.log", src, out);
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    for (const Photo& photo : table) {
      std::vector<std::string> expected = {"lstat(\"photo\")", "openat(\"photo\")"};
      expected.insert(expected.end(), static_cast<size_t>(photo.headerReads), "pread64(photo)");
      if (!again) {
        // Its name is given after the group's flush, the link's EEXIST
        // being the name check.
        // Its status once more after the copy: a photo changed meanwhile
        // is not named.
        expected.insert(expected.end(), {"openat(month) = temp", "copy_file_range(photo, temp)", "fstat(photo)"});
        if (photo.timed) expected.push_back("utimensat(temp)");
        expected.insert(expected.end(), {"close(photo)", "linkat(temp, \"copy\")", "close(temp)"});
      } else {
        // Found under its name, of the photo's size, and the same bytes: its
        // times, as its status gave them, are right and left as they are.
        expected.insert(expected.end(), {"lstat(\"copy\")", "openat(\"copy\")", "fstat(copy)"});
        for (const char file : photo.compared) expected.push_back(file == 'c' ? "pread64(copy)" : "pread64(photo)");
        expected.insert(expected.end(), {"close(copy)", "close(photo)"});
      }
      const std::vector<std::string> actual =
          callsOf(calls, src + "/" + photo.name, out + "/" + photo.month + "/" + photo.name);
      EXPECT_TRUE(actual == expected) << photo.name << " now costs these calls:\n"
                                      << listed(actual) << "and not the ones pinned:\n"
                                      << listed(expected);
    }
    for (const Photo& photo : table) EXPECT_TRUE(mondratest::exists(out + "/" + photo.month + "/" + photo.name));
  }
}

// The order of the calls that make copies durable: no copy takes its name
// before a flush that follows the writing of its bytes, and no line reports
// it before a flush that follows its naming. Under `ulimit -n 108` the run
// holds two copies at a time, so the photos go through several groups.
TEST(SyscallCost, CopiesAreNamedAfterAFlushAndReportedAfterTheNext) {
  if (const std::string why = whyStraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  const std::string root = resolvedPath(tree.path());
  ASSERT_FALSE(root.empty());
  std::vector<std::string> copies;
  for (int i = 1; i <= 7; ++i) {
    const std::string month = i % 3 == 0 ? "06" : "05";
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    tree.write("src/" + name, mondratest::jpegPhoto("2023:" + month + ":0" + std::to_string(i) + " 12:00:00"));
    copies.push_back(root + "/out/2023/" + month + "/" + name);
  }
  const std::string log = root + "/trace.log";
  const std::string command = "ulimit -n 108 && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 65536 "
                              "-e trace=copy_file_range,sendfile,write,linkat,renameat2,renameat,syncfs,fsync,fdatasync "
                              "-o " + quoted(log) + " " + quoted(mondratest::mondraBinary()) + " -src " +
                              quoted(root + "/src") + " -out " + quoted(root + "/out") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  static const std::regex written(R"re(^(?:\d+ +)?(?:copy_file_range|sendfile)\(.*?, \d+<([^>]*)>)re");
  // A flush may run on a thread of its own: strace -f then prints its start
  // and its end on two lines, and it counts from the one to the other.
  static const std::regex flushed(R"re(^(?:\d+ +)?(?:syncfs|fsync|fdatasync)\(.*\) += 0)re");
  static const std::regex flushStarted(R"re(^(\d+) +(?:syncfs|fsync|fdatasync)\(.*<unfinished \.\.\.>)re");
  static const std::regex flushEnded(R"re(^(\d+) +<\.\.\. (?:syncfs|fsync|fdatasync) resumed>.*\) += 0)re");
  static const std::regex linked(R"re(^(?:\d+ +)?linkat\(\d+<([^>]*)>(?:\(deleted\))?, "", \d+<([^>]*)>, "([^"]*)")re");
  static const std::regex printed(R"re(^(?:\d+ +)?write\(1<[^>]*>, "(.*)", \d+\))re");
  std::map<std::string, size_t> lastWrite;  // temporary -> call index
  std::map<std::string, size_t> writeOf, linkOf, lineOf;
  std::vector<std::pair<size_t, size_t>> flushes;  // the lines of its start and its end
  std::map<std::string, size_t> flushStart;         // thread -> line of the flush it runs
  std::ifstream in(log);
  size_t index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    std::smatch m;
    if (std::regex_search(line, m, written)) {
      lastWrite[m[1]] = index;
    } else if (std::regex_search(line, m, flushed)) {
      flushes.emplace_back(index, index);
    } else if (std::regex_search(line, m, flushStarted)) {
      flushStart[m[1]] = index;
    } else if (std::regex_search(line, m, flushEnded)) {
      if (flushStart.contains(m[1])) flushes.emplace_back(flushStart[m[1]], index);
    } else if (std::regex_search(line, m, linked)) {
      const std::string target = normal(std::string(m[2]) + "/" + std::string(m[3]));
      linkOf[target] = index;
      writeOf[target] = lastWrite[m[1]];
    } else if (std::regex_search(line, m, printed)) {
      for (const std::string& copy : copies) {
        if (std::string(m[1]).find(" -> " + copy + "\\n") != std::string::npos) lineOf[copy] = index;
      }
    }
  }
  // A flush that starts after the one call and ends before the other.
  auto flushBetween = [&flushes](size_t after, size_t before) {
    return std::any_of(flushes.begin(), flushes.end(),
                       [&](const auto& flush) { return flush.first > after && flush.second < before; });
  };
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    ASSERT_TRUE(linkOf.contains(copy) && lineOf.contains(copy)) << "not linked, or not reported";
    EXPECT_TRUE(flushBetween(writeOf[copy], linkOf[copy])) << "named before its bytes were flushed";
    EXPECT_TRUE(flushBetween(linkOf[copy], lineOf[copy])) << "reported before its name was flushed";
  }
  // Several groups, not one flush at the end.
  EXPECT_GE(flushes.size(), 4u);
}

}  // namespace

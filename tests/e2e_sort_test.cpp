// The sorting pass of the built binary on real trees: walk order and path
// forms, every message, modes and file times of the copies, the output tree
// met again by the walk, and what is never lost or overwritten.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::RunOptions;
using mondratest::RunResult;
using mondratest::TempTree;
using mondratest::sortIn;

// Builds the success line byte for byte, final newline included, because the tests join such lines
// and compare them with the whole standard output. An extra, missing or reordered line therefore
// fails a test just as a wrong path does.
std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }

// 2023-05-01 23:59:59.123 at +08:00.
const std::string kMayPhoto = mondratest::jpegPhoto("2023:05:01 23:59:59", "123", "+08:00");
// 2023-05-01 00:00:00 UTC is 1682899200; 23:59:59 at +08:00 is 15:59:59 UTC, which adds 57599
// seconds and gives 1682956799.
constexpr time_t kMaySeconds = 1682956799;
constexpr long kMayNanoseconds = 123000000;

// Photos that share one capture date, and so one month folder, but differ in their bytes through
// make. Two calls with the same make stand for the same photo, and calls with different makes for
// photos that compete for a name.
std::string mayPhoto(std::string_view make) { return mondratest::jpegPhoto("2023:05:02 10:00:00", {}, {}, make); }

timespec now() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// True when a is at or after b; equal times count. Nanoseconds decide only when the seconds are
// equal, so 5 s + 0 ns is still after 4 s + 999999999 ns.
bool notBefore(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Names are walked in byte order, folder by folder: "B" (0x42) comes before "a" (0x61), and
// "img10" before "img2". The folder "sub" sorts before "sub.jpg", so sub/c.JPG is reported first,
// although comparing whole paths would put "sub.jpg" ahead, since '.' is less than '/'.
TEST(Sorting, WalkOrderAndPathForms) {
  TempTree tree;
  // x.jpg is a folder with a photo's name: it must be walked into, not copied.
  for (const char* name : {"photos/B.jpg", "photos/a.jpg", "photos/img10.jpg", "photos/img2.jpg",
                           "photos/sub/c.JPG", "photos/sub.jpg", "photos/x.jpg/inner.jpeg"}) {
    tree.write(name, mayPhoto(name));
  }
  // Neither this file nor the next two get a line. Two of them hold real photos, which shows that
  // the last extension picks the files: ".bak" and a bare "." do not qualify.
  tree.write("photos/notes.txt", "x");
  tree.write("photos/a.jpg.bak", mayPhoto("bak"));
  tree.write("photos/a.", mayPhoto("dot"));
  const std::vector<std::string> order = {"B.jpg", "a.jpg", "img10.jpg", "img2.jpg", "sub/c.JPG", "sub.jpg",
                                          "x.jpg/inner.jpeg"};
  // prefix is how the source folder should be printed and out how the output folder should be. The
  // copy keeps only the base name, so photos/sub/c.JPG is expected at o1/2023/05/c.JPG.
  auto expected = [&](const std::string& prefix, const std::string& out) {
    std::string lines;
    for (const std::string& name : order) {
      const size_t slash = name.rfind('/');
      lines += done(prefix + name, out + "/2023/05/" + (slash == std::string::npos ? name : name.substr(slash + 1)));
    }
    return lines;
  };
  struct Form {
    std::vector<std::string> args;
    std::string cwd;
    std::string expected;
  };
  // Different spellings of the same source folder, with the paths printed in cleaned form:
  // "./photos/" and "photos//sub/.." both become "photos/". The absolute form stays absolute, and
  // without -src the names have no prefix. Each form has its own output folder outside photos, so
  // no run meets the copies of another.
  const std::vector<Form> forms = {
      {{"-src", "photos", "-out", "o1"}, "", expected("photos/", "o1")},
      {{"-src", "./photos/", "-out", "./o2/"}, "", expected("photos/", "o2")},
      {{"-src", "photos//sub/..", "-out", "o3"}, "", expected("photos/", "o3")},
      {{"-src", tree.at("photos"), "-out", "o4"}, "", expected(tree.at("photos/"), "o4")},
      {{"-out", "../o5"}, "photos", expected("", "../o5")},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.args.front() + " " + form.args[1]);
    RunOptions options;
    options.cwd = form.cwd.empty() ? tree.path() : tree.at(form.cwd);
    const RunResult result = mondratest::runMondra(form.args, options);
    EXPECT_EQ(result.standardOutput, form.expected);
  }
}

TEST(Sorting, SingleFileAsRoot) {
  TempTree tree;
  tree.write("photos/a.jpg", kMayPhoto);
  // A root that is itself a file is printed as it was given, "./" included, unlike the children of
  // the folder root "./photos/", which lose it.
  EXPECT_EQ(sortIn(tree, {"-src", "./photos/a.jpg"}).standardOutput, done("./photos/a.jpg", "out/2023/05/a.jpg"));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/a.jpg")), kMayPhoto);
}

TEST(Sorting, SymbolicLinkRootIsDescendedOnlyWithATrailingSlash) {
  TempTree tree;
  tree.write("photos/a.jpg", kMayPhoto);
  tree.symlink("photos", "link");
  // Without the slash the root is the link itself, and it has no photo extension, so nothing is
  // printed. With the slash, path resolution goes through the link and the walk finds a folder.
  EXPECT_EQ(sortIn(tree, {"-src", "link"}).standardOutput, "");
  EXPECT_EQ(mondratest::listTree(tree.at("out")), std::vector<std::string>{});
  EXPECT_EQ(sortIn(tree, {"-src", "link/"}).standardOutput, done("link/a.jpg", "out/2023/05/a.jpg"));
}

// A listening socket at path, left there when the descriptor is closed.
void bindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less than, to leave room for the terminating NUL: copy() adds none, and the zeroed
  // address supplies it. A failed ASSERT here leaves only this helper, so the calling test would
  // go on.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Binding creates the socket's file, and closing the descriptor does not remove it. Opening such
  // a file as a regular one fails with ENXIO, the reason expected for m-socket.jpg.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// The letters a to m at the start of the names fix the walk order, so the expected lines can be
// read against the files one after the other. d-dir.jpg, an empty folder, and k.tif, whose
// extension is not taken, have no line.
TEST(Sorting, EveryMessage) {
  TempTree tree;
  tree.write("outside.jpg", kMayPhoto);
  tree.write("m/a.Jpeg", kMayPhoto);
  tree.symlink("../outside.jpg", "m/b-link.jpg");
  // The target does not exist, so opening the link fails with ENOENT. The link still gets a line,
  // as it is chosen by its own name.
  tree.symlink("missing.jpg", "m/c-dangling.jpg");
  tree.makeDirectory("m/d-dir.jpg");
  // Two bytes of a JPEG's start followed by no usable segment: the parser runs out of data, hence
  // "EOF" and not "no Exif".
  tree.write("m/e-short.jpg", "\xFF\xD8 short");
  // The same bytes are read without trouble under a .jpg name, so the failure expected here comes
  // from the extension alone.
  tree.write("m/f-jpeg-named.png", kMayPhoto);
  tree.write("m/g-blocked.jpg", mondratest::jpegPhoto("2022:01:05 08:00:00"));
  tree.write("m/h-taken.jpg", kMayPhoto);
  // Month 0 and day 0 are carried backwards, not rejected. Month 0 of year 0 is December of year
  // -1, and day 0 of that month is 30 November, which gives the folder -0001/11.
  tree.write("m/i-zero-date.jpg", mondratest::jpegPhoto("0000:00:00 00:00:00"));
  // The literal is split because C is a hexadecimal digit: written together, it would be taken
  // into the \xB0 escape.
  tree.write("m/j.HE\xC4\xB0" "C", kMayPhoto);  // ".HEİC" lower-cases to ".heic"
  tree.write("m/k.tif", kMayPhoto);
  tree.symlink("d-dir.jpg", "m/l-dir-link.jpg");  // read through, and found to be a folder
  bindSocket(tree.at("m/m-socket.jpg"));
  // The 2022 photo needs out/2022 as a folder. A file there makes the mkdir fail, and that message
  // names only the folder, not the photo.
  tree.write("out/2022", "a file where a folder should be");
  // A folder under the photo's own name is a failure, not a reason to try h-taken-1.jpg. Compare
  // IMG_3-1.JPG in LinksAndFoldersAtTheTargetAreNeverFollowedOrReplaced, where a folder at a
  // numbered name is passed over.
  tree.makeDirectory("out/2023/05/h-taken.jpg");

  const std::string expected =
      done("m/a.Jpeg", "out/2023/05/a.Jpeg") +
      done("m/b-link.jpg", "out/2023/05/b-link.jpg") +
      "无法读取图片时间戳: m/c-dangling.jpg, 错误: open m/c-dangling.jpg: no such file or directory\n"
      "无法读取图片时间戳: m/e-short.jpg, 错误: 无法解析图片元数据: EOF\n"
      "无法读取图片时间戳: m/f-jpeg-named.png, 错误: 无法解析图片元数据: error no Exif\n"
      "无法创建目标目录: mkdir out/2022: not a directory\n"
      "复制文件失败: m/h-taken.jpg -> out/2023/05/h-taken.jpg, 错误: open out/2023/05/h-taken.jpg: is a directory\n" +
      done("m/i-zero-date.jpg", "out/-0001/11/i-zero-date.jpg") +
      done("m/j.HE\xC4\xB0" "C", "out/2023/05/j.HE\xC4\xB0" "C") +
      "无法读取图片时间戳: m/l-dir-link.jpg, 错误: 无法解析图片元数据: read m/l-dir-link.jpg: is a directory\n"
      "无法读取图片时间戳: m/m-socket.jpg, 错误: open m/m-socket.jpg: no such device or address\n";
  EXPECT_EQ(sortIn(tree, {"-src", "m"}).standardOutput, expected);

  // The link was read through; its copy is a regular file with the photo's bytes.
  const struct stat linkCopy = mondratest::lstatOf(tree.at("out/2023/05/b-link.jpg"));
  // lstat does not follow links, so a copy made as a link would show up here; stat would hide it.
  EXPECT_TRUE(S_ISREG(linkCopy.st_mode));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/b-link.jpg")), kMayPhoto);
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05/h-taken.jpg")), std::vector<std::string>{});
}

// The source is set to 0755 to show that its mode is not carried over. Files start from 0644 and
// folders from 0777, less the umask: 022 gives 0644 and 0755, 077 gives 0600 and 0700.
TEST(Sorting, CopiesHaveMode0644UnderTheUmask) {
  for (const mode_t umask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    TempTree tree;
    tree.write("src/a.jpg", kMayPhoto);
    ::chmod(tree.at("src/a.jpg").c_str(), 0755);
    sortIn(tree, {"-src", "src"}, RunOptions{.umask = umask});
    EXPECT_EQ(mondratest::lstatOf(tree.at("out/2023/05/a.jpg")).st_mode & 07777, 0644u & ~umask);
    EXPECT_EQ(mondratest::lstatOf(tree.at("out/2023/05")).st_mode & 07777, 0777u & ~umask);
  }
}

// The two photos show the same clock time, but only a.jpg has an offset and a fraction. b.jpg is
// read as UTC, so its time is 1682985599, exactly 28800 seconds (8 hours) after that of a.jpg,
// with no nanoseconds. The copies are only examined with stat, since reading one first could move
// its access time on some mounts.
TEST(Sorting, CopiesCarryTheCaptureTimeToTheNanosecond) {
  TempTree tree;
  tree.write("src/a.jpg", kMayPhoto);
  tree.write("src/b.jpg", mondratest::jpegPhoto("2023:05:01 23:59:59"));
  sortIn(tree, {"-src", "src"});
  const struct stat withOffset = mondratest::statOf(tree.at("out/2023/05/a.jpg"));
  EXPECT_EQ(withOffset.st_mtim.tv_sec, kMaySeconds);
  EXPECT_EQ(withOffset.st_mtim.tv_nsec, kMayNanoseconds);
  EXPECT_EQ(withOffset.st_atim.tv_sec, kMaySeconds);
  EXPECT_EQ(withOffset.st_atim.tv_nsec, kMayNanoseconds);
  const struct stat asUtc = mondratest::statOf(tree.at("out/2023/05/b.jpg"));
  EXPECT_EQ(asUtc.st_mtim.tv_sec, 1682985599);
  EXPECT_EQ(asUtc.st_mtim.tv_nsec, 0);
}

// Neither photo yields a time that can be set, yet both are reported as successes. A photo without
// Exif is filed under 0001/01, and the 2300 photo under its own year and month.
TEST(Sorting, CopiesWithoutATimeToSetKeepTheTimeOfTheWrite) {
  TempTree tree;
  tree.write("src/plain.jpg", mondratest::jpegWithoutExif());
  tree.write("src/far.jpg", mondratest::jpegPhoto("2300:01:01 00:00:00"));  // past what a file time holds
  const timespec before = now();
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput,
            done("src/far.jpg", "out/2300/01/far.jpg") + done("src/plain.jpg", "out/0001/01/plain.jpg"));
  const timespec after = now();
  for (const char* copy : {"out/0001/01/plain.jpg", "out/2300/01/far.jpg"}) {
    SCOPED_TRACE(copy);
    const struct stat status = mondratest::statOf(tree.at(copy));
    // The two checks enclose the modification time between the clock readings taken around the
    // run, so a capture time, or a zero one, would fall outside.
    EXPECT_TRUE(notBefore(status.st_mtim, before));
    EXPECT_TRUE(notBefore(after, status.st_mtim));
  }
}

// With no arguments the source is the current folder and the output is "out" inside it, so copies
// are met as photos and must end up as their own targets. Byte order puts DCIM before out and out
// before z.jpg, which decides which copies the first run can meet.
TEST(Sorting, DefaultsWalkTheOutputTreeToo) {
  TempTree tree;
  tree.write("DCIM/IMG_1.JPG", kMayPhoto);
  tree.write("z.jpg", mondratest::jpegPhoto("2023:06:01 12:00:00"));
  // The output root is listed before z.jpg is copied; the next run meets that copy too.
  const std::string first = done("DCIM/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            done("out/2023/05/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            done("z.jpg", "out/2023/06/z.jpg");
  const std::string again = done("DCIM/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            done("out/2023/05/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
                            done("out/2023/06/z.jpg", "out/2023/06/z.jpg") + done("z.jpg", "out/2023/06/z.jpg");
  EXPECT_EQ(sortIn(tree, {}).standardOutput, first);
  const auto afterFirst = mondratest::snapshotTree(tree.path());
  EXPECT_EQ(sortIn(tree, {}).standardOutput, again);
  // Photos whose target is their own path must come through whole; a copy that first truncated its
  // target would empty them.
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
  // A third run gives the second run's lines again, because the second added no file for the walk
  // to find.
  EXPECT_EQ(sortIn(tree, {}).standardOutput, again);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
  // By now later runs have taken this copy as a source and as its own target, and it must still
  // hold the capture time.
  const struct stat copy = mondratest::statOf(tree.at("out/2023/05/IMG_1.JPG"));
  EXPECT_EQ(copy.st_mtim.tv_sec, kMaySeconds);
  EXPECT_EQ(copy.st_atim.tv_nsec, kMayNanoseconds);
}

// Copies held for their group's flush are named before the walk lists the
// month folders, so every copy made before the walk reaches the output tree
// is met there, however many there are.
TEST(Sorting, DefaultsMeetEveryCopyMadeBeforeTheOutputTree) {
  TempTree tree;
  std::string first;
  std::string metAgain;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    // Odd numbers go to June and even ones to May, so successive copies change folder. The first
    // pass reports them as 1 to 6, but the walk of the output reports May's 2, 4, 6 and then
    // June's 1, 3, 5.
    const std::string month = i % 2 == 0 ? "05" : "06";
    tree.write("DCIM/" + name, mondratest::jpegPhoto("2023:" + month + ":01 12:00:00"));
    first += done("DCIM/" + name, "out/2023/" + month + "/" + name);
  }
  for (const char* copy : {"05/IMG_2.JPG", "05/IMG_4.JPG", "05/IMG_6.JPG", "06/IMG_1.JPG", "06/IMG_3.JPG",
                           "06/IMG_5.JPG"}) {
    metAgain += done(std::string("out/2023/") + copy, std::string("out/2023/") + copy);
  }
  EXPECT_EQ(sortIn(tree, {}).standardOutput, first + metAgain);
}

TEST(Sorting, MoreMonthsThanFoldersKeptOpen) {
  TempTree tree;
  std::string expected;
  // 70 months in walk order, then the first month again.
  for (int i = 0; i <= 70; ++i) {
    // i = 69 gives 2005-10 (69 / 12 = 5, 69 % 12 + 1 = 10), and i = 70 wraps to 0, which is
    // 2000-01 again. That folder is thus needed once more after 69 others, and must still hold
    // p000.jpg when p070.jpg joins it.
    const int month = i % 70;
    char date[32];
    std::snprintf(date, sizeof date, "%04d:%02d:15 12:00:00", 2000 + month / 12, month % 12 + 1);
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    tree.write(std::string("src/") + name, mondratest::jpegPhoto(date));
    // date is "YYYY:MM:...", so its first four characters are the year and the two at position 5
    // are the month.
    expected += done(std::string("src/") + name, "out/" + std::string(date, 4) + "/" + std::string(date + 5, 2) + "/" + name);
  }
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::listTree(tree.at("out/2000/01")), (std::vector<std::string>{"p000.jpg", "p070.jpg"}));
}

// The number goes between stem and extension, and the search stops at the first name that is free
// or already holds the same bytes. So c reports a's copy without making a file, and d passes IMG_1
// and IMG_1-1 to reach IMG_1-2. For ".jpg" the stem is empty, which gives "-1.jpg".
TEST(Sorting, SameNameOtherPhotoGetsTheNextFreeName) {
  TempTree tree;
  tree.write("src/a/IMG_1.JPG", mayPhoto("first"));
  tree.write("src/b/IMG_1.JPG", mayPhoto("second"));
  tree.write("src/c/IMG_1.JPG", mayPhoto("first"));  // the same bytes as a/IMG_1.JPG
  tree.write("src/d/IMG_1.JPG", mayPhoto("third"));
  tree.write("src/a/.jpg", mayPhoto("dot one"));
  tree.write("src/b/.jpg", mayPhoto("dot two"));
  const std::string expected =
      done("src/a/.jpg", "out/2023/05/.jpg") + done("src/a/IMG_1.JPG", "out/2023/05/IMG_1.JPG") +
      done("src/b/.jpg", "out/2023/05/-1.jpg") + done("src/b/IMG_1.JPG", "out/2023/05/IMG_1-1.JPG") +
      done("src/c/IMG_1.JPG", "out/2023/05/IMG_1.JPG") + done("src/d/IMG_1.JPG", "out/2023/05/IMG_1-2.JPG");
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/IMG_1.JPG")), mayPhoto("first"));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/IMG_1-1.JPG")), mayPhoto("second"));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/IMG_1-2.JPG")), mayPhoto("third"));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/-1.jpg")), mayPhoto("dot two"));

  // Again: the same lines, and nothing in the tree changes.
  const auto afterFirst = mondratest::snapshotTree(tree.path());
  // b's photo differs from IMG_1.JPG but matches IMG_1-1.JPG, so the search ends at the name it
  // got the first time. Without the comparison at numbered names, each run would add another copy.
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  EXPECT_EQ(mondratest::snapshotTree(tree.path()), afterFirst);
}

// A file of the photo's size under its name is the copy only when every byte
// is the same: one byte changed anywhere (in the first block compared, at a
// block's edge, past the first piece read, in the last bytes) makes it another
// photo, and the copy takes the next name.
TEST(Sorting, OneByteChangedIsAnotherPhoto) {
  std::string photo = kMayPhoto;
  // Padding after the picture makes the file long enough for the offsets below; the date is still
  // read from the start.
  photo.resize(200001, '\x5a');
  TempTree tree;
  tree.write("src/same.jpg", photo);
  tree.write("out/2023/05/same.jpg", photo);
  std::string expected;
  std::vector<std::string> copies;
  // The pairs 255/256 and 65535/65536 lie on either side of an edge, and the last offset, 200000,
  // is the final byte. The six-digit names keep the walk in the order of the offsets, with
  // same.jpg last because 's' follows 'p'.
  for (const size_t offset : std::vector<size_t>{0, 100, 255, 256, 65535, 65536, 131072, photo.size() - 1}) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "p%06zu", offset);
    const std::string name = stem;
    std::string changed = photo;
    // Flipping one bit always changes the byte and keeps the size, so only a comparison of
    // contents can tell the files apart. The changed bytes go to the output and not to the source,
    // which must still be readable as a photo: offset 0 is part of the JPEG marker.
    changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
    tree.write("src/" + name + ".jpg", photo);
    tree.write("out/2023/05/" + name + ".jpg", changed);
    expected += done("src/" + name + ".jpg", "out/2023/05/" + name + "-1.jpg");
    copies.push_back("out/2023/05/" + name + "-1.jpg");
  }
  expected += done("src/same.jpg", "out/2023/05/same.jpg");
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
  for (const std::string& copy : copies) EXPECT_EQ(mondratest::readFile(tree.at(copy)), photo) << copy;
}

// The second photo finds its name taken by other bytes, and "-1" would make the next name 257
// bytes, over the usual limit of 255. The name is not shortened to fit: the copy fails with the
// system's reason, and the first copy stands.
TEST(Sorting, NextNameThatDoesNotFitIsAFailure) {
  TempTree tree;
  const std::string longName = std::string(251, 'x') + ".jpg";  // 255 bytes
  tree.write("src/a/" + longName, mayPhoto("one"));
  tree.write("src/b/" + longName, mayPhoto("two"));
  const std::string next = "out/2023/05/" + std::string(251, 'x') + "-1.jpg";
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput,
            done("src/a/" + longName, "out/2023/05/" + longName) + "复制文件失败: src/b/" + longName + " -> " +
                next + ", 错误: open " + next + ": file name too long\n");
}

TEST(Sorting, LinksAndFoldersAtTheTargetAreNeverFollowedOrReplaced) {
  TempTree tree;
  tree.write("outside.jpg", "not to be touched");
  const struct stat outsideBefore = mondratest::statOf(tree.at("outside.jpg"));
  tree.write("src/IMG_1.JPG", kMayPhoto);
  tree.write("src/IMG_2.JPG", kMayPhoto);
  tree.write("src/IMG_3.JPG", kMayPhoto);
  // The links are resolved from out/2023/05, so three steps up lead to the top of the tree. A link
  // counts as a taken name whatever it points to.
  tree.symlink("../../../outside.jpg", "out/2023/05/IMG_1.JPG");
  // Writing through this dangling link would create nowhere.jpg at the top of the tree, which is
  // checked below.
  tree.symlink("../../../nowhere.jpg", "out/2023/05/IMG_2.JPG");
  tree.write("out/2023/05/IMG_3.JPG", "another photo");
  // Both IMG_3.JPG and IMG_3-1.JPG are taken, one by other bytes and one by a folder, so the photo
  // gets -2.
  tree.makeDirectory("out/2023/05/IMG_3-1.JPG");
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, done("src/IMG_1.JPG", "out/2023/05/IMG_1-1.JPG") +
                                                              done("src/IMG_2.JPG", "out/2023/05/IMG_2-1.JPG") +
                                                              done("src/IMG_3.JPG", "out/2023/05/IMG_3-2.JPG"));
  EXPECT_EQ(mondratest::readFile(tree.at("outside.jpg")), "not to be touched");
  const struct stat outsideAfter = mondratest::statOf(tree.at("outside.jpg"));
  // The times are compared as well as the bytes, since setting the capture time through the link
  // would change them and leave the contents alone.
  EXPECT_EQ(outsideAfter.st_mtim.tv_sec, outsideBefore.st_mtim.tv_sec);
  EXPECT_EQ(outsideAfter.st_mtim.tv_nsec, outsideBefore.st_mtim.tv_nsec);
  EXPECT_FALSE(mondratest::exists(tree.at("nowhere.jpg")));
  EXPECT_TRUE(S_ISLNK(mondratest::lstatOf(tree.at("out/2023/05/IMG_1.JPG")).st_mode));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/IMG_3.JPG")), "another photo");
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/IMG_3-2.JPG")), kMayPhoto);
}

TEST(Sorting, NoTemporaryOrPartialFileIsLeft) {
  TempTree tree;
  tree.write("src/big.jpg", kMayPhoto + std::string(200000, '\x5A'));
  tree.write("src/small.jpg", kMayPhoto);
  // Writes past 64 KiB fail with "file too large".
  const RunResult result = sortIn(tree, {"-src", "src"}, RunOptions{.fileSizeLimit = 65536});
  // Passing the limit also raises SIGXFSZ, which ends a process by default. The run has to survive
  // it, report the failure, and go on to small.jpg.
  EXPECT_EQ(result.standardOutput,
            "复制文件失败: src/big.jpg -> out/2023/05/big.jpg, 错误: write out/2023/05/big.jpg: file too large\n" +
                done("src/small.jpg", "out/2023/05/small.jpg"));
  // The listing includes names that begin with a dot, so a hidden temporary of the failed copy
  // would appear here.
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")), std::vector<std::string>{"small.jpg"});
  // Without the limit the copy is made, whole, and nothing else is there.
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput,
            done("src/big.jpg", "out/2023/05/big.jpg") + done("src/small.jpg", "out/2023/05/small.jpg"));
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023/05")), (std::vector<std::string>{"big.jpg", "small.jpg"}));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/big.jpg")), kMayPhoto + std::string(200000, '\x5A'));
}

TEST(Sorting, NamesAreBytesAndPrintedUnchanged) {
  TempTree tree;
  // The list is in walk order, which compares bytes as unsigned: 0xFF sorts last, where a signed
  // comparison would put it first. The last name is not valid UTF-8, and the newline in the second
  // one splits its report over two lines of output.
  const std::vector<std::string> names = {"a b.jpg", "new\nline.jpg", std::string(251, 'x') + ".jpg",
                                          "\xFF\xFE.jpg"};
  for (const std::string& name : names) tree.write("src/" + name, mayPhoto(name));
  std::string expected;
  for (const std::string& name : names) expected += done("src/" + name, "out/2023/05/" + name);
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, expected);
}

TEST(Sorting, TreeDeeperThanPathMax) {
  TempTree tree;
  tree.makeDirectory("src");
  const std::string level(200, 'd');
  int dirFd = ::open(tree.at("src").c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = "src";
  // Each level is made and opened relative to the one above, because the whole path would be
  // refused with ENAMETOOLONG. 25 levels of 201 bytes after "src" come to 5028 bytes.
  for (int i = 0; i < 25; ++i) {  // 25 levels of 201 bytes: past 4096
    ASSERT_EQ(::mkdirat(dirFd, level.c_str(), 0755), 0);
    const int next = ::openat(dirFd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dirFd);
    dirFd = next;
    path += "/" + level;
  }
  const int photo = ::openat(dirFd, "deep.jpg", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(photo, kMayPhoto.data(), kMayPhoto.size()), static_cast<ssize_t>(kMayPhoto.size()));
  ::close(photo);
  ::close(dirFd);
  ASSERT_GT(path.size(), 4096u);
  EXPECT_EQ(sortIn(tree, {"-src", "src"}).standardOutput, done(path + "/deep.jpg", "out/2023/05/deep.jpg"));
  EXPECT_EQ(mondratest::readFile(tree.at("out/2023/05/deep.jpg")), kMayPhoto);
}

TEST(Sorting, FailuresOfAnotherUser) {
  if (const std::string why = mondratest::whyNobodyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.write("src/a-locked/a.jpg", kMayPhoto);
  ::chmod(tree.at("src/a-locked").c_str(), 0700);
  // With 0744 others may list the folder but not reach its entries, so the name is found and the
  // lstat of it fails. The 0700 folder above already fails when it is opened.
  tree.write("src/b-unsearchable/b.jpg", kMayPhoto);
  ::chmod(tree.at("src/b-unsearchable").c_str(), 0744);
  tree.write("src/c-secret.jpg", kMayPhoto);
  ::chmod(tree.at("src/c-secret.jpg").c_str(), 0600);
  tree.write("src/d-same.jpg", kMayPhoto);
  // The bytes match, so the name is accepted and no d-same-1.jpg is tried. Setting explicit times
  // on a file needs its owner, which makes chtimes the step that fails.
  tree.write("out/2023/05/d-same.jpg", kMayPhoto);  // the copy, but root's, with other times
  tree.write("src/e-june.jpg", mondratest::jpegPhoto("2023:06:01 12:00:00"));
  tree.makeDirectory("out/2023/06");  // root's, not writable by others
  tree.write("src/f-fine.jpg", mayPhoto("fine"));
  // Lets the other user create f-fine.jpg in the May folder; out/2023/06 is left out, so that
  // e-june.jpg fails there.
  for (const char* folder : {"out", "out/2023", "out/2023/05"}) ::chmod(tree.at(folder).c_str(), 0777);

  const RunResult result = sortIn(tree, {"-src", "src"}, RunOptions{.asNobody = true});
  EXPECT_EQ(result.standardOutput,
            "访问文件时出错: open src/a-locked: permission denied\n"
            "访问文件时出错: lstat src/b-unsearchable/b.jpg: permission denied\n"
            "无法读取图片时间戳: src/c-secret.jpg, 错误: open src/c-secret.jpg: permission denied\n"
            "复制文件失败: src/d-same.jpg -> out/2023/05/d-same.jpg, 错误: chtimes out/2023/05/d-same.jpg: "
            "operation not permitted\n"
            "复制文件失败: src/e-june.jpg -> out/2023/06/e-june.jpg, 错误: open out/2023/06/e-june.jpg: "
            "permission denied\n" +
                done("src/f-fine.jpg", "out/2023/05/f-fine.jpg"));
  // The copies that failed leave no file behind, and d-same.jpg stays although its times could not
  // be set.
  EXPECT_EQ(mondratest::listTree(tree.at("out/2023")),
            (std::vector<std::string>{"05/", "05/d-same.jpg", "05/f-fine.jpg", "06/"}));
  // The owner proves that the run really had the other user's rights; as root, the failures above
  // would not occur.
  EXPECT_EQ(mondratest::lstatOf(tree.at("out/2023/05/f-fine.jpg")).st_uid, 65534u);
}

}  // namespace

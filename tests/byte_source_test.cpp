#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "exif/byte_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A file holding given bytes, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    char name[] = "/tmp/mondra-byte-source-XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    path_ = name;
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Every behaviour below holds alike over memory and over a file.
struct SourceKind {
  const char* name;
  bool overFile;
};

class ByteSourceTest : public testing::TestWithParam<SourceKind> {
 protected:
  ByteSource& sourceOver(const Bytes& bytes) {
    data_ = bytes;
    if (GetParam().overFile) {
      file_ = std::make_unique<TempFile>(data_);
      source_ = std::make_unique<ByteSource>(file_->fd(), file_->path());
    } else {
      source_ = std::make_unique<ByteSource>(data_);
    }
    return *source_;
  }

  Bytes data_;
  std::unique_ptr<TempFile> file_;
  std::unique_ptr<ByteSource> source_;
};

Bytes copyOf(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

TEST_P(ByteSourceTest, PeekDoesNotConsume) {
  ByteSource& source = sourceOver(pattern(100));
  auto first = source.peek(10);
  ASSERT_TRUE(first);
  EXPECT_EQ(copyOf(*first), Bytes(data_.begin(), data_.begin() + 10));
  auto again = source.peek(20);
  ASSERT_TRUE(again);
  EXPECT_EQ(copyOf(*again), Bytes(data_.begin(), data_.begin() + 20));
  EXPECT_EQ(source.position(), 0u);
}

TEST_P(ByteSourceTest, PeekNearAndAtTheEndReturnsWhatIsLeft) {
  ByteSource& source = sourceOver(pattern(100));
  ASSERT_TRUE(source.skip(95));
  auto tail = source.peek(64);
  ASSERT_TRUE(tail);
  EXPECT_EQ(copyOf(*tail), Bytes(data_.begin() + 95, data_.end()));
  ASSERT_TRUE(source.skip(5));
  auto none = source.peek(1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ByteSourceTest, PeekIsCappedAtTheWindow) {
  ByteSource& source = sourceOver(pattern(3 * ByteSource::kWindow));
  auto view = source.peek(ByteSource::kWindow + 100);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size(), ByteSource::kWindow);
}

TEST_P(ByteSourceTest, FailedReadConsumesNothing) {
  ByteSource& source = sourceOver(pattern(10));
  ASSERT_TRUE(source.skip(4));
  Bytes tooMuch(7);
  auto failed = source.read(tooMuch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "EOF");
  EXPECT_EQ(source.position(), 4u);
  Bytes rest(6);
  ASSERT_TRUE(source.read(rest));
  EXPECT_EQ(rest, Bytes(data_.begin() + 4, data_.end()));
  EXPECT_EQ(source.position(), 10u);
}

// From an empty window and from a full one, and just past the end.
TEST_P(ByteSourceTest, SkipPastTheEndConsumesToTheEnd) {
  for (const bool peekFirst : {false, true}) {
    for (const uint64_t n : {uint64_t{5001}, uint64_t{6000}, uint64_t{1} << 40}) {
      SCOPED_TRACE(testing::Message() << (peekFirst ? "window full" : "window empty") << ", skip " << n);
      ByteSource& source = sourceOver(pattern(5000));
      if (peekFirst) {
        ASSERT_TRUE(source.peek(10));
      }
      auto failed = source.skip(n);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text, "EOF");
      EXPECT_EQ(source.position(), 5000u);
    }
  }
  // A skip to the very end is no failure.
  ByteSource& source = sourceOver(pattern(5000));
  ASSERT_TRUE(source.peek(10));
  ASSERT_TRUE(source.skip(5000));
  auto rest = source.peek(1);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

// Reads of every size across window boundaries give the bytes in order.
TEST_P(ByteSourceTest, ReadsAndPeeksAcrossWindowBoundaries) {
  ByteSource& source = sourceOver(pattern(5 * ByteSource::kWindow + 17));
  Bytes got;
  size_t step = 1;
  while (source.position() < data_.size()) {
    const size_t left = data_.size() - static_cast<size_t>(source.position());
    const size_t size = std::min(step, left);
    auto peeked = source.peek(size);
    ASSERT_TRUE(peeked);
    const Bytes peekedBytes = copyOf(*peeked);
    ASSERT_EQ(peekedBytes.size(), size);
    Bytes piece(size);
    ASSERT_TRUE(source.read(piece));
    EXPECT_EQ(piece, peekedBytes);
    got.insert(got.end(), piece.begin(), piece.end());
    step = step * 3 % 4093 + 1;
  }
  EXPECT_EQ(got, data_);
}

TEST_P(ByteSourceTest, ReadLongerThanTheWindow) {
  ByteSource& source = sourceOver(pattern(3 * ByteSource::kWindow));
  ASSERT_TRUE(source.skip(10));
  Bytes big(2 * ByteSource::kWindow + 5);
  ASSERT_TRUE(source.read(big));
  EXPECT_EQ(big, Bytes(data_.begin() + 10, data_.begin() + 10 + big.size()));
}

// The window is refilled only up to its size: what was pulled never runs
// more than a window ahead of what was asked for. What a skip passes past
// the window is not pulled at all: one window is, where the skip ends.
TEST_P(ByteSourceTest, PullsAtMostAWindowAhead) {
  ByteSource& source = sourceOver(pattern(1 << 20));
  ASSERT_TRUE(source.peek(24));
  EXPECT_EQ(source.bytesPulled(), ByteSource::kWindow);
  ASSERT_TRUE(source.skip(100));
  ASSERT_TRUE(source.peek(ByteSource::kWindow));
  EXPECT_EQ(source.bytesPulled(), 100 + ByteSource::kWindow);
  ASSERT_TRUE(source.skip(300000));
  EXPECT_LE(source.bytesPulled(), 100 + 2 * ByteSource::kWindow);
  auto view = source.peek(8);
  ASSERT_TRUE(view);
  EXPECT_EQ(copyOf(*view), Bytes(data_.begin() + 300100, data_.begin() + 300108));
}

INSTANTIATE_TEST_SUITE_P(Sources, ByteSourceTest,
                         testing::Values(SourceKind{"memory", false}, SourceKind{"file", true}),
                         [](const testing::TestParamInfo<SourceKind>& info) {
                           return info.param.name;
                         });

// A file is read by position from its first byte, wherever its descriptor
// stands, and the descriptor's offset is left alone.
TEST(ByteSourceFile, ReadsByPositionAndLeavesTheOffsetAlone) {
  const Bytes data = pattern(1 << 20);
  TempFile file(data);
  ASSERT_EQ(::lseek(file.fd(), 5, SEEK_SET), 5);
  ByteSource source(file.fd(), file.path());
  Bytes first(3);
  ASSERT_TRUE(source.read(first));
  EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 3));
  ASSERT_TRUE(source.skip(500000));
  ASSERT_TRUE(source.read(first));
  EXPECT_EQ(first, Bytes(data.begin() + 500003, data.begin() + 500006));
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 5);
}

// A socket of packets hands out 3 bytes per read(2): a peek keeps reading
// until it has what it asked for.
TEST(ByteSourceFile, ShortReadsAreJoined) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  const Bytes data = pattern(30);
  for (size_t i = 0; i < data.size(); i += 3) ASSERT_EQ(::write(fds[1], data.data() + i, 3), 3);
  ::close(fds[1]);
  ByteSource source(fds[0], "socket");
  auto view = source.peek(10);
  ASSERT_TRUE(view);
  EXPECT_EQ(copyOf(*view), Bytes(data.begin(), data.begin() + 10));
  Bytes tooMuch(31);
  EXPECT_FALSE(source.read(tooMuch));  // only 30 in all
  Bytes all(30);
  // After the failed read nothing was consumed, so the same 30 bytes follow.
  ASSERT_TRUE(source.read(all));
  EXPECT_EQ(all, data);
  ::close(fds[0]);
}

// A signal that interrupts a waiting read(2) (no SA_RESTART) makes it fail
// with EINTR; the read is made again.
TEST(ByteSourceFile, InterruptedReadIsRetried) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(fds[1], "abcd", 4), 4);
    ::close(fds[1]);
  });
  ByteSource source(fds[0], "pipe");
  auto view = source.peek(4);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(fds[0]);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(copyOf(*view), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST(ByteSourceFile, ReadErrorNamesThePathAndConsumesNothing) {
  char dir[] = "/tmp/mondra-byte-source-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ByteSource source(fd, "photos/a.jpg");
  auto view = source.peek(24);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text, osFailure("read", "photos/a.jpg", EISDIR).text);
  EXPECT_EQ(view.error().text.rfind("read photos/a.jpg: ", 0), 0u);
  Bytes out(4);
  auto read = source.read(out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, view.error().text);
  EXPECT_EQ(source.position(), 0u);
  ::close(fd);
  ::rmdir(dir);
}

}  // namespace

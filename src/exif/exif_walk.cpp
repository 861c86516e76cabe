#include "exif/exif_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "exif/reader_texts.h"
#include "exif/readings.h"
#include "exif/tags.h"

namespace {

constexpr size_t kEntrySize = 12;
// A directory claiming more entries than this is read as empty.
constexpr uint16_t kMaxEntries = 128;
// Queued entries and pointers the walk keeps at once, worked-through entries
// included until the next pointer has been worked through.
constexpr size_t kQueueLimit = 84;

constexpr uint16_t kTagMake = 0x010F;
constexpr uint16_t kTagSubIfds = 0x014A;
constexpr uint16_t kTagExifPointer = 0x8769;
constexpr uint16_t kTagGpsPointer = 0x8825;
constexpr uint16_t kTagMakerNote = 0x927C;
constexpr uint16_t kTagDateTimeOriginal = 0x9003;
constexpr uint16_t kTagOffsetTimeOriginal = 0x9011;
constexpr uint16_t kTagSubSecTimeOriginal = 0x9291;

constexpr uint8_t kTypeAscii = 2;
constexpr uint8_t kTypeLong = 4;
constexpr uint8_t kTypeUndefined = 7;
constexpr uint8_t kTypeAsciiLike = 240;

// Bytes that DateTimeOriginal and OffsetTimeOriginal are parsed from; the
// rest of a longer value is skipped.
constexpr size_t kDateTimeLength = 19;
constexpr size_t kOffsetTimeLength = 6;

// Bytes of one value of each type; 0 for a type the walk ignores.
constexpr std::array<uint8_t, 256> kTypeSizes = [] {
  std::array<uint8_t, 256> sizes{};
  for (uint8_t type : {1, 2, 7, 240}) sizes[type] = 1;
  for (uint8_t type : {3, 8}) sizes[type] = 2;
  for (uint8_t type : {4, 9, 11, 241}) sizes[type] = 4;
  for (uint8_t type : {5, 10, 12}) sizes[type] = 8;
  return sizes;
}();

enum class Directory { ifd0, exif, gps, subIfd, makerNote };

// An entry waiting for the reading position to reach its value, or a pointer
// waiting for its directory.
// Always made whole ({offset, size, ...}); left uninitialised otherwise, so
// that the queue's room costs nothing until it is used.
struct QueuedEntry {
  uint64_t offset;  // of the value or directory, from the TIFF header
  uint32_t size;    // of the value; unused for a pointer
  uint16_t tag;
  uint8_t type;
  bool isPointer;
  // A value: the directory holding it. A pointer: the one it points to.
  Directory directory;
};

enum class TableRead { read, passesBound, endOfData };

// The block is read in one forward pass. Values and directories lying
// behind the reading position are never read; those ahead are queued in
// the order of their offsets and read as the position reaches them.
class BlockWalk {
 public:
  BlockWalk(ByteSource& source, ByteOrder order, uint64_t bound, ExifRecord& record)
      : source_(source),
        start_(source.position() - kTiffHeaderSize),
        order_(order),
        bound_(bound),
        record_(record) {}

  // Only IFD0 fails the walk (besides read errors of the system).
  Result<void> readIfd0(uint32_t offset, BoundKind boundKind) {
    // An offset into the header itself leaves no room for a directory.
    if (offset < kTiffHeaderSize) return fail(std::string(kNotLongEnough));
    // Nor does one past the bound; but for the readings that fail at once
    // the skip to it comes first, and data that ends before it is "EOF".
    // The skip only passes bytes over: nothing beyond the bound is looked at.
    if (offset > bound_ && boundKind == BoundKind::blockLength) return fail(std::string(kNotLongEnough));
    Result<bool> reached = skipTo(offset);
    if (!reached) return fail(reached.error());
    if (!*reached && boundKind == BoundKind::cap) return failEndOfData();
    // When the data ended first, the table read below finds nothing.
    Result<TableRead> table = readTable(offset, Directory::ifd0, order_, 0);
    if (!table) return fail(table.error());
    if (*table == TableRead::passesBound) return fail(std::string(kNotLongEnough));
    if (*table == TableRead::endOfData) return failEndOfData();
    return {};
  }

  Result<void> workThroughQueue() {
    if (Result<void> done = workThroughEntries(); !done) return done;
    // The source ends where the reading position is (or at the end of the
    // data, if that comes first).
    if (passedTo_ > sourcePosition()) {
      if (Result<bool> reached = skipTo(passedTo_); !reached) return fail(reached.error());
    }
    return {};
  }

 private:
  Result<void> workThroughEntries() {
    while (next_ < queued_) {
      const QueuedEntry entry = queue_[next_++];
      if (entry.isPointer) {
        if (Result<void> done = readPointedDirectory(entry); !done) return done;
        std::move(queue_.begin() + static_cast<ptrdiff_t>(next_), queue_.begin() + static_cast<ptrdiff_t>(queued_),
                  queue_.begin());
        queued_ -= next_;
        next_ = 0;
      } else {
        if (Result<void> done = readValue(entry); !done) return done;
      }
    }
    return {};
  }

  // The reading position: where the source stands, or further on where
  // values have been passed over and the source not yet moved (passOver).
  uint64_t position() const { return std::max(sourcePosition(), passedTo_); }
  uint64_t sourcePosition() const { return source_.position() - start_; }

  // True when `size` bytes from `offset` lie before the bound.
  bool withinBound(uint64_t offset, uint64_t size) const {
    return offset <= bound_ && bound_ - offset >= size;
  }

  // Moves the reading position forward to offset (not behind it). False
  // when the data ends first.
  Result<bool> skipTo(uint64_t offset) {
    if (offset < position()) return false;
    Result<void> skipped = source_.skip(offset - sourcePosition());
    if (skipped) return true;
    if (isEndOfData(skipped.error())) return false;
    return fail(skipped.error());
  }

  // A value the walk does not read moves the reading position to its end,
  // without the source moving yet: the next skip covers both. Where the
  // data ends before that end, the values and directories queued behind it
  // come out as they would had the source skipped there and met the end:
  // unread.
  void passOver(uint64_t end) { passedTo_ = end; }

  // Skips n bytes; false when the data ends first.
  Result<bool> skipValueBytes(uint64_t n) { return skipTo(position() + n); }

  // Reads the directory at the reading position, which is offset unless the
  // data has ended: a 16-bit entry count, then 12-byte entries.
  Result<TableRead> readTable(uint64_t offset, Directory directory, ByteOrder order,
                              uint64_t base) {
    if (!withinBound(offset, 2)) return TableRead::passesBound;
    Result<std::span<const uint8_t>> countBytes = source_.peek(2);
    if (!countBytes) return fail(countBytes.error());
    if (countBytes->size() < 2) return TableRead::endOfData;
    uint16_t count = decode16(countBytes->first<2>(), order);
    if (count > kMaxEntries) count = 0;
    // At most 2 + 128 * 12 bytes: the table fits the window whole.
    const size_t tableSize = 2 + kEntrySize * count;
    if (!withinBound(offset, tableSize)) return TableRead::passesBound;
    Result<std::span<const uint8_t>> table = source_.peek(tableSize);
    if (!table) return fail(table.error());
    if (table->size() < tableSize) return TableRead::endOfData;
    const uint64_t tableEnd = offset + tableSize;
    for (uint16_t i = 0; i < count; ++i) {
      takeEntry(table->subspan(2 + kEntrySize * i).first<kEntrySize>(), directory, order, base,
                tableEnd);
    }
    if (Result<void> skipped = source_.skip(tableSize); !skipped) {
      return fail(skipped.error());
    }
    return TableRead::read;
  }

  // An entry is 12 bytes: tag, type, value count, then the value itself (when
  // it fits in 4 bytes) or its offset.
  void takeEntry(std::span<const uint8_t, kEntrySize> entry, Directory directory, ByteOrder order,
                 uint64_t base, uint64_t tableEnd) {
    const uint16_t tag = decode16(entry.subspan<0, 2>(), order);
    const auto type = static_cast<uint8_t>(decode16(entry.subspan<2, 2>(), order) & 0xFF);
    const uint32_t count = decode32(entry.subspan<4, 4>(), order);
    const std::span<const uint8_t, 4> valueField = entry.subspan<8, 4>();
    const uint64_t valueOffset = base + decode32(valueField, order);
    const uint32_t unitSize = kTypeSizes[type];
    if (unitSize == 0) return;
    // Computed in 32 bits, as the format's own readers do: a huge count can
    // wrap to a small size.
    const uint32_t size = count * unitSize;

    if (std::optional<Directory> target = pointerTarget(directory, tag, type)) {
      enqueue({valueOffset, 0, tag, type, true, *target}, tableEnd);
    } else if (size <= 4) {
      takeAtOnce(directory, tag, type, valueField, size);
    } else {
      enqueue({valueOffset, size, tag, type, false, directory}, tableEnd);
    }
  }

  static std::optional<Directory> pointerTarget(Directory directory, uint16_t tag, uint8_t type) {
    if (type != kTypeLong && type != kTypeUndefined) return std::nullopt;
    if (directory == Directory::ifd0 && tag == kTagExifPointer) return Directory::exif;
    if (directory == Directory::ifd0 && tag == kTagGpsPointer) return Directory::gps;
    if (directory == Directory::exif && tag == kTagMakerNote) return Directory::makerNote;
    return std::nullopt;
  }

  // Entries join the queue after those with the same offset; nothing lying
  // behind the reading position joins, nor anything once the queue is full.
  // A directory's values mostly come in the order of their offsets, so the
  // back is looked at first.
  void enqueue(const QueuedEntry& entry, uint64_t readingPosition) {
    if (entry.offset < readingPosition || queued_ >= kQueueLimit) return;
    QueuedEntry* const first = queue_.data() + next_;
    QueuedEntry* const last = queue_.data() + queued_;
    QueuedEntry* place = last;
    if (first != last && entry.offset < (last - 1)->offset) {
      place = std::upper_bound(first, last, entry.offset,
                               [](uint64_t offset, const QueuedEntry& queued) { return offset < queued.offset; });
      std::move_backward(place, last, last + 1);
    }
    *place = entry;
    ++queued_;
  }

  // A value whose bytes the walk reads: the capture tags, Make and the
  // SubIFDs offsets. The others are only passed over.
  static bool isWanted(const QueuedEntry& entry) {
    if (entry.directory == Directory::ifd0) {
      return entry.tag == kTagMake || (entry.tag == kTagSubIfds && entry.type == kTypeLong);
    }
    return isCaptureTag(entry);
  }

  static bool isCaptureTag(const QueuedEntry& entry) {
    if (entry.directory != Directory::exif) return false;
    switch (entry.tag) {
      case kTagDateTimeOriginal: return entry.type == kTypeAscii;
      case kTagSubSecTimeOriginal: return entry.type == kTypeAscii || entry.type == kTypeAsciiLike;
      case kTagOffsetTimeOriginal: return entry.type == kTypeAscii;
      default: return false;
    }
  }

  // A value of at most 4 bytes, read from the entry's value field.
  void takeAtOnce(Directory directory, uint16_t tag, uint8_t type,
                  std::span<const uint8_t, 4> valueField, uint32_t size) {
    const QueuedEntry entry{0, size, tag, type, false, directory};
    if (directory == Directory::ifd0 && tag == kTagMake) {
      makeIsCanon_ = false;  // "Canon" does not fit in 4 bytes
      return;
    }
    if (!isCaptureTag(entry)) return;
    const std::span<const uint8_t> value = valueField.first(size);
    switch (tag) {
      case kTagDateTimeOriginal: record_.dateTimeOriginalSeconds = parseDateTimeOriginal(value); break;
      case kTagSubSecTimeOriginal:
        record_.subSecondMillis = parseSubSecTimeOriginal(valueField, true);
        break;
      case kTagOffsetTimeOriginal: record_.offsetSeconds = parseOffsetTimeOriginal(value); break;
    }
  }

  // A value that cannot be read clears what it would have set.
  void valueUnreadable(const QueuedEntry& entry) {
    if (entry.directory == Directory::ifd0 && entry.tag == kTagMake) makeIsCanon_ = false;
    if (!isCaptureTag(entry)) return;
    switch (entry.tag) {
      case kTagDateTimeOriginal: record_.dateTimeOriginalSeconds.reset(); break;
      case kTagSubSecTimeOriginal: record_.subSecondMillis = 0; break;
      case kTagOffsetTimeOriginal: record_.offsetSeconds = 0; break;
    }
  }

  Result<void> readValue(const QueuedEntry& entry) {
    if (entry.offset < position() || !withinBound(entry.offset, entry.size)) {
      valueUnreadable(entry);
      return {};
    }
    if (!isWanted(entry)) {
      passOver(entry.offset + entry.size);
      return {};
    }
    Result<bool> reached = skipTo(entry.offset);
    if (!reached) return fail(reached.error());
    if (!*reached) {
      valueUnreadable(entry);
      return {};
    }
    Result<bool> read = readValueHere(entry);
    if (!read) return fail(read.error());
    if (!*read) valueUnreadable(entry);
    return {};
  }

  // Reads the value at the reading position, all of it (false when the data
  // ends first), keeping only what the walk needs.
  Result<bool> readValueHere(const QueuedEntry& entry) {
    if (isCaptureTag(entry)) {
      switch (entry.tag) {
        case kTagDateTimeOriginal:
          return readHead<kDateTimeLength>(entry.size, [this](std::span<const uint8_t> value) {
            record_.dateTimeOriginalSeconds = parseDateTimeOriginal(value);
          });
        case kTagOffsetTimeOriginal:
          return readHead<kOffsetTimeLength>(entry.size, [this](std::span<const uint8_t> value) {
            record_.offsetSeconds = parseOffsetTimeOriginal(value);
          });
        case kTagSubSecTimeOriginal: return readSubSecTime(entry.size);
      }
    }
    if (entry.directory == Directory::ifd0 && entry.tag == kTagMake) {
      return readHead<5>(entry.size, [this](std::span<const uint8_t> value) {
        makeIsCanon_ = value.size() == 5 && std::memcmp(value.data(), "Canon", 5) == 0;
      });
    }
    if (entry.directory == Directory::ifd0 && entry.tag == kTagSubIfds && entry.type == kTypeLong) {
      return readSubIfdOffsets(entry);
    }
    return skipValueBytes(entry.size);
  }

  // Reads the first bytes of a value of `size` bytes (at most N of them),
  // skips the rest, then hands the bytes read to use. False, without calling
  // use, when the data ends first.
  template <size_t N, class Use>
  Result<bool> readHead(uint32_t size, Use use) {
    std::array<uint8_t, N> head{};
    const std::span<uint8_t> kept = std::span(head).first(std::min<size_t>(size, N));
    if (Result<void> got = source_.read(kept); !got) {
      if (isEndOfData(got.error())) return false;
      return fail(got.error());
    }
    Result<bool> skipped = skipValueBytes(size - kept.size());
    if (!skipped || !*skipped) return skipped;
    use(std::span<const uint8_t>(kept));
    return true;
  }

  // A SubSecTimeOriginal longer than 4 bytes, taken piece by piece through
  // the window: its digits can be any number of windows long.
  Result<bool> readSubSecTime(uint32_t size) {
    SubSecondDigits digits;
    uint64_t left = size;
    while (left > 0) {
      Result<std::span<const uint8_t>> piece =
          source_.peek(std::min<uint64_t>(left, ByteSource::kWindow));
      if (!piece) return fail(piece.error());
      if (piece->empty()) return false;
      digits.add(*piece);
      const size_t taken = piece->size();
      if (Result<void> skipped = source_.skip(taken); !skipped) {
        return fail(skipped.error());
      }
      left -= taken;
    }
    record_.subSecondMillis = digits.millis();
    return true;
  }

  // SubIFDs: a list of directory offsets, each queued as a pointer.
  Result<bool> readSubIfdOffsets(const QueuedEntry& entry) {
    const uint64_t valueEnd = entry.offset + entry.size;
    for (uint32_t i = 0; i < entry.size / 4; ++i) {
      if (queued_ >= kQueueLimit) return skipValueBytes(valueEnd - position());
      std::array<uint8_t, 4> bytes{};
      if (Result<void> got = source_.read(bytes); !got) {
        if (isEndOfData(got.error())) return false;
        return fail(got.error());
      }
      const uint32_t offset = decode32(bytes, order_);
      enqueue({offset, 0, kTagSubIfds, kTypeLong, true, Directory::subIfd}, valueEnd);
    }
    return true;
  }

  Result<void> readPointedDirectory(const QueuedEntry& entry) {
    if (entry.offset < position() || entry.offset > bound_) return {};
    Result<bool> reached = skipTo(entry.offset);
    if (!reached) return fail(reached.error());
    if (!*reached) return {};
    if (entry.directory == Directory::makerNote) return readMakerNote(entry.offset);
    Result<TableRead> table = readTable(entry.offset, entry.directory, order_, 0);
    if (!table) return fail(table.error());
    return {};
  }

  // Canon's maker note is a directory in the block's own terms. Nikon's
  // starts "Nikon" 00, two version bytes and two padding bytes, then a TIFF
  // header of its own, from which its directory's offsets count. Other
  // makers' notes are not read.
  Result<void> readMakerNote(uint64_t offset) {
    if (makeIsCanon_) {
      Result<TableRead> table = readTable(offset, Directory::makerNote, order_, 0);
      if (!table) return fail(table.error());
      return {};
    }
    constexpr size_t kNikonPreamble = 10;
    if (!withinBound(offset, kNikonPreamble + kTiffHeaderSize)) return {};
    Result<std::span<const uint8_t>> note = source_.peek(kNikonPreamble + kTiffHeaderSize);
    if (!note) return fail(note.error());
    if (note->size() < kNikonPreamble + kTiffHeaderSize ||
        std::memcmp(note->data(), "Nikon\0", 6) != 0) {
      return {};
    }
    const TiffHeader header =
        decodeTiffHeader(note->subspan(kNikonPreamble).first<kTiffHeaderSize>());
    if (Result<void> skipped = source_.skip(kNikonPreamble + kTiffHeaderSize); !skipped) {
      return fail(skipped.error());
    }
    const uint64_t base = offset + kNikonPreamble;
    const uint64_t directoryOffset = base + header.firstDirectoryOffset;
    if (directoryOffset < position() || directoryOffset > bound_) return {};
    Result<bool> reached = skipTo(directoryOffset);
    if (!reached) return fail(reached.error());
    if (!*reached) return {};
    Result<TableRead> table = readTable(directoryOffset, Directory::makerNote, header.order, base);
    if (!table) return fail(table.error());
    return {};
  }

  ByteSource& source_;
  const uint64_t start_;  // source position of the TIFF header's first byte
  const ByteOrder order_;
  const uint64_t bound_;
  ExifRecord& record_;
  std::array<QueuedEntry, kQueueLimit> queue_;  // the first queued_ are in use
  size_t queued_ = 0;
  size_t next_ = 0;  // first entry of queue_ not yet worked through
  uint64_t passedTo_ = 0;  // end of the last value passed over
  bool makeIsCanon_ = false;
};

}  // namespace

TiffHeader decodeTiffHeader(std::span<const uint8_t, kTiffHeaderSize> header) {
  TiffHeader decoded;
  if (std::memcmp(header.data(), "MM\0*", 4) == 0) decoded.order = ByteOrder::big;
  decoded.firstDirectoryOffset = decode32(header.subspan<4, 4>(), decoded.order);
  return decoded;
}

Result<void> readExifBlock(ByteSource& source, uint64_t bound, BoundKind boundKind, ExifRecord& record) {
  std::array<uint8_t, kTiffHeaderSize> header{};
  if (Result<void> got = source.read(header); !got) return got;
  const TiffHeader decoded = decodeTiffHeader(header);
  return walkExifBlock(source, decoded.order, decoded.firstDirectoryOffset, bound, boundKind, record);
}

Result<void> walkExifBlock(ByteSource& source, ByteOrder order, uint32_t firstDirectoryOffset,
                           uint64_t bound, BoundKind boundKind, ExifRecord& record) {
  BlockWalk walk(source, order, bound, record);
  if (Result<void> ifd0 = walk.readIfd0(firstDirectoryOffset, boundKind); !ifd0) {
    return ifd0;
  }
  return walk.workThroughQueue();
}

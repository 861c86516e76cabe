/*
 * Builds small TIFF blocks in memory, runs the Exif walk over each and compares the resulting
 * status and record with the expected ones. The blocks come either from ExifLayout, which is told
 * only which tags go in which directory, or from TiffBuilder, where a test picks each offset
 * itself. The fixed offsets matter because the walk moves forward through the data: what lies
 * behind the reading position is lost. Many tests use that as a probe, laying a date where it
 * survives only if some directory or value was not read. Calls on a builder may overwrite earlier
 * bytes, so their order is part of such a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exif/exif_walk.h"
#include "exif/readings.h"
#include "support/exif_builder.h"

namespace {

using namespace std::string_view_literals;
using namespace exiftest;

// Both constants are the date's wall-clock time counted as if it were UTC. The walk does not apply
// a time zone offset to it: the case with "+08:00" expects this same number, with 28800 in a field
// of its own.
constexpr int64_t k20230501235959 = 1682985599;
constexpr int64_t k20210102030405 = 1609556645;
// Each date is 19 characters, so with its closing NUL it takes 20 bytes, the count that the
// hand-built entries give.
constexpr std::string_view kDate2023 = "2023:05:01 23:59:59";
constexpr std::string_view kDate2021 = "2021:01:02 03:04:05";
constexpr std::string_view kDate2022 = "2022:06:07 08:09:10";

// Keeps the record beside the status, because the walk fills the record through a reference. A
// test can then check what was set as well as whether the walk succeeded.
struct Walked {
  Result<void> status;
  ExifRecord record;
};

// Walks a whole block from its TIFF header, as a reading hands it over.
Walked walk(const Bytes& block, std::optional<uint64_t> bound = {}, BoundKind boundKind = BoundKind::blockLength,
            std::optional<uint32_t> firstDirectory = {}) {
  // The block must hold at least eight bytes, since bytes 0 and 4 to 7 are indexed without a
  // check. Tests that cut a block short therefore still leave the header whole.
  const ByteOrder order = block[0] == 'M' ? ByteOrder::big : ByteOrder::little;
  // Each byte is widened before its shift, so a high byte of 0x80 or more does not reach the sign
  // bit of an int. Little-endian bytes 08 00 00 00 give 8.
  const uint32_t offset =
      order == ByteOrder::big
          ? uint32_t{block[4]} << 24 | uint32_t{block[5]} << 16 | uint32_t{block[6]} << 8 | block[7]
          : uint32_t{block[7]} << 24 | uint32_t{block[6]} << 16 | uint32_t{block[5]} << 8 |
                block[4];
  ByteSource source(block);
  // The walk starts with the header already consumed, at position 8. A directory offset below 8 is
  // therefore behind the reading position from the start.
  EXPECT_TRUE(source.skip(8));
  Walked walked{{}, {}};
  // The bound defaults to the block's real size. Tests pass another one to tell "past the bound"
  // from "past the data": a bound of 6000 over 260 bytes leaves only the end of the data to stop a
  // read.
  walked.status = walkExifBlock(source, order, firstDirectory.value_or(offset),
                                bound.value_or(block.size()), boundKind, walked.record);
  return walked;
}

// A TIFF ASCII count includes the closing NUL, so sizes taken from this string can be used as
// counts directly.
std::string asciiValue(std::string_view text) { return std::string(text) + '\0'; }

// IFD0 at 8 holding only the Exif pointer; the Exif directory right after.
// Returns the offset just past the Exif directory's table and link.
uint32_t ifd0AndExif(TiffBuilder& b, const std::vector<RawEntry>& exifEntries,
                     uint32_t exifAt = 26) {
  // A directory takes 2 bytes of count, 12 per entry and 4 of link, so a single entry at 8 ends at
  // 8 + 2 + 12 + 4 = 26. By the same sum an Exif directory of two entries at 26 ends at 56, and
  // values have to be placed from there on.
  b.directory(8, {RawEntry::at(tag::exifPointer, kLong, 1, exifAt)});
  return b.directory(exifAt, exifEntries);
}

// --- Tags that fill the record ---------------------------------------------

struct TagCase {
  const char* name;
  // Called with the Exif directory already linked from IFD0, so a case adds only the entries it is
  // about.
  std::function<void(ExifLayout&, ExifLayout::Directory ifd0, ExifLayout::Directory exif)> build;
  ExifRecord expected;
};

TEST(ExifWalk, CaptureTagsOnlyFromTheExifDirectory) {
  // The cases capture this lambda by reference, so it has to be declared before them and live as
  // long as they do.
  const auto date = [](ExifLayout& l, ExifLayout::Directory d) {
    l.ascii(d, tag::dateTimeOriginal, kDate2023);
  };
  const TagCase cases[] = {
      {"all three",
       [](ExifLayout& l, auto, auto exif) {
         l.ascii(exif, tag::dateTimeOriginal, kDate2023)
             .ascii(exif, tag::offsetTimeOriginal, "+08:00")
             .ascii(exif, tag::subSecTimeOriginal, "999");
       },
       {k20230501235959, 999, 8 * 3600}},
      {"date alone",
       [&](ExifLayout& l, auto, auto exif) { date(l, exif); },
       {k20230501235959, 0, 0}},
      {"date in IFD0", [&](ExifLayout& l, auto ifd0, auto) { date(l, ifd0); }, {}},
      {"the three in IFD0",
       [](ExifLayout& l, auto ifd0, auto) {
         l.ascii(ifd0, tag::dateTimeOriginal, kDate2023)
             .ascii(ifd0, tag::offsetTimeOriginal, "+08:00")
             .ascii(ifd0, tag::subSecTimeOriginal, "999");
       },
       {}},
      {"date in the GPS directory",
       [&](ExifLayout& l, auto ifd0, auto) {
         // The directory is made and linked here, so the date can be reached through a real
         // pointer and is ignored for where it stands, not because nothing leads to it.
         const auto gps = l.addDirectory();
         l.pointer(ifd0, tag::gpsPointer, gps);
         date(l, gps);
       },
       {}},
      {"IFD1 is not followed",
       [&](ExifLayout& l, auto ifd0, auto) {
         // IFD1 holding an Exif pointer of its own, to a directory with a date.
         const auto ifd1 = l.addDirectory();
         const auto otherExif = l.addDirectory();
         l.link(ifd0, ifd1).pointer(ifd1, tag::exifPointer, otherExif);
         date(l, otherExif);
       },
       {}},
      {"ModifyDate and CreateDate are not used",
       [](ExifLayout& l, auto ifd0, auto exif) {
         l.ascii(ifd0, tag::dateTime, kDate2023).ascii(exif, tag::createDate, kDate2023);
       },
       {}},
      {"date of type UNDEFINED",
       [](ExifLayout& l, auto, auto exif) {
         // The bytes are the same as those of a valid date, so only the type can be the reason for
         // the empty result.
         l.value(exif, tag::dateTimeOriginal, kUndefined, bytesOf(asciiValue(kDate2023)));
       },
       {}},
      {"date of type SBYTE, not a type the walk knows",
       [](ExifLayout& l, auto, auto exif) {
         l.value(exif, tag::dateTimeOriginal, 6, bytesOf(asciiValue(kDate2023)));
       },
       {}},
      {"only the type field's low byte counts",
       [](ExifLayout& l, auto, auto exif) {
         // The low byte of 0x0302 is 2, the TIFF code for ASCII, so this entry counts as text and
         // its date is used.
         l.value(exif, tag::dateTimeOriginal, 0x0302, bytesOf(asciiValue(kDate2023)));
       },
       {k20230501235959, 0, 0}},
      {"date of 4 bytes is no date",
       [](ExifLayout& l, auto, auto exif) { l.ascii(exif, tag::dateTimeOriginal, "202"); },
       {}},
      {"date cut before the seconds",
       [](ExifLayout& l, auto, auto exif) {
         // These 17 bytes stop right before the seconds. The date is dropped as a whole; no
         // seconds value is made up from the parts that are there.
         l.value(exif, tag::dateTimeOriginal, kAscii, bytesOf("2023:05:01 23:59:"));
       },
       {}},
      {"date with trailing bytes",
       [](ExifLayout& l, auto, auto exif) {
         // The first 19 characters make the date, and what follows them is ignored.
         l.ascii(exif, tag::dateTimeOriginal, "2023:05:01 23:59:59 and more");
       },
       {k20230501235959, 0, 0}},
      {"sub-seconds taken from the value field",
       [](ExifLayout& l, auto, auto exif) {
         // Four bytes fit into the entry itself, so there is no separate value and no closing NUL
         // to rely on. Four digits are kept as they are, 9999, while longer runs are divided by
         // 1000: 123456 gives 123.
         l.value(exif, tag::subSecTimeOriginal, kAscii, bytesOf("9999"));
       },
       {std::nullopt, 9999, 0}},
      {"sub-seconds of six digits",
       [](ExifLayout& l, auto, auto exif) { l.ascii(exif, tag::subSecTimeOriginal, "123456"); },
       {std::nullopt, 123, 0}},
      {"sub-seconds of five digits padded",
       [](ExifLayout& l, auto, auto exif) {
         // The space, newline and NULs after the digits do not count as digits. The division
         // truncates: 12345 / 1000 gives 12. The sv suffix keeps the NULs in the literal.
         l.value(exif, tag::subSecTimeOriginal, kAscii, bytesOf("12345 \n\0\0"sv));
       },
       {std::nullopt, 12, 0}},
      {"sub-seconds of type 240",
       [](ExifLayout& l, auto, auto exif) {
         // Type 240 is accepted for sub-seconds just as ASCII is, while the same four bytes under
         // UNDEFINED, in the next case, set nothing.
         l.value(exif, tag::subSecTimeOriginal, kAsciiLike, bytesOf("45\0\0"sv));
       },
       {std::nullopt, 45, 0}},
      {"sub-seconds of type UNDEFINED",
       [](ExifLayout& l, auto, auto exif) {
         l.value(exif, tag::subSecTimeOriginal, kUndefined, bytesOf("45\0\0"sv));
       },
       {}},
      {"sub-seconds past 64 bits, held in 16",
       [](ExifLayout& l, auto, auto exif) {
         l.ascii(exif, tag::subSecTimeOriginal, "1234567890123456789012345");
       },
       {std::nullopt, 14868, 0}},  // 1234567890123456789012 modulo 65536
      {"negative offset",
       [](ExifLayout& l, auto, auto exif) { l.ascii(exif, tag::offsetTimeOriginal, "-05:30"); },
       {std::nullopt, 0, -(5 * 3600 + 30 * 60)}},
      {"offset of type UNDEFINED",
       [](ExifLayout& l, auto, auto exif) {
         l.value(exif, tag::offsetTimeOriginal, kUndefined, bytesOf("+08:00\0"sv));
       },
       {}},
      {"offset cut short",
       [](ExifLayout& l, auto, auto exif) {
         // Five bytes do not fit in the entry, so this text is stored apart from it. One digit
         // short of "+08:00", it yields no offset at all, not a partial one.
         l.value(exif, tag::offsetTimeOriginal, kAscii, bytesOf("+08:0"));
       },
       {}},
  };
  // Every case runs in both byte orders, so a field read in the wrong order shows up even if one
  // of the two happens to work.
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    for (const TagCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (order == ByteOrder::big ? " (big-endian)" : " (little-endian)"));
      ExifLayout layout(order);
      const auto exif = layout.addDirectory();
      // The pointer goes in before the case's own entries, so it is the first entry of IFD0
      // whatever the case adds there.
      layout.pointer(layout.ifd0(), tag::exifPointer, exif);
      c.build(layout, layout.ifd0(), exif);
      const Walked walked = walk(layout.build());
      ASSERT_TRUE(walked.status) << walked.status.error().text;
      // Compares the whole record, so a case also fails when a field it does not mention gets set.
      EXPECT_EQ(walked.record, c.expected);
    }
  }
}

// A long SubSecTimeOriginal is taken through the window in pieces; its digits
// give the same number as when parsed whole.
TEST(ExifWalk, LongSubSecondsSpanningWindows) {
  // Digits far apart, so that they fall into different windows.
  std::string value = "7";
  value += std::string(4500, ' ') + "8";
  value += std::string(4500, '\x01') + "9";
  value += std::string(4500, ' ') + "123";
  value += std::string(5000, ' ');
  ExifLayout layout(ByteOrder::little);
  const auto exif = layout.addDirectory();
  layout.pointer(layout.ifd0(), tag::exifPointer, exif).ascii(exif, tag::subSecTimeOriginal, value);
  const Walked walked = walk(layout.build());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.subSecondMillis, 789);
}

// Forty digits in four windows: the whole number, far past 64 bits, divided
// by 1000 gives the milliseconds, modulo 65536.
TEST(ExifWalk, WideSubSecondsSpanningWindows) {
  std::string value;
  // The expected value depends on the whole number modulo 65536 * 1000, since the division comes
  // before the reduction to 16 bits. Digits from every window therefore have to be carried on, and
  // a total that sticks at the 64-bit maximum gives another result.
  for (int i = 0; i < 4; ++i) value += "1234567890" + std::string(4500, ' ');
  // The explicit length keeps the two NULs; built from the bare literal, the string would end
  // after the newline.
  value += std::string("\n\0\0", 3);
  ExifLayout layout(ByteOrder::big);
  const auto exif = layout.addDirectory();
  layout.pointer(layout.ifd0(), tag::exifPointer, exif).ascii(exif, tag::subSecTimeOriginal, value);
  const Walked walked = walk(layout.build());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.subSecondMillis, 19335);
}

// --- Processing order, overwriting and resets -------------------------------

TEST(ExifWalk, QueuedValuesAreTakenInOffsetOrder) {
  // The first date entry's value lies behind the second's: the first entry
  // is taken last and prevails.
  TiffBuilder b(ByteOrder::little);
  // The table ends at 56. The values are met in the order 70, then 100, so 2022 is set first and
  // then replaced by 2021, although the table lists them the other way round.
  ifd0AndExif(b, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 100),
                  RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 70)});
  b.text(100, asciiValue(kDate2021)).text(70, asciiValue(kDate2022));
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.dateTimeOriginalSeconds, k20210102030405);
}

TEST(ExifWalk, ValuesTakenAtOnceComeBeforeQueuedOnes) {
  TiffBuilder b(ByteOrder::big);
  // The three inline bytes fit in the entry and are taken while the table is being read, giving
  // 12. The seven bytes at 70 wait in the queue and overwrite it with 345678 / 1000 = 345, even
  // though their entry comes first.
  ifd0AndExif(b, {RawEntry::at(tag::subSecTimeOriginal, kAscii, 7, 70),
                  RawEntry::inlineBytes(tag::subSecTimeOriginal, kAscii, 3, "12\0"sv)});
  b.text(70, asciiValue("345678"));
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.subSecondMillis, 345);
}

// One field given twice: a readable value at 80, then a second one placed so that it cannot be
// read. The bound and the second offset together decide what stops it.
struct ResetCase {
  const char* name;
  uint16_t tag;
  std::string_view firstValue;
  std::string_view secondValue;
  uint32_t secondOffset;            // 0: right after the first value
  std::optional<uint64_t> bound;    // default: the whole block
  bool secondOverlapsALongerValue;  // a 40-byte value at 120 swallows it
};

// A later occurrence that cannot be read resets what an earlier one set.
TEST(ExifWalk, UnreadableOccurrenceResetsItsField) {
  // With 260 bytes of data, offset 300 under a bound of 250 fails on the bound, and 5000 under
  // 6000 fails on the data. A date at 250 starts inside the data but would end at 270. Sub-seconds
  // at 255 take 7 bytes and would end at 262, an offset at 257 would end at 264.
  const ResetCase cases[] = {
      {"date past the bound", tag::dateTimeOriginal, kDate2022, kDate2021, 300, 250, false},
      {"date past the end of data", tag::dateTimeOriginal, kDate2022, kDate2021, 5000, 6000, false},
      {"date behind the position", tag::dateTimeOriginal, kDate2022, kDate2021, 130, {}, true},
      {"sub-seconds past the bound", tag::subSecTimeOriginal, "123456", "654321", 300, 250, false},
      {"sub-seconds behind the position",
       tag::subSecTimeOriginal,
       "123456",
       "654321",
       130,
       {},
       true},
      {"offset past the bound", tag::offsetTimeOriginal, "+08:00", "+09:00", 300, 250, false},
      {"offset past the end of data", tag::offsetTimeOriginal, "+08:00", "+09:00", 5000, 6000,
       false},
      {"date running past the end of data", tag::dateTimeOriginal, kDate2022, kDate2021, 250, 6000,
       false},
      {"sub-seconds running past the end of data", tag::subSecTimeOriginal, "123456", "654321", 255,
       6000, false},
      {"offset running past the end of data", tag::offsetTimeOriginal, "+08:00", "+09:00", 257,
       6000, false},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(ByteOrder::little);
    const std::string first = asciiValue(c.firstValue);
    const std::string second = asciiValue(c.secondValue);
    std::vector<RawEntry> entries{
        RawEntry::at(c.tag, kAscii, static_cast<uint32_t>(first.size()), 80),
        RawEntry::at(c.tag, kAscii, static_cast<uint32_t>(second.size()), c.secondOffset)};
    // The 40 bytes at 120 carry the reading position to 160, so the second value at 130 is behind
    // it by the time its turn comes. The tag is one the record has no use for.
    if (c.secondOverlapsALongerValue) entries.push_back(RawEntry::at(0x9999, kUndefined, 40, 120));
    ifd0AndExif(b, entries);
    // The block is 260 bytes; a second value at 250 or more runs past its end.
    b.text(80, first).padTo(260);
    // A value at 250 or more is written in full here and makes the block longer; the resize below
    // cuts it back to 260 so that the value runs off the end.
    if (c.secondOffset < 260) b.text(c.secondOffset, second);
    Bytes block = b.block();
    block.resize(260);

    // The first occurrence alone sets the field...
    std::vector<RawEntry> alone{entries[0]};
    TiffBuilder a(ByteOrder::little);
    // A control run. Without it an empty record could also mean that the first value was never
    // read, and the reset would go untested.
    ifd0AndExif(a, alone);
    a.text(80, first).padTo(260);
    const Walked set = walk(a.block());
    ASSERT_TRUE(set.status);
    ASSERT_NE(set.record, ExifRecord{});
    // ...and the second, which cannot be read, clears it.
    const Walked walked = walk(block, c.bound);
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    // An unreadable repeat does not leave the older value standing: the field goes back to its
    // default, and the walk as a whole still succeeds.
    EXPECT_EQ(walked.record, ExifRecord{});
  }
}

// A value's size is its count times its type's size in 32 bits: a count
// that wraps to 8 bytes is read as 8 bytes and takes the reading position
// over the date behind it.
TEST(ExifWalk, ValueSizeIsComputedIn32Bits) {
  struct Case {
    const char* name;
    uint32_t longCount;
    bool dated;
  };
  // A LONG takes 4 bytes. Count 2 covers 60 to 68 and passes the date at 64. Count 0x40000002
  // times 4 is 0x100000008, which is 8 in 32 bits, with the same effect. Count 0x3FFFFFFF gives
  // 0xFFFFFFFC without wrapping, far past the bound, so nothing is skipped and the date is read.
  const Case cases[] = {
      {"8 bytes over the date", 2, false},
      {"a count that wraps to 8 bytes", 0x40000002, false},
      {"a count past the bound moves nothing", 0x3FFFFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(ByteOrder::little);
    ifd0AndExif(b, {RawEntry::at(0x9999, kLong, c.longCount, 60),
                    RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 64)});
    b.text(64, asciiValue(kDate2023));
    // The bound of 4 MiB is far larger than the block, so the first two sizes pass it easily while
    // the third still exceeds it.
    const Walked walked = walk(b.block(), 4u << 20);
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    EXPECT_EQ(walked.record.dateTimeOriginalSeconds.has_value(), c.dated);
  }
}

TEST(ExifWalk, ValueBeforeItsDirectoryIsNotRead) {
  TiffBuilder b(ByteOrder::little);
  b.text(30, asciiValue(kDate2023));
  // The Exif directory is at 100, so reading its table takes the position beyond the date at 30.
  // The date is there and well formed, but the walk does not go back for it.
  b.directory(8, {RawEntry::at(tag::exifPointer, kLong, 1, 100)});
  b.directory(100, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 30)});
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record, ExifRecord{});
}

TEST(ExifWalk, ValueInsideItsOwnTableIsNotRead) {
  TiffBuilder b(ByteOrder::little);
  // The table starts at 26 and its first entry fills 28 to 40, so the date's offset of 30 points
  // into that entry. The table has been consumed by the time its values are looked at.
  const uint32_t end = ifd0AndExif(b, {RawEntry::at(tag::createDate, kAscii, 20, 0),
                                       RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 30)});
  b.padTo(end + 40);
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.dateTimeOriginalSeconds, std::nullopt);
}

TEST(ExifWalk, HugeValueCountPassesTheBound) {
  TiffBuilder b(ByteOrder::little);
  const uint32_t end =
      ifd0AndExif(b, {RawEntry::at(tag::dateTimeOriginal, kAscii, 0xFFFFFFFF, 60),
                      RawEntry::at(tag::subSecTimeOriginal, kAscii, 0xFFFFFFFF, 60)});
  b.text(end, asciiValue(kDate2023));
  const Walked walked = walk(b.block(), 4u << 20);
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record, ExifRecord{});
}

// --- Directory limits ---------------------------------------------------------

// IFD0 with `fillers` SHORT entries taken at once, then the Exif pointer.
Bytes ifd0WithEntries(size_t fillers, size_t exifEntries = 1) {
  TiffBuilder b(ByteOrder::little);
  std::vector<RawEntry> ifd0;
  for (size_t i = 0; i < fillers; ++i) {
    // A single SHORT fits in the entry, so the fillers take no place in the queue and the table's
    // length is the only limit tested. The tags run on through other known ones, such as SubIFDs
    // at 0x014A, but as SHORT they lead nowhere.
    ifd0.push_back(RawEntry::at(static_cast<uint16_t>(0x0100 + i), kShort, 1, 7));
  }
  // For 127 fillers this is 8 + 2 + 12 * 128 + 4 = 1550. The extra entry is the Exif pointer,
  // which is why IFD0 has one entry more than there are fillers.
  const uint32_t exifAt = static_cast<uint32_t>(8 + 2 + 12 * (fillers + 1) + 4);
  ifd0.push_back(RawEntry::at(tag::exifPointer, kLong, 1, exifAt));
  b.directory(8, ifd0);
  std::vector<RawEntry> exif;
  for (size_t i = 1; i < exifEntries; ++i) {
    exif.push_back(RawEntry::at(static_cast<uint16_t>(0xA000 + i), kShort, 1, 7));
  }
  const uint32_t valueAt = static_cast<uint32_t>(exifAt + 2 + 12 * exifEntries + 4);
  // The date goes last, so in the case of 128 entries it is found only if the table is read to its
  // very end.
  exif.push_back(RawEntry::at(tag::dateTimeOriginal, kAscii, 20, valueAt));
  b.directory(exifAt, exif);
  b.text(valueAt, asciiValue(kDate2023));
  return b.block();
}

TEST(ExifWalk, DirectoriesOfMoreThan128EntriesReadAsEmpty) {
  struct Case {
    const char* name;
    size_t ifd0Fillers;
    size_t exifEntries;
    bool dated;
  };
  const Case cases[] = {
      {"IFD0 of 128", 127, 1, true},
      {"IFD0 of 129", 128, 1, false},
      {"Exif directory of 128", 0, 128, true},
      {"Exif directory of 129", 0, 129, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(ifd0WithEntries(c.ifd0Fillers, c.exifEntries));
    // A table that is too long is no error, not even in IFD0: the walk succeeds and simply finds
    // nothing in it.
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    EXPECT_EQ(walked.record.dateTimeOriginalSeconds.has_value(), c.dated);
  }
}

TEST(ExifWalk, OversizedCountIsNotCheckedAgainstTheBound) {
  TiffBuilder b(ByteOrder::big);
  // The count takes bytes 8 to 10 and just fits the bound of 10, while a table of 129 entries
  // would need another 1548 bytes. Success shows that the limit on entries is applied before the
  // table is measured against the bound; a short table that passes the bound makes IFD0 fail.
  b.u16(8, 129).padTo(12);
  const Walked walked = walk(b.block(), 10);
  ASSERT_TRUE(walked.status) << walked.status.error().text;
}

// IFD0: `before` entries whose 8-byte values lie before the Exif directory,
// maybe a GPS pointer to an empty directory, the Exif pointer, then `after`
// entries whose values lie behind the Exif directory's date, and `behind`
// entries whose values lie in the header.
Bytes queueLayout(size_t before, size_t after, bool gpsPointer, size_t behind = 0) {
  // The parts follow one another without gaps: IFD0, the early values, the GPS directory, the Exif
  // directory, the date, the later values. Since the walk goes by offset, this layout fixes which
  // entries are done and which still wait when the date needs its place.
  TiffBuilder b(ByteOrder::little);
  const size_t entries = before + after + (gpsPointer ? 1 : 0) + 1 + behind;
  const uint32_t valuesAt = static_cast<uint32_t>(8 + 2 + 12 * entries + 4);
  const uint32_t gpsAt = valuesAt + static_cast<uint32_t>(8 * before);
  // An empty directory still takes 6 bytes, 2 for its count and 4 for its link.
  const uint32_t exifAt = gpsAt + (gpsPointer ? 6 : 0);
  const uint32_t dateAt = exifAt + 18;
  const uint32_t laterAt = dateAt + 20;
  std::vector<RawEntry> ifd0;
  for (size_t i = 0; i < before; ++i) {
    // Eight bytes do not fit in an entry, so each of these values has to be queued. The same goes
    // for the later values and for those in the header.
    ifd0.push_back(RawEntry::at(0x0200, kUndefined, 8, valuesAt + static_cast<uint32_t>(8 * i)));
  }
  if (gpsPointer) ifd0.push_back(RawEntry::at(tag::gpsPointer, kLong, 1, gpsAt));
  ifd0.push_back(RawEntry::at(tag::exifPointer, kLong, 1, exifAt));
  for (size_t i = 0; i < after; ++i) {
    ifd0.push_back(RawEntry::at(0x0300, kUndefined, 8, laterAt + static_cast<uint32_t>(8 * i)));
  }
  for (size_t i = 0; i < behind; ++i) ifd0.push_back(RawEntry::at(0x0400, kUndefined, 8, 0));
  b.directory(8, ifd0);
  if (gpsPointer) b.directory(gpsAt, {});
  b.directory(exifAt, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, dateAt)});
  b.text(dateAt, asciiValue(kDate2023)).padTo(laterAt + static_cast<uint32_t>(8 * after));
  return b.block();
}

// The queue holds 84 entries. Entries already worked through keep their
// places until a pointer has been worked through, the pointer among them.
TEST(ExifWalk, QueueOfEightyFour) {
  struct Case {
    const char* name;
    size_t before;
    size_t after;
    bool gpsPointer;
    bool dated;
    size_t behind = 0;
  };
  // The date needs a free place when the Exif directory is read. With 82 earlier values and the
  // Exif pointer 83 places are held and the date gets the last; with 83 values there is none left
  // and it is dropped. With a GPS pointer, 82 + 2 = 84 places are full at first, but working
  // through that pointer clears it and the values before it. Ten values in the header would
  // overfill the queue if they took places.
  const Case cases[] = {
      {"83 in the queue", 82, 0, false, true},
      {"84 in the queue, worked through", 83, 0, false, false},
      {"83 waiting", 0, 82, false, true},
      {"84 waiting", 0, 83, false, false},
      {"84 mixed", 41, 42, false, false},
      {"83 mixed", 41, 41, false, true},
      {"a pointer worked through frees the places", 82, 0, true, true},
      {"the pointer itself leaves too", 0, 82, true, true},
      {"values behind the position take no place", 0, 82, false, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(queueLayout(c.before, c.after, c.gpsPointer, c.behind));
    // A full queue costs the entry that finds no place, not the walk, which still succeeds.
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    EXPECT_EQ(walked.record.dateTimeOriginalSeconds.has_value(), c.dated);
  }
}

// --- What IFD0's failure is, and what later failures are not ------------------

TEST(ExifWalk, Ifd0Failures) {
  // The offset goes into the header and the count into the directory there. The data size and the
  // bound vary separately, so each case shows which limit is met first.
  struct Case {
    const char* name;
    uint32_t offset;
    uint16_t count;
    uint32_t dataSize;  // of the whole block
    uint64_t bound;
    BoundKind boundKind;
    std::string_view text;  // empty: success
  };
  // Two entries at 8 end at 8 + 2 + 24 = 34, so a bound of 34 passes: the 4-byte link need not
  // fit. A count at 199 would end at 201 and fails under 200. For a bound that is the block's
  // length, an offset that cannot fit is refused before any skipping; under a cap the skip runs
  // first, so missing data gives "EOF".
  const Case cases[] = {
      {"offset into the header", 4, 1, 200, 200, BoundKind::blockLength, "error the data is not long enough"},
      {"offset 0", 0, 1, 200, 200, BoundKind::blockLength, "error the data is not long enough"},
      {"offset past the bound", 201, 1, 400, 200, BoundKind::blockLength, "error the data is not long enough"},
      {"count passes the bound", 199, 1, 400, 200, BoundKind::blockLength, "error the data is not long enough"},
      {"table passes the bound", 8, 2, 400, 30, BoundKind::blockLength, "error the data is not long enough"},
      {"table fits the bound exactly", 8, 2, 400, 34, BoundKind::blockLength, ""},
      {"data ends in the table", 8, 2, 30, 400, BoundKind::blockLength, "EOF"},
      {"data ends in the count", 8, 2, 9, 400, BoundKind::blockLength, "EOF"},
      {"data ends before the directory", 100, 1, 50, 400, BoundKind::blockLength, "EOF"},
      {"data ends before the directory, under a cap", 100, 1, 50, 400, BoundKind::cap, "EOF"},
      {"count at the bound past the data", 399, 1, 50, 400, BoundKind::blockLength,
       "error the data is not long enough"},
      {"count at the bound past the data, under a cap", 399, 1, 50, 400, BoundKind::cap, "EOF"},
      {"directory at the bound", 200, 0, 400, 200, BoundKind::blockLength, "error the data is not long enough"},
      // The skip to the directory comes first: data that ends before it is
      // "EOF" for a bound that is only a cap, even past the bound.
      {"offset past the bound and the data", 300, 1, 250, 200, BoundKind::blockLength,
       "error the data is not long enough"},
      {"offset past the bound and the data, under a cap", 300, 1, 250, 200, BoundKind::cap, "EOF"},
      {"offset past the bound within the data, under a cap", 201, 1, 400, 200, BoundKind::cap,
       "error the data is not long enough"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(ByteOrder::little, c.offset);
    // Pads far enough for the whole table even when the case wants less data, so the resize below
    // cuts real entries off and never has to lengthen the block.
    b.padTo(std::max<uint32_t>(c.dataSize, c.offset + 2 + 12 * c.count));
    // An offset below 8 would put the directory over the header, whose byte order and offset the
    // helper reads, so nothing is written there.
    if (c.offset >= 8) {
      b.directory(c.offset, std::vector<RawEntry>(c.count, RawEntry::at(0x0100, kShort, 1, 1)));
    }
    Bytes block = b.block();
    block.resize(c.dataSize);
    const Walked walked = walk(block, c.bound, c.boundKind);
    if (c.text.empty()) {
      EXPECT_TRUE(walked.status) << walked.status.error().text;
    } else {
      ASSERT_FALSE(walked.status);
      EXPECT_EQ(walked.status.error().text, c.text);
    }
  }
}

// Unlike IFD0, a directory reached through a pointer may be unreadable without making the walk
// fail; it merely contributes nothing.
TEST(ExifWalk, LaterDirectoriesThatCannotBeReadAreLeftOut) {
  struct Case {
    const char* name;
    uint32_t exifAt;
    uint16_t exifCount;
    uint64_t bound;
  };
  // IFD0 ends at 26; the block is 200 bytes.
  const Case cases[] = {
      {"past the bound", 150, 1, 120},         {"past the data", 500, 1, 1000},
      {"behind the position", 8, 1, 200},      {"table passes the bound", 100, 3, 120},
      {"table passes the data", 180, 3, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(ByteOrder::big);
    b.directory(8, {RawEntry::at(tag::exifPointer, kLong, 1, c.exifAt)});
    b.padTo(200);
    if (c.exifAt >= 26 && c.exifAt < 200) {
      // The count is written as given, though only one entry is there. At 180 that entry, 182 to
      // 194, lies wholly within the data and would set the sub-seconds, so an empty record shows
      // that a table which does not fit is left out as a whole.
      b.directory(c.exifAt, {RawEntry::inlineBytes(tag::subSecTimeOriginal, kAscii, 2, "5")},
                  std::nullopt, c.exifCount);
    }
    Bytes block = b.block();
    block.resize(200);
    const Walked walked = walk(block, c.bound);
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    EXPECT_EQ(walked.record, ExifRecord{});
  }
}

// --- Directories walked only for their places and the position they take -----

// The tests below place a directory's table over a date value: the date is
// lost exactly when that directory is read. (The date's bytes overwrite
// the table's entries; its count stands.)
TEST(ExifWalk, InteroperabilityDirectoryIsNotFollowed) {
  TiffBuilder b(ByteOrder::little);
  // The interoperability directory at 100 would end at 114, over the date.
  ifd0AndExif(b, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 104),
                  RawEntry::at(tag::interopPointer, kLong, 1, 100)});
  b.directory(100, {RawEntry::at(0x0001, kAscii, 4, 0)});
  // Has to come after the directory is written, so that the date's bytes are the ones that stay.
  // The count at 100 lies before the date and survives, which keeps the directory readable for a
  // walk that did follow the pointer.
  b.text(104, asciiValue(kDate2023));
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.dateTimeOriginalSeconds, k20230501235959);
}

TEST(ExifWalk, NextDirectoryLinkIsNotFollowed) {
  TiffBuilder b(ByteOrder::little);
  // IFD1 at 60 would end over the date at 64.
  b.directory(8, {RawEntry::at(tag::exifPointer, kLong, 1, 26)}, 60);
  b.directory(26, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 64)});
  // Two entries at 60 would end at 86, past the start of the date at 64. Only the count, at 60 to
  // 62, is left once the date has been written over the rest.
  b.directory(60, {RawEntry::at(0x0100, kLong, 1, 1), RawEntry::at(0x0101, kLong, 1, 1)});
  b.text(64, asciiValue(kDate2023));
  const Walked walked = walk(b.block());
  ASSERT_TRUE(walked.status);
  EXPECT_EQ(walked.record.dateTimeOriginalSeconds, k20230501235959);
}

// SubIFDs (LONG, two or more offsets) are walked: the first lies over the
// Exif directory, which then lies behind the reading position.
TEST(ExifWalk, SubIfdsTakeTheReadingPosition) {
  struct Case {
    const char* name;
    uint16_t type;
    uint32_t count;
    bool dated;
  };
  // Two LONG offsets take 8 bytes and are stored at 42. The directory at 60 then ends at 74, which
  // puts the Exif directory at 64 behind the position. A single LONG fits in the entry, so the
  // entry holds 60 itself. Two SHORTs fit as well, and the 42 in that entry is not used as a
  // pointer.
  const Case cases[] = {
      {"two offsets", kLong, 2, false},
      {"one offset, not walked", kLong, 1, true},
      {"of type SHORT", kShort, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(ByteOrder::little);
    // IFD0 8..38; SubIFDs value 42..50 = {60, 120}; SubIFD at 60..74; Exif at 64.
    b.directory(8, {RawEntry::at(tag::subIfds, c.type, c.count, c.count == 1 ? 60 : 42),
                    RawEntry::at(tag::exifPointer, kLong, 1, 64)});
    b.u32(42, 60).u32(46, 120);
    b.directory(60, {RawEntry::at(0x0100, kLong, 1, 1)});
    // Written over the entries of the directory at 60, whose count at 60 to 62 stays intact. Both
    // tables can thus be read from the same bytes, and the order of these two calls matters.
    b.directory(64, {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, 90)});
    b.text(90, asciiValue(kDate2023));
    b.directory(120, {});
    const Walked walked = walk(b.block());
    ASSERT_TRUE(walked.status);
    EXPECT_EQ(walked.record.dateTimeOriginalSeconds.has_value(), c.dated);
  }
}

// Make, then the Exif directory with the date at dateAt and a maker note at
// 200 holding `note`; the note's directory, when read, ends over the date.
Bytes withMakerNote(std::string_view make, const Bytes& note, uint32_t dateAt) {
  TiffBuilder b(ByteOrder::little);
  const std::string makeValue = asciiValue(make);
  // The make lies at 100 and the note at 200, so the walk knows the maker by the time it reaches
  // the note.
  b.directory(8, {RawEntry::at(tag::make, kAscii, static_cast<uint32_t>(makeValue.size()), 100),
                  RawEntry::at(tag::exifPointer, kLong, 1, 38)});
  b.directory(38,
              {RawEntry::at(tag::dateTimeOriginal, kAscii, 20, dateAt),
               RawEntry::at(tag::makerNote, kUndefined, static_cast<uint32_t>(note.size()), 200)});
  // The date is written after the note and overwrites part of it when the two overlap. A dateAt of
  // 140 keeps it clear of the note and gets it read first.
  b.text(100, makeValue).bytes(200, note).text(dateAt, asciiValue(kDate2023)).padTo(400);
  return b.block();
}

// A Canon note is a directory in the block's own terms: 1 entry, 200..218.
Bytes canonNote() {
  TiffBuilder note(ByteOrder::little);
  note.directory(200, {RawEntry::at(0x0001, kShort, 1, 0)});
  return Bytes(note.block().begin() + 200, note.block().end());
}

// A Nikon note: "Nikon" 00, version, padding, a big-endian TIFF header at
// note+10 and a directory at header+8 whose one value, 20 bytes at
// header+26, ends over note+10+46.
Bytes nikonNote(std::string_view signature = "Nikon\0"sv) {
  Bytes note = concat(bytesOf(signature), Bytes{0x02, 0x10, 0x00, 0x00});
  TiffBuilder inner(ByteOrder::big);
  // The directory ends at 26 in the inner block and its value runs from there to 46. With the note
  // at 200 and the header at 210, the value covers 236 to 256.
  inner.directory(8, {RawEntry::at(0x0001, kUndefined, 20, 26)});
  inner.padTo(46);
  return concat(note, inner.block());
}

TEST(ExifWalk, MakerNotesOfCanonAndNikonAreWalked) {
  struct Case {
    const char* name;
    std::string_view make;
    Bytes note;
    uint32_t dateAt;
    bool dated;
  };
  // Canon's table runs from 200 to 214 and takes the position past a date at 204. From another
  // maker the same bytes are not walked, and the date inside the note is still read, so passing a
  // note by does not move the position. For Nikon the date at 240 lies behind the table's end at
  // 236 and is lost only if the value's offset counts from the note's own header.
  const Case cases[] = {
      {"Canon", "Canon", canonNote(), 204, false},
      {"Canon's layout from another maker", "Sony", canonNote(), 204, true},
      {"Nikon, offsets from its own header", "NIKON CORPORATION", nikonNote(), 240, false},
      {"Nikon's note needs no Nikon make", "Phone", nikonNote(), 240, false},
      {"not a Nikon signature", "NIKON CORPORATION", nikonNote("Nikoo\0"sv), 240, true},
      {"date before the note", "Canon", canonNote(), 140, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(withMakerNote(c.make, c.note, c.dateAt));
    ASSERT_TRUE(walked.status) << walked.status.error().text;
    EXPECT_EQ(walked.record.dateTimeOriginalSeconds.has_value(), c.dated);
  }
}

// Whatever a maker note holds, the date read before it stands.
TEST(ExifWalk, MalformedMakerNotesNeverFail) {
  const auto nikonWith = [](uint32_t firstOffset, std::string_view order) {
    // Ten bytes of signature, version and padding, followed by the byte order mark and the TIFF
    // number 42, which is the character '*'. The offset of the first directory comes next, in
    // big-endian order.
    Bytes note = concat(bytesOf("Nikon\0\x02\x10\0\0"sv), bytesOf(order));
    TiffBuilder offset(ByteOrder::big);
    offset.u32(4, firstOffset);
    note.insert(note.end(), offset.block().begin() + 4, offset.block().begin() + 8);
    // Brings the note to a fixed 40 bytes; the space behind the 18 bytes of header is filled with
    // zeros.
    note.resize(40);
    return note;
  };
  const struct {
    const char* name;
    std::string_view make;
    Bytes note;
  } cases[] = {
      {"Canon note of 0xFFFF entries", "Canon", Bytes{0xFF, 0xFF, 0x01, 0x00}},
      {"Canon note cut in its table", "Canon", Bytes{0x05, 0x00, 0x01, 0x00, 0x02}},
      {"Nikon header pointing back", "Nikon", nikonWith(0, "MM\0*"sv)},
      {"Nikon header pointing far", "Nikon", nikonWith(0xFFFFFFF0, "MM\0*"sv)},
      {"Nikon header of no byte order", "Nikon", nikonWith(8, "XX\0*"sv)},
      {"Nikon signature alone", "Nikon", bytesOf("Nikon\0"sv)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = withMakerNote(c.make, c.note, 140);
    // 400 is the block's real size, 205 ends five bytes into the note, and 4 MiB lies far beyond
    // the data, so the note meets a different limit each time. All three leave the date, at 140 to
    // 160, within reach.
    for (uint64_t bound : {uint64_t{400}, uint64_t{205}, uint64_t{4} << 20}) {
      const Walked walked = walk(block, bound);
      ASSERT_TRUE(walked.status) << walked.status.error().text;
      EXPECT_EQ(walked.record.dateTimeOriginalSeconds, k20230501235959);
    }
    // The data now ends three bytes into the note while the bound still promises 400. Running out
    // of data there must not turn into a failure or clear the date already read.
    block.resize(203);
    const Walked cut = walk(block, 400);
    ASSERT_TRUE(cut.status) << cut.status.error().text;
    EXPECT_EQ(cut.record.dateTimeOriginalSeconds, k20230501235959);
  }
}

}  // namespace

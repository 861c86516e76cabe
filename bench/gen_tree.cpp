// gen_tree: writes a reproducible tree of camera-like photos for the
// benchmark, and a manifest of where mondra must file each one.
//
//   gen_tree --seed 1 --out /tmp/t/tree    (20,000 x 64 KiB in 100 nested folders)
//
// Every byte follows from the arguments: the same seed gives the same tree.
// Most files are JPEGs laid out the way phones and cameras write them
//
//   SOI
//   APP1 "Exif" 00 00, then the TIFF block:
//     header, IFD0 (Make, Model, Orientation, resolutions, DateTime, the
//     Exif and GPS pointers), the Exif directory (~35 tags, DateTimeOriginal,
//     SubSecTimeOriginal, OffsetTimeOriginal, CreateDate, a maker note), the
//     interoperability and GPS directories, IFD1 and its JPEG thumbnail
//   DQT, SOF0, DHT, SOS, entropy-coded filler up to the requested size, EOI
//
// and the rest are PNGs with an eXIf chunk before their IDAT chunks, JFIF
// JPEGs without any EXIF, and JPEGs whose EXIF has no DateTimeOriginal.
//
// The manifest has one line per photo: the path relative to --out, the month
// folder mondra must copy it to, and the copy's expected modification time
// in seconds and nanoseconds ("-" when no time is set).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Randomness: splitmix64, one independent stream per file.

struct Rng {
  std::uint64_t state;

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  int between(int lo, int hi) {  // inclusive
    return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
};

Rng streamFor(std::uint64_t seed, std::uint64_t index) {
  Rng mix{seed ^ (index * 0xD1B54A32D192ED03ULL)};
  mix.next();
  return Rng{mix.next() ^ index};
}

// ---------------------------------------------------------------------------
// Civil time, proleptic Gregorian, seconds counted as if the wall clock
// were UTC.

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Civil civilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

std::string digits(std::int64_t value, int width) {
  std::string s = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return value < 0 ? "-" + s : s;
}

// "YYYY:MM:DD HH:MM:SS", the EXIF date form.
std::string exifDate(std::int64_t wallSeconds) {
  const Civil c = civilFromSeconds(wallSeconds);
  return digits(c.year, 4) + ":" + digits(c.month, 2) + ":" + digits(c.day, 2) + " " +
         digits(c.hour, 2) + ":" + digits(c.minute, 2) + ":" + digits(c.second, 2);
}

std::string monthFolder(std::int64_t wallSeconds) {
  const Civil c = civilFromSeconds(wallSeconds);
  return digits(c.year, 4) + "/" + digits(c.month, 2);
}

// "+08:00", "-03:30".
std::string offsetText(int offsetMinutes) {
  const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return std::string(offsetMinutes < 0 ? "-" : "+") + digits(a / 60, 2) + ":" + digits(a % 60, 2);
}

// ---------------------------------------------------------------------------
// TIFF directories.

enum Type : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5,
  kUndefined = 7, kSlong = 9, kSrational = 10,
};

std::uint32_t typeSize(std::uint16_t type) {
  switch (type) {
    case kShort: return 2;
    case kLong: case kSlong: return 4;
    case kRational: case kSrational: return 8;
    default: return 1;
  }
}

struct Order {
  bool big;

  void put16(Bytes& b, std::uint16_t v) const {
    if (big) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); }
    else { b.push_back(static_cast<std::uint8_t>(v)); b.push_back(static_cast<std::uint8_t>(v >> 8)); }
  }
  void put32(Bytes& b, std::uint32_t v) const {
    if (big) { put16(b, static_cast<std::uint16_t>(v >> 16)); put16(b, static_cast<std::uint16_t>(v)); }
    else { put16(b, static_cast<std::uint16_t>(v)); put16(b, static_cast<std::uint16_t>(v >> 16)); }
  }
  void patch32(Bytes& b, std::size_t at, std::uint32_t v) const {
    Bytes tmp;
    put32(tmp, v);
    std::copy(tmp.begin(), tmp.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// One directory entry. Its value is either `data` (already in the block's
// byte order) or, for a value whose bytes depend on where it lands (a maker
// note with offsets of its own), built by `place` once its offset is known.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes data;
  std::function<Bytes(std::uint32_t offset)> place;
};

class Directory {
 public:
  explicit Directory(Order order) : order_(order) {}

  void ascii(std::uint16_t tag, std::string_view text) {
    Bytes d(text.begin(), text.end());
    d.push_back(0);
    const auto count = static_cast<std::uint32_t>(d.size());
    add(tag, kAscii, count, std::move(d));
  }
  // An ASCII value of exactly `count` bytes, zero-padded (SubSecTime "45" 00).
  void asciiPadded(std::uint16_t tag, std::string_view text, std::uint32_t count) {
    Bytes d(text.begin(), text.end());
    d.resize(count, 0);
    add(tag, kAscii, count, std::move(d));
  }
  void shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    Bytes d;
    for (auto v : values) order_.put16(d, v);
    add(tag, kShort, static_cast<std::uint32_t>(values.size()), std::move(d));
  }
  void shortArray(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    Bytes d;
    for (auto v : values) order_.put16(d, v);
    add(tag, kShort, static_cast<std::uint32_t>(values.size()), std::move(d));
  }
  void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values, std::uint16_t type = kLong) {
    Bytes d;
    for (auto v : values) order_.put32(d, v);
    add(tag, type, static_cast<std::uint32_t>(values.size()), std::move(d));
  }
  void rationals(std::uint16_t tag, std::initializer_list<std::pair<std::int64_t, std::int64_t>> values,
                 std::uint16_t type = kRational) {
    Bytes d;
    for (auto [n, m] : values) {
      order_.put32(d, static_cast<std::uint32_t>(n));
      order_.put32(d, static_cast<std::uint32_t>(m));
    }
    add(tag, type, static_cast<std::uint32_t>(values.size()), std::move(d));
  }
  void raw(std::uint16_t tag, std::uint16_t type, Bytes d) {
    const auto count = static_cast<std::uint32_t>(d.size() / typeSize(type));
    add(tag, type, count, std::move(d));
  }
  // A LONG whose value (an offset) is filled in later with patch().
  void pointer(std::uint16_t tag) { longs(tag, {0}); }
  void placed(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
              std::function<Bytes(std::uint32_t)> place) {
    entries_.push_back(Entry{tag, type, count, {}, std::move(place)});
  }

  // Appends the table (entry count, 12-byte entries, link to the next
  // directory) and then the values that do not fit in 4 bytes, each at an
  // even offset, in the order of the entries. Offsets count from the TIFF
  // header, which is the first byte of `block`.
  void write(Bytes& block) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    if (block.size() % 2) block.push_back(0);
    const std::size_t table = block.size();
    order_.put16(block, static_cast<std::uint16_t>(entries_.size()));
    std::vector<std::size_t> valueFields;
    for (const Entry& e : entries_) {
      order_.put16(block, e.tag);
      order_.put16(block, e.type);
      order_.put32(block, e.count);
      valueFields.push_back(block.size());
      order_.put32(block, 0);
    }
    linkField_ = block.size();
    order_.put32(block, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      const std::uint32_t size = e.count * typeSize(e.type);
      if (size <= 4 && !e.place) {
        std::copy(e.data.begin(), e.data.end(),
                  block.begin() + static_cast<std::ptrdiff_t>(valueFields[i]));
        continue;
      }
      if (block.size() % 2) block.push_back(0);
      const auto offset = static_cast<std::uint32_t>(block.size());
      order_.patch32(block, valueFields[i], offset);
      const Bytes value = e.place ? e.place(offset) : e.data;
      block.insert(block.end(), value.begin(), value.end());
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) fields_.emplace_back(entries_[i].tag, valueFields[i]);
    tableOffset_ = static_cast<std::uint32_t>(table);
  }

  // Sets the 4-byte value field of the entry `tag` (a pointer) after write().
  void patch(Bytes& block, std::uint16_t tag, std::uint32_t value) const {
    for (auto [t, at] : fields_)
      if (t == tag) order_.patch32(block, at, value);
  }
  void link(Bytes& block, std::uint32_t next) const { order_.patch32(block, linkField_, next); }
  std::uint32_t offset() const { return tableOffset_; }
  std::size_t size() const { return entries_.size(); }

 private:
  void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes d) {
    while (d.size() < 4) d.push_back(0);
    entries_.push_back(Entry{tag, type, count, std::move(d), {}});
  }

  Order order_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::uint16_t, std::size_t>> fields_;
  std::size_t linkField_ = 0;
  std::uint32_t tableOffset_ = 0;
};

// ---------------------------------------------------------------------------
// Filler: entropy-coded-looking bytes without FF, so no marker appears
// inside a scan. One pool for the run; each file reads slices of it from
// its own random places.

class FillerPool {
 public:
  explicit FillerPool(std::uint64_t seed) : bytes_(kSize) {
    Rng rng{seed ^ 0x5EEDF111E7ULL};
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t v = rng.next();
      for (int k = 0; k < 8; ++k, v >>= 8) {
        const auto b = static_cast<std::uint8_t>(v);
        bytes_[i + static_cast<std::size_t>(k)] = b == 0xFF ? 0x7F : b;
      }
    }
  }
  static constexpr std::size_t kSize = 8u << 20;

  // A slice of at most `wanted` bytes from a random place.
  std::string_view slice(Rng& rng, std::uint64_t wanted) const {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kSize / 2));
    const std::size_t start = static_cast<std::size_t>(rng.below(kSize - n + 1));
    return {reinterpret_cast<const char*>(bytes_.data()) + start, n};
  }

 private:
  Bytes bytes_;
};

// ---------------------------------------------------------------------------
// JPEG segments.

void segment(Bytes& out, std::uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  const std::size_t len = payload.size() + 2;
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Two 8-bit quantisation tables (luma, chroma), scaled like a camera's.
void dqt(Bytes& out, int quality) {
  static constexpr std::array<int, 64> luma = {
      16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49,
      35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56,
      80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
  static constexpr std::array<int, 64> chroma = {
      17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  Bytes p;
  for (int id = 0; id < 2; ++id) {
    p.push_back(static_cast<std::uint8_t>(id));
    for (int q : id == 0 ? luma : chroma)
      p.push_back(static_cast<std::uint8_t>(std::clamp((q * scale + 50) / 100, 1, 255)));
  }
  segment(out, 0xDB, p);
}

void sof0(Bytes& out, unsigned width, unsigned height) {
  segment(out, 0xC0,
          {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
           static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3,
           1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
}

// The four Huffman tables of a baseline encoder, with the usual code-length
// counts (the symbol lists are placeholders of the right length).
void dht(Bytes& out) {
  static constexpr std::array<std::array<std::uint8_t, 16>, 4> counts = {{
      {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
      {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
      {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
  }};
  static constexpr std::array<std::uint8_t, 4> classAndId = {0x00, 0x10, 0x01, 0x11};
  Bytes p;
  for (std::size_t t = 0; t < 4; ++t) {
    p.push_back(classAndId[t]);
    unsigned symbols = 0;
    for (auto c : counts[t]) { p.push_back(c); symbols += c; }
    for (unsigned s = 0; s < symbols; ++s)
      p.push_back(t % 2 == 0 ? static_cast<std::uint8_t>(s) : static_cast<std::uint8_t>(s + 1));
  }
  segment(out, 0xC4, p);
}

void sos(Bytes& out) { segment(out, 0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0}); }

// A small baseline JPEG, as cameras put in IFD1.
Bytes thumbnail(Rng& rng, const FillerPool& pool, std::size_t size) {
  Bytes t = {0xFF, 0xD8};
  dqt(t, 80);
  sof0(t, 160, 120);
  dht(t);
  sos(t);
  const std::size_t fill = size > t.size() + 2 ? size - t.size() - 2 : 0;
  const std::string_view s = pool.slice(rng, fill);
  t.insert(t.end(), s.begin(), s.end());
  t.push_back(0xFF);
  t.push_back(0xD9);
  return t;
}

// ---------------------------------------------------------------------------
// The photos.

enum class Kind { kCamera, kNoDate, kPng, kJfif };

struct Camera {
  const char* make;
  const char* model;
  const char* software;
  bool bigEndian;
  unsigned width, height;
  int subSecDigits;  // how the camera writes SubSecTimeOriginal
};

constexpr std::array<Camera, 5> kCameras = {{
    {"Apple", "iPhone 13 Pro", "16.5", true, 4032, 3024, 3},
    {"samsung", "SM-G991B", "G991BXXU5CVLL", false, 4000, 3000, 3},
    {"Google", "Pixel 7", "HDR+ 1.0.512345678zd", false, 4080, 3072, 6},
    {"Canon", "Canon EOS R6", "Firmware Version 1.8.1", false, 5472, 3648, 2},
    {"Xiaomi", "M2102J20SG", "alioth_global-user 12", false, 4624, 3472, 6},
}};

const Camera& pickCamera(Rng& rng) {
  const int r = rng.between(0, 99);  // 40 / 25 / 15 / 10 / 10
  return kCameras[r < 40 ? 0 : r < 65 ? 1 : r < 80 ? 2 : r < 90 ? 3 : 4];
}

constexpr std::array<int, 12> kOffsets = {480, -300, 60, 120, 540, -420, 330, 0, -240, 600, -210, 345};

// What one photo says about its capture time.
struct Moment {
  std::int64_t wall;  // DateTimeOriginal, seconds as if the wall clock were UTC
  int millis;         // what mondra takes from SubSecTimeOriginal
  std::string subSec; // the SubSecTimeOriginal text
  std::optional<int> offsetMinutes;
};

Bytes randomBytes(Rng& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
  return b;
}

// Maker notes: Apple's header and big-endian directory with offsets from the
// note's start; for the others a bare directory with offsets from the TIFF
// header, Canon's with its camera settings and shot info.
Bytes makerNote(const Camera& cam, Rng& rng, std::uint32_t at) {
  const std::string_view make = cam.make;
  if (make == "Apple") {
    Bytes note = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1, 'M', 'M'};
    Directory d(Order{true});
    d.longs(0x0001, {14}, kSlong);
    d.longs(0x0004, {1}, kSlong);
    d.longs(0x0005, {static_cast<std::uint32_t>(rng.between(100, 300))}, kSlong);
    d.longs(0x0006, {static_cast<std::uint32_t>(rng.between(100, 300))}, kSlong);
    d.rationals(0x0008, {{-1, 100}, {-98, 100}, {12, 100}}, kSrational);
    d.rationals(0x000C, {{3, 2}, {5, 4}}, kSrational);
    d.ascii(0x0011, "7C3F4E1A-2B5D-4C6E-8F90-1A2B3C4D5E6F");
    d.longs(0x0014, {5}, kSlong);
    d.raw(0x00F0, kUndefined, randomBytes(rng, static_cast<std::size_t>(rng.between(600, 1200))));
    // Offsets in Apple's directory count from the note's first byte, so
    // the directory is written into a block that starts there.
    d.write(note);
    return note;
  }
  if (make == "Canon") {
    // Write the directory into a scratch block padded to where the note
    // lands, so its value offsets come out relative to the TIFF header.
    Bytes block(at, 0);
    Directory d(Order{false});
    std::vector<std::uint16_t> settings(49);
    settings[0] = 98;
    for (std::size_t i = 1; i < settings.size(); ++i) settings[i] = static_cast<std::uint16_t>(rng.between(0, 8));
    d.shortArray(0x0001, settings);
    d.shorts(0x0002, {0, 50, 36, 24});
    std::vector<std::uint16_t> shot(34);
    shot[0] = 68;
    for (std::size_t i = 1; i < shot.size(); ++i) shot[i] = static_cast<std::uint16_t>(rng.between(0, 200));
    d.shortArray(0x0004, shot);
    d.ascii(0x0006, "Canon EOS R6");
    d.ascii(0x0007, "Firmware Version 1.8.1");
    d.ascii(0x0009, "");
    d.longs(0x0010, {0x80000453});
    d.raw(0x4099, kUndefined, randomBytes(rng, static_cast<std::size_t>(rng.between(1500, 3000))));
    d.write(block);
    return Bytes(block.begin() + at, block.end());
  }
  // samsung, Google, Xiaomi: a bare little-endian directory of a few
  // values and one opaque blob, its offset from the TIFF header.
  Bytes block(at, 0);
  Directory d(Order{false});
  d.raw(0x0001, kUndefined, {'0', '1', '0', '0'});
  d.longs(0x0002, {static_cast<std::uint32_t>(rng.between(0x1000, 0x9000))});
  d.longs(0x000C, {0});
  d.shorts(0x0021, {static_cast<std::uint16_t>(rng.between(0, 3))});
  d.raw(0x00E0, kUndefined, randomBytes(rng, static_cast<std::size_t>(rng.between(300, 2000))));
  d.write(block);
  return Bytes(block.begin() + at, block.end());
}

// The TIFF block of a camera JPEG: IFD0, Exif, interoperability, GPS, IFD1
// and the thumbnail, in that order, each directory followed by its values.
Bytes cameraTiff(const Camera& cam, const Moment& when, bool withDate, std::size_t thumbSize,
                 Rng& rng, const FillerPool& pool) {
  const Order order{cam.bigEndian};
  Bytes block = cam.bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  order.put32(block, 8);

  const std::string taken = exifDate(when.wall);
  const bool edited = rng.chance(20);
  const std::string modified = exifDate(when.wall + (edited ? rng.between(60, 30 * 86400) : 0));
  const bool gps = rng.chance(70);
  const bool portrait = rng.chance(30);

  Directory ifd0(order);
  ifd0.ascii(0x010F, cam.make);
  ifd0.ascii(0x0110, cam.model);
  ifd0.shorts(0x0112, {static_cast<std::uint16_t>(portrait ? 6 : rng.chance(5) ? 3 : 1)});
  ifd0.rationals(0x011A, {{72, 1}});
  ifd0.rationals(0x011B, {{72, 1}});
  ifd0.shorts(0x0128, {2});
  ifd0.ascii(0x0131, cam.software);
  ifd0.ascii(0x0132, modified);
  ifd0.shorts(0x0213, {1});
  ifd0.pointer(0x8769);
  if (gps) ifd0.pointer(0x8825);
  ifd0.write(block);

  Directory exif(order);
  const int iso = 25 << rng.between(0, 7);
  exif.rationals(0x829A, {{1, 30 << rng.between(0, 5)}});
  exif.rationals(0x829D, {{rng.between(15, 56), 10}});
  exif.shorts(0x8822, {2});
  exif.shorts(0x8827, {static_cast<std::uint16_t>(iso)});
  exif.raw(0x9000, kUndefined, {'0', '2', '3', '2'});
  if (withDate) exif.ascii(0x9003, taken);
  exif.ascii(0x9004, taken);
  if (when.offsetMinutes) {
    const std::string off = offsetText(*when.offsetMinutes);
    exif.ascii(0x9010, off);
    if (withDate) exif.ascii(0x9011, off);
    exif.ascii(0x9012, off);
  }
  exif.raw(0x9101, kUndefined, {1, 2, 3, 0});
  exif.rationals(0x9201, {{rng.between(4000, 12000), 1000}}, kSrational);
  exif.rationals(0x9202, {{rng.between(1000, 5000), 1000}});
  exif.rationals(0x9203, {{rng.between(-2000, 9000), 1000}}, kSrational);
  exif.rationals(0x9204, {{0, 1}}, kSrational);
  exif.shorts(0x9207, {5});
  exif.shorts(0x9209, {16});
  exif.rationals(0x920A, {{rng.between(200, 9000), 100}});
  exif.shorts(0x9214, {2015, 1511, 2217, 1330});
  {
    // The note's size does not depend on where it lands, only its offsets
    // do: measure it once, then build it again at its place.
    const Rng noteRng{rng.next()};
    Rng measure = noteRng;
    const auto noteSize = static_cast<std::uint32_t>(makerNote(cam, measure, 0).size());
    const Camera* c = &cam;
    exif.placed(0x927C, kUndefined, noteSize, [c, noteRng](std::uint32_t at) {
      Rng r = noteRng;
      return makerNote(*c, r, at);
    });
  }
  const std::uint32_t subSecCount =
      static_cast<std::uint32_t>(cam.subSecDigits + 1);
  exif.asciiPadded(0x9290, when.subSec, subSecCount);
  if (withDate) exif.asciiPadded(0x9291, when.subSec, subSecCount);
  exif.asciiPadded(0x9292, when.subSec, subSecCount);
  exif.raw(0xA000, kUndefined, {'0', '1', '0', '0'});
  exif.shorts(0xA001, {1});
  exif.longs(0xA002, {portrait ? cam.height : cam.width});
  exif.longs(0xA003, {portrait ? cam.width : cam.height});
  exif.pointer(0xA005);
  exif.shorts(0xA217, {2});
  exif.raw(0xA301, kUndefined, {1});
  exif.shorts(0xA402, {0});
  exif.shorts(0xA403, {0});
  exif.shorts(0xA405, {static_cast<std::uint16_t>(rng.between(13, 77))});
  exif.shorts(0xA406, {0});
  exif.rationals(0xA432, {{1570, 1000}, {9000, 1000}, {15, 10}, {28, 10}});
  exif.ascii(0xA433, cam.make);
  exif.ascii(0xA434, std::string(cam.model) + " back camera");
  exif.write(block);
  ifd0.patch(block, 0x8769, exif.offset());

  Directory interop(order);
  interop.ascii(0x0001, "R98");
  interop.raw(0x0002, kUndefined, {'0', '1', '0', '0'});
  interop.write(block);
  exif.patch(block, 0xA005, interop.offset());

  if (gps) {
    const std::int64_t utc = when.wall - 60LL * when.offsetMinutes.value_or(0);
    const Civil u = civilFromSeconds(utc);
    Directory g(order);
    g.raw(0x0000, kByte, {2, 2, 0, 0});
    g.ascii(0x0001, rng.chance(80) ? "N" : "S");
    g.rationals(0x0002, {{rng.between(0, 80), 1}, {rng.between(0, 59), 1}, {rng.between(0, 5999), 100}});
    g.ascii(0x0003, rng.chance(50) ? "E" : "W");
    g.rationals(0x0004, {{rng.between(0, 179), 1}, {rng.between(0, 59), 1}, {rng.between(0, 5999), 100}});
    g.raw(0x0005, kByte, {0});
    g.rationals(0x0006, {{rng.between(0, 300000), 100}});
    g.rationals(0x0007, {{u.hour, 1}, {u.minute, 1}, {u.second, 1}});
    g.ascii(0x001D, digits(u.year, 4) + ":" + digits(u.month, 2) + ":" + digits(u.day, 2));
    g.write(block);
    ifd0.patch(block, 0x8825, g.offset());
  }

  Directory ifd1(order);
  ifd1.shorts(0x0103, {6});
  ifd1.rationals(0x011A, {{72, 1}});
  ifd1.rationals(0x011B, {{72, 1}});
  ifd1.shorts(0x0128, {2});
  ifd1.pointer(0x0201);
  ifd1.longs(0x0202, {static_cast<std::uint32_t>(thumbSize)});
  ifd1.write(block);
  ifd0.link(block, ifd1.offset());
  if (block.size() % 2) block.push_back(0);
  ifd1.patch(block, 0x0201, static_cast<std::uint32_t>(block.size()));
  const Bytes thumb = thumbnail(rng, pool, thumbSize);
  block.insert(block.end(), thumb.begin(), thumb.end());
  return block;
}

// The TIFF block of a PNG's eXIf chunk: a screenshot's few tags.
Bytes pngTiff(const Moment& when, bool bigEndian, unsigned width, unsigned height) {
  const Order order{bigEndian};
  Bytes block = bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  order.put32(block, 8);
  Directory ifd0(order);
  ifd0.shorts(0x0112, {1});
  ifd0.rationals(0x011A, {{144, 1}});
  ifd0.rationals(0x011B, {{144, 1}});
  ifd0.shorts(0x0128, {2});
  ifd0.pointer(0x8769);
  ifd0.write(block);
  Directory exif(order);
  exif.ascii(0x9003, exifDate(when.wall));
  if (when.offsetMinutes) exif.ascii(0x9011, offsetText(*when.offsetMinutes));
  exif.raw(0x9286, kUndefined, {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'S', 'c', 'r', 'e', 'e', 'n', 's', 'h', 'o', 't'});
  exif.asciiPadded(0x9291, when.subSec, 4);
  exif.longs(0xA002, {width});
  exif.longs(0xA003, {height});
  exif.write(block);
  ifd0.patch(block, 0x8769, exif.offset());
  return block;
}

// ---------------------------------------------------------------------------
// Writing files.

std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (char ch : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class OutFile {
 public:
  explicit OutFile(const fs::path& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~OutFile() {
    if (file_) std::fclose(file_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void put(std::string_view bytes) {
    if (file_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    written_ += bytes.size();
  }
  void put(const Bytes& bytes) { put(view(bytes)); }
  void fill(Rng& rng, const FillerPool& pool, std::uint64_t count) {
    while (count > 0) {
      const std::string_view s = pool.slice(rng, count);
      put(s);
      count -= s.size();
    }
  }
  // Closes the file; false if it could not be opened, written or closed.
  bool finish() {
    if (!file_) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !failed_;
  }
  std::uint64_t written() const { return written_; }

 private:
  fs::path path_;
  std::FILE* file_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
};

std::uint64_t fillerFor(std::uint64_t size, std::uint64_t header, std::uint64_t trailer) {
  return size > header + trailer ? size - header - trailer : 0;
}

bool writeJpeg(const fs::path& path, const Bytes& app, std::uint64_t size, unsigned width,
               unsigned height, Rng& rng, const FillerPool& pool) {
  Bytes head = {0xFF, 0xD8};
  head.insert(head.end(), app.begin(), app.end());
  dqt(head, 92);
  sof0(head, width, height);
  dht(head);
  sos(head);
  OutFile out(path);
  out.put(head);
  out.fill(rng, pool, fillerFor(size, head.size(), 2));
  out.put(Bytes{0xFF, 0xD9});
  return out.finish();
}

void chunk(Bytes& out, std::string_view type, const Bytes& data) {
  Order{true}.put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const std::uint32_t crc = crc32(crc32(0, type), view(data));
  Order{true}.put32(out, crc);
}

bool writePng(const fs::path& path, const Bytes& tiff, std::uint64_t size, unsigned width,
              unsigned height, Rng& rng, const FillerPool& pool) {
  Bytes head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  Order{true}.put32(ihdr, width);
  Order{true}.put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(head, "IHDR", ihdr);
  chunk(head, "sRGB", {0});
  chunk(head, "eXIf", tiff);
  Bytes phys;
  Order{true}.put32(phys, 5669);
  Order{true}.put32(phys, 5669);
  phys.push_back(1);
  chunk(head, "pHYs", phys);
  Bytes iend;
  chunk(iend, "IEND", {});

  OutFile out(path);
  out.put(head);
  // IDAT chunks of at most 32 KiB, as encoders write them; each costs 12
  // bytes besides its data.
  std::uint64_t left = fillerFor(size, head.size() + iend.size(), 12);
  do {
    const std::uint64_t n = std::min<std::uint64_t>(left, 32768);
    const std::string_view data = pool.slice(rng, n);
    Bytes frame;
    Order{true}.put32(frame, static_cast<std::uint32_t>(data.size()));
    frame.insert(frame.end(), {'I', 'D', 'A', 'T'});
    out.put(frame);
    out.put(data);
    Bytes crc;
    Order{true}.put32(crc, crc32(crc32(0, "IDAT"), data));
    out.put(crc);
    left -= n;
    if (left > 0) left = left > 12 ? left - 12 : 0;
  } while (left > 0);
  out.put(iend);
  return out.finish();
}

// ---------------------------------------------------------------------------
// The command line.

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t count = 20000;
  std::uint64_t size = 64 << 10;
  std::uint64_t sizeTo = 0;  // above size: each photo's size drawn from size..sizeTo
  std::uint64_t folders = 100;
  bool flat = false;
  std::string out;
  std::string manifest;
  int pngPercent = 5;
  int jfifPercent = 5;
  int noDatePercent = 0;
  int fromYear = 2016;
  int toYear = 2024;
  bool shuffle = false;
};

constexpr std::string_view kUsage =
    "usage: gen_tree --out DIR [--seed N] [--count N] [--size BYTES] [--folders N]\n"
    "                [--manifest FILE] [--png PERCENT] [--jfif PERCENT] [--nodate PERCENT]\n"
    "                [--years FROM-TO] [--shuffle] [--flat]\n"
    "  --seed N         every byte of the tree follows from it (default 1)\n"
    "  --count N        number of photos (default 20000)\n"
    "  --size BYTES     size of each photo; K, M, G or KiB, MiB, GiB suffixes (default 64KiB);\n"
    "                   FROM-TO (e.g. 3MiB-5MiB) draws each photo's size from that range\n"
    "  --folders N      photos are spread over N folders nested up to 3 deep: Archive00,\n"
    "                   Archive00/Event00, Archive00/Event00/Roll00, Archive01, ... (default 100)\n"
    "  --flat           the folders side by side instead: DCIM/100PHOTO, DCIM/101PHOTO, ...\n"
    "  --out DIR        where the tree goes; must not exist or be empty\n"
    "  --manifest FILE  where the manifest goes (default DIR/../manifest.tsv)\n"
    "  --png PERCENT    PNGs with an eXIf chunk (default 5)\n"
    "  --jfif PERCENT   JPEGs without EXIF, filed under 0001/01 (default 5)\n"
    "  --nodate PERCENT JPEGs whose EXIF has no DateTimeOriginal (default 0)\n"
    "  --years FROM-TO  capture years (default 2016-2024)\n"
    "  --shuffle        capture times in random order (default: they follow the file numbers)\n";

[[noreturn]] void usageError(std::string_view message) {
  std::fprintf(stderr, "gen_tree: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  const auto number = parseNumber(text.substr(0, n));
  if (!number) return std::nullopt;
  const std::string_view suffix = text.substr(n);
  int shift = 0;
  if (suffix.empty() || suffix == "B") shift = 0;
  else if (suffix == "K" || suffix == "KiB" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "MiB") shift = 20;
  else if (suffix == "G" || suffix == "GiB") shift = 30;
  else return std::nullopt;
  if (*number > (UINT64_MAX >> shift)) return std::nullopt;
  return *number << shift;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (arg == "--shuffle") {
      o.shuffle = true;
      continue;
    }
    if (arg == "--flat") {
      o.flat = true;
      continue;
    }
    if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    auto number = [&]() {
      const auto v = parseNumber(value);
      if (!v) usageError(std::string("bad number for ") + std::string(arg) + ": " + std::string(value));
      return *v;
    };
    auto percent = [&]() {
      const std::uint64_t v = number();
      if (v > 100) usageError(std::string(arg) + " takes a percentage, 0 to 100");
      return static_cast<int>(v);
    };
    if (arg == "--seed") o.seed = number();
    else if (arg == "--count") o.count = number();
    else if (arg == "--folders") o.folders = number();
    else if (arg == "--size") {
      const std::size_t dash = value.find('-');
      const auto v = parseSize(value.substr(0, dash));
      const auto to = dash == std::string_view::npos ? v : parseSize(value.substr(dash + 1));
      if (!v || !to || *to < *v) usageError(std::string("bad size: ") + std::string(value));
      o.size = *v;
      o.sizeTo = *to;
    } else if (arg == "--out") o.out = value;
    else if (arg == "--manifest") o.manifest = value;
    else if (arg == "--png") o.pngPercent = percent();
    else if (arg == "--jfif") o.jfifPercent = percent();
    else if (arg == "--nodate") o.noDatePercent = percent();
    else if (arg == "--years") {
      const std::size_t dash = value.find('-');
      const auto from = parseNumber(value.substr(0, dash));
      const auto to = dash == std::string_view::npos ? from : parseNumber(value.substr(dash + 1));
      if (!from || !to || *from < 1 || *to > 9999 || *from > *to) usageError("bad --years, e.g. 2016-2024");
      o.fromYear = static_cast<int>(*from);
      o.toYear = static_cast<int>(*to);
    } else usageError(std::string("unknown option ") + std::string(arg));
  }
  if (o.out.empty()) usageError("--out is required");
  if (o.folders == 0) o.folders = 1;
  if (o.pngPercent + o.jfifPercent + o.noDatePercent > 100) usageError("the percentages add up to more than 100");
  if (o.manifest.empty()) {
    fs::path dir = fs::path(o.out).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    o.manifest = (dir.parent_path() / "manifest.tsv").string();
  }
  return o;
}

// How many of `count` photos `percent` asks for; at least one when asked
// for at all in a tree of 20 or more, so a small tree still has each kind.
std::uint64_t share(std::uint64_t count, int percent) {
  std::uint64_t n = (count * static_cast<std::uint64_t>(percent) + 50) / 100;
  if (n == 0 && percent > 0 && count >= 20) n = 1;
  return n;
}

std::string fileNumber(std::uint64_t n) { return digits(static_cast<std::int64_t>(n), 6); }

// Folder k of the tree. Nested, as an archive grows: every third folder
// starts a new top-level one, the next two go one and two levels below it.
std::string folderName(const Options& o, std::uint64_t k) {
  if (o.flat) return "DCIM/" + std::to_string(100 + k) + "PHOTO";
  const std::string top = "Archive" + digits(static_cast<std::int64_t>(k / 3), 2);
  switch (k % 3) {
    case 0: return top;
    case 1: return top + "/Event" + digits(static_cast<std::int64_t>(k / 3), 2);
    default:
      return top + "/Event" + digits(static_cast<std::int64_t>(k / 3), 2) + "/Roll" +
             digits(static_cast<std::int64_t>(k / 3), 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);

  std::error_code ec;
  if (fs::exists(o.out, ec) && !fs::is_empty(o.out, ec)) {
    std::fprintf(stderr, "gen_tree: %s exists and is not empty\n", o.out.c_str());
    return 1;
  }

  // Which photo is which kind.
  std::vector<Kind> kinds(o.count, Kind::kCamera);
  {
    std::uint64_t at = 0;
    for (auto [kind, percent] : {std::pair{Kind::kPng, o.pngPercent}, std::pair{Kind::kJfif, o.jfifPercent},
                                 std::pair{Kind::kNoDate, o.noDatePercent}})
      for (std::uint64_t n = share(o.count, percent); n > 0 && at < o.count; --n) kinds[at++] = kind;
    Rng rng = streamFor(o.seed, 0xC0FFEEULL);
    for (std::uint64_t i = o.count; i > 1; --i) std::swap(kinds[i - 1], kinds[rng.below(i)]);
  }

  // Capture times, spread evenly over the years; in file order unless
  // shuffled, the way a camera numbers its photos.
  std::vector<std::int64_t> walls(o.count);
  {
    Rng rng = streamFor(o.seed, 0xDA7EULL);
    const std::int64_t from = daysFromCivil(o.fromYear, 1, 1) * 86400;
    const std::int64_t to = daysFromCivil(o.toYear + 1, 1, 1) * 86400;
    for (auto& w : walls) w = from + static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(to - from)));
    if (!o.shuffle) std::sort(walls.begin(), walls.end());
  }

  const FillerPool pool(o.seed);
  std::FILE* manifest = std::fopen(o.manifest.c_str(), "w");
  if (!manifest) {
    std::fprintf(stderr, "gen_tree: cannot write %s\n", o.manifest.c_str());
    return 1;
  }
  std::fputs("# path\tmonth\tmtime_sec\tmtime_nsec\n", manifest);

  std::array<std::uint64_t, 4> perKind{};
  std::uint64_t totalBytes = 0;
  std::string lastFolder;
  for (std::uint64_t i = 0; i < o.count; ++i) {
    Rng rng = streamFor(o.seed, i + 1);
    // A range draws from a stream of its own, so a tree of one size is the
    // same as before.
    const std::uint64_t size =
        o.sizeTo > o.size ? o.size + streamFor(o.seed ^ 0x5A5A5A5Aull, i + 1).next() % (o.sizeTo - o.size + 1) : o.size;
    const std::string folder = folderName(o, i * o.folders / o.count);
    if (folder != lastFolder) {
      fs::create_directories(fs::path(o.out) / folder, ec);
      if (ec) {
        std::fprintf(stderr, "gen_tree: cannot create %s/%s: %s\n", o.out.c_str(), folder.c_str(),
                     ec.message().c_str());
        return 1;
      }
      lastFolder = folder;
    }

    const Kind kind = kinds[i];
    const std::string name = "IMG_" + fileNumber(i + 1) +
                             (kind == Kind::kPng ? ".PNG" : kind == Kind::kJfif ? ".jpeg" : ".JPG");
    const std::string relPath = folder + "/" + name;
    const fs::path path = fs::path(o.out) / relPath;

    Moment when;
    when.wall = walls[i];
    if (!rng.chance(10)) when.offsetMinutes = kOffsets[rng.below(kOffsets.size())];

    bool ok = false;
    bool dated = false;
    if (kind == Kind::kCamera || kind == Kind::kNoDate) {
      const Camera& cam = pickCamera(rng);
      const std::uint64_t raw = rng.next();
      switch (cam.subSecDigits) {
        case 2: when.millis = static_cast<int>(raw % 100); when.subSec = digits(when.millis, 2); break;
        case 3: when.millis = static_cast<int>(raw % 1000); when.subSec = digits(when.millis, 3); break;
        default: {
          const auto micros = static_cast<std::int64_t>(raw % 1000000);
          when.millis = static_cast<int>(micros / 1000);
          when.subSec = digits(micros, 6);
        }
      }
      const std::size_t thumbSize = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(static_cast<std::uint64_t>(rng.between(3072, 9216)), 1024,
                                    std::max<std::uint64_t>(1024, size / 4)));
      dated = kind == Kind::kCamera;
      const Bytes tiff = cameraTiff(cam, when, dated, thumbSize, rng, pool);
      if (tiff.size() + 8 > 0xFFFF) {
        std::fprintf(stderr, "gen_tree: EXIF block too large (%zu bytes)\n", tiff.size());
        return 1;
      }
      Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
      payload.insert(payload.end(), tiff.begin(), tiff.end());
      Bytes app1;
      segment(app1, 0xE1, payload);
      ok = writeJpeg(path, app1, size, cam.width, cam.height, rng, pool);
    } else if (kind == Kind::kPng) {
      when.millis = rng.between(0, 999);
      when.subSec = digits(when.millis, 3);
      dated = true;
      ok = writePng(path, pngTiff(when, rng.chance(50), 1170, 2532), size, 1170, 2532, rng, pool);
    } else {
      Bytes app0;
      segment(app0, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0});
      ok = writeJpeg(path, app0, size, 1600, 1200, rng, pool);
    }
    if (!ok) {
      std::fprintf(stderr, "gen_tree: cannot write %s\n", path.c_str());
      return 1;
    }
    ++perKind[static_cast<std::size_t>(kind)];
    totalBytes += fs::file_size(path, ec);

    // mondra adds the milliseconds to the wall clock, files the photo by
    // that wall clock's month, and sets the instant it names at the
    // photo's own offset (UTC without one).
    std::string line = relPath + "\t";
    if (dated) {
      const std::int64_t wallMillis = when.wall * 1000 + when.millis;
      const std::int64_t wall = floorDiv(wallMillis, 1000);
      const std::int64_t instant = wall - 60LL * when.offsetMinutes.value_or(0);
      const std::int64_t nanos = (wallMillis - wall * 1000) * 1000000;
      line += monthFolder(wall) + "\t" + std::to_string(instant) + "\t" + std::to_string(nanos) + "\n";
    } else {
      line += "0001/01\t-\t-\n";
    }
    std::fputs(line.c_str(), manifest);
  }
  if (std::fclose(manifest) != 0) {
    std::fprintf(stderr, "gen_tree: cannot write %s\n", o.manifest.c_str());
    return 1;
  }
  std::printf("gen_tree: %llu photos (%llu camera JPEG, %llu without DateTimeOriginal, %llu PNG, %llu JFIF), "
              "%llu bytes, manifest %s\n",
              static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(perKind[0]),
              static_cast<unsigned long long>(perKind[1]), static_cast<unsigned long long>(perKind[2]),
              static_cast<unsigned long long>(perKind[3]), static_cast<unsigned long long>(totalBytes),
              o.manifest.c_str());
  return 0;
}

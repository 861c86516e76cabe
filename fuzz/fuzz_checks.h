#pragma once

// The bodies of the fuzz targets. Each check drives the real code over a
// buffer of arbitrary bytes and returns what went wrong, or an empty string
// when every property held. The fuzz targets abort on a non-empty answer (and
// the sanitizers catch what goes wrong on the way); the unit tests replay the
// committed corpus and every regression input through the same checks.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/paths.h"
#include "base/quote.h"
#include "capture/capture_time.h"
#include "exif/byte_source.h"
#include "exif/readings.h"
#include "exif/record.h"
#include "options.h"

namespace fuzzchecks {

using Bytes = std::span<const uint8_t>;

inline std::string_view asText(Bytes data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The pieces of data between NUL bytes; at most maxPieces, the last taking
// the rest (NULs included).
inline std::vector<std::string_view> splitAtNul(std::string_view text, size_t maxPieces) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < maxPieces) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  pieces.push_back(text);
  return pieces;
}

inline std::string decimalOf(int64_t value) {
  std::string out;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    out.insert(out.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out.insert(out.begin(), '-');
  return out;
}

// ---------------------------------------------------------------------------
// Readings

inline uint64_t hashOf(Bytes data) {
  uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
  for (uint8_t byte : data) hash = (hash ^ byte) * 0x100000001b3u;
  return hash;
}

// A socket whose reads come back short at planned places: the bytes are
// queued in one go on a Unix stream socket in chunks of varied sizes, each
// sent with a file descriptor attached, and a read never returns data from
// past the end of a chunk that carried one. A ByteSource on the read end so
// gets short reads where a memory source never has them, and its window holds
// different spans of the file at each step than it does over memory. The plan
// follows from the bytes themselves, so a finding replays.
class ChunkedStream {
 public:
  // Inputs longer than this are not queued (the socket buffer must hold them).
  static constexpr size_t kLargest = 65536;

  explicit ChunkedStream(Bytes data) {
    static const int attached = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int ends[2];
    if (attached < 0 || data.size() > kLargest ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return;
    }
    const int writeFd = ends[1];
    const int bufferSize = 4 * kLargest;
    (void)::setsockopt(writeFd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    (void)::fcntl(writeFd, F_SETFL, O_NONBLOCK);  // a full buffer fails instead of blocking

    uint64_t state = hashOf(data);
    size_t offset = 0;
    bool queued = true;
    for (size_t chunk = 0; queued && offset < data.size(); ++chunk) {
      // Sixteen chunks of planned sizes, then the rest in one.
      size_t size = data.size() - offset;
      if (chunk < 16) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        size = std::min(size, kChunkSizes[(state >> 33) % kChunkSizes.size()]);
      }
      iovec bytes{const_cast<uint8_t*>(data.data() + offset), size};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
      msghdr message{};
      message.msg_iov = &bytes;
      message.msg_iovlen = 1;
      if (chunk < 16) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &attached, sizeof(int));
      }
      const ssize_t sent = ::sendmsg(writeFd, &message, MSG_NOSIGNAL);
      queued = sent == static_cast<ssize_t>(size);
      offset += size;
    }
    ::close(writeFd);
    if (!queued) {
      ::close(ends[0]);
      return;
    }
    readFd_ = ends[0];
  }

  ChunkedStream(const ChunkedStream&) = delete;
  ChunkedStream& operator=(const ChunkedStream&) = delete;

  // Whatever the reading left unread goes with the socket.
  ~ChunkedStream() {
    if (readFd_ >= 0) ::close(readFd_);
  }

  bool ok() const { return readFd_ >= 0; }
  int readFd() const { return readFd_; }

 private:
  // Sizes around the places where a window or a read could split a field.
  static constexpr std::array<size_t, 16> kChunkSizes = {
      1, 2, 3, 5, 8, 11, 63, 64, 65, 100, 511, 1000, 2047, 4000, 4095, 4096};

  int readFd_ = -1;
};

using Reading = Result<ExifRecord> (*)(ByteSource&);

// What a reading gave, and where it left the source.
struct ReadingOutcome {
  Result<ExifRecord> result;
  uint64_t position;
};

inline std::string describe(const ReadingOutcome& outcome) {
  std::string text = "position " + decimalOf(static_cast<int64_t>(outcome.position)) + ", ";
  if (!outcome.result) return text + "failure \"" + outcome.result.error().text + "\"";
  const ExifRecord& record = *outcome.result;
  text += "record {dateTimeOriginalSeconds ";
  text += record.dateTimeOriginalSeconds ? decimalOf(*record.dateTimeOriginalSeconds) : std::string("none");
  text += ", subSecondMillis " + decimalOf(record.subSecondMillis);
  text += ", offsetSeconds " + decimalOf(record.offsetSeconds) + "}";
  return text;
}

// The widest fields the digit rule can make: 207 is the value of byte FF.
// A date of year 0 to 229977, months, days, hours, minutes and seconds up to
// 2277 each lies between -0001-11-30 00:00:00 and some time before the year
// 230200; an offset's hours and minutes up to 2277 give at most 8,333,820 s.
constexpr int64_t kEarliestDateTimeOriginal = -62169984000;   // -0001-11-30 00:00:00
constexpr int64_t kLatestDateTimeOriginal = 7202243174400;    // 230200-01-01 00:00:00
constexpr int64_t kWidestOffset = 2277 * 3600 + 2277 * 60;
constexpr int64_t kZeroSeconds = -62135596800;          // 0001-01-01 00:00:00

// The capture time made from a record, checked against its definition and
// against the calendar functions read the other way round.
inline std::string checkCaptureTime(const ExifRecord& record) {
  const CaptureTime captureTime = captureTimeFromRecord(record);
  const int64_t wall = (record.dateTimeOriginalSeconds ? *record.dateTimeOriginalSeconds : kZeroSeconds) +
                       record.subSecondMillis / 1000;
  if (captureTime.seconds != wall - record.offsetSeconds ||
      captureTime.nanoseconds != (record.subSecondMillis % 1000) * 1000000 ||
      captureTime.offsetSeconds != record.offsetSeconds) {
    return "captureTimeFromRecord gave " + decimalOf(captureTime.seconds) + "." +
           decimalOf(captureTime.nanoseconds) + " at offset " + decimalOf(captureTime.offsetSeconds);
  }
  if (isZeroCaptureTime(captureTime) !=
      (captureTime.seconds == kZeroSeconds && captureTime.nanoseconds == 0)) {
    return "isZeroCaptureTime disagrees with the zero instant";
  }

  const CivilTime civil = civilInOwnZone(captureTime);
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > 31 || civil.hour < 0 ||
      civil.hour > 23 || civil.minute < 0 || civil.minute > 59 || civil.second < 0 ||
      civil.second > 59 || civil.nanosecond != captureTime.nanoseconds) {
    return "civilInOwnZone gave fields out of range";
  }
  if (secondsFromCivil(civil.year, civil.month, civil.day, civil.hour, civil.minute, civil.second) !=
      captureTime.seconds + captureTime.offsetSeconds) {
    return "secondsFromCivil does not undo civilInOwnZone for " + decimalOf(captureTime.seconds);
  }

  // "YYYY/MM": the year zero-padded to at least four digits, "-" before a
  // negative one, and the month of the same civil fields.
  const std::string folder = yearMonthPath(captureTime);
  std::string expected = civil.year < 0 ? "-" : "";
  std::string yearDigits = decimalOf(civil.year < 0 ? -civil.year : civil.year);
  if (yearDigits.size() < 4) expected.append(4 - yearDigits.size(), '0');
  expected += yearDigits;
  expected += civil.month < 10 ? "/0" : "/";
  expected += decimalOf(civil.month);
  if (folder != expected) return "yearMonthPath gave \"" + folder + "\", not \"" + expected + "\"";

  const std::optional<timespec> fileTime = fileTimeOf(captureTime);
  if (isZeroCaptureTime(captureTime)) {
    if (fileTime) return "fileTimeOf gave a time for the zero capture time";
  } else if (captureTime.seconds > -9223372036 && captureTime.seconds < 9223372036) {
    if (!fileTime) return "fileTimeOf gave no time for " + decimalOf(captureTime.seconds);
    if (fileTime->tv_sec != captureTime.seconds || fileTime->tv_nsec != captureTime.nanoseconds) {
      return "fileTimeOf gave another instant";
    }
  }
  return "";
}

inline std::string checkRecord(const ExifRecord& record) {
  if (record.dateTimeOriginalSeconds &&
      (*record.dateTimeOriginalSeconds < kEarliestDateTimeOriginal || *record.dateTimeOriginalSeconds > kLatestDateTimeOriginal)) {
    return "dateTimeOriginalSeconds " + decimalOf(*record.dateTimeOriginalSeconds) + " lies outside what any date can give";
  }
  if (record.offsetSeconds < -kWidestOffset || record.offsetSeconds > kWidestOffset) {
    return "offsetSeconds " + decimalOf(record.offsetSeconds) + " lies outside what any offset can give";
  }
  return checkCaptureTime(record);
}

// Runs reading over data from memory and through a socket that returns it
// in uneven chunks: both must give the same record or the same failure, and
// stop at the same position.
inline std::string checkReading(Bytes data, Reading reading) {
  ByteSource memory(data);
  const ReadingOutcome fromMemory{reading(memory), memory.position()};
  if (fromMemory.position > data.size() || memory.bytesPulled() > data.size()) {
    return "the source claims more bytes than the data holds: " + describe(fromMemory);
  }
  if (fromMemory.result) {
    if (std::string wrong = checkRecord(*fromMemory.result); !wrong.empty()) return wrong;
  } else {
    const std::string& text = fromMemory.result.error().text;
    if (text.empty() || text.find('\n') != std::string::npos) {
      return "failure text is not one line: \"" + text + "\"";
    }
  }

  ChunkedStream stream(data);
  if (!stream.ok()) {
    return data.size() > ChunkedStream::kLargest ? "" : "harness: cannot queue the bytes on a socket";
  }
  ByteSource chunked(stream.readFd(), "fuzz-input");
  const ReadingOutcome fromStream{reading(chunked), chunked.position()};
  const bool same = fromMemory.position == fromStream.position &&
                    fromMemory.result.has_value() == fromStream.result.has_value() &&
                    (fromMemory.result ? *fromMemory.result == *fromStream.result
                                       : fromMemory.result.error().text == fromStream.result.error().text);
  if (!same) {
    return "memory and chunked readings differ: memory " + describe(fromMemory) + "; chunked " +
           describe(fromStream);
  }
  return "";
}

inline std::string checkJpegReading(Bytes data) { return checkReading(data, readJpegExif); }
inline std::string checkPngReading(Bytes data) { return checkReading(data, readPngExif); }
inline std::string checkTiffScanReading(Bytes data) { return checkReading(data, readTiffScanExif); }

// ---------------------------------------------------------------------------
// Option parser and %q quoting

// Decodes one UTF-8 character at the front of text: its code point and
// length, or length 0 when the front byte does not start a valid one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Decoded {
  char32_t codePoint = 0;
  size_t length = 0;
};

inline Decoded decodeUtf8(std::string_view text) {
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return {};
  char32_t codePoint = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byteAt(i) & 0xC0) != 0x80) return {};
    codePoint = codePoint << 6 | (byteAt(i) & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {};
  }
  return {codePoint, length};
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t value = 0;
  for (char d : digits) {
    value <<= 4;
    if (d >= '0' && d <= '9') value |= static_cast<uint32_t>(d - '0');
    else if (d >= 'a' && d <= 'f') value |= static_cast<uint32_t>(d - 'a' + 10);
    else return std::nullopt;  // the quoting writes lower-case hex only
  }
  return value;
}

// Undoes quoteForMessage while checking that its output is what a message
// may hold: valid UTF-8, no control byte, only printable characters left
// unescaped, and every escape needed and well formed.
inline std::string checkQuoted(std::string_view text) {
  const std::string quoted = quoteForMessage(text);
  const auto wrong = [&](std::string_view what) {
    return "quoteForMessage: " + std::string(what) + " in " + quoted;
  };
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return wrong("no quotes");
  std::string_view inner(quoted);
  inner = inner.substr(1, inner.size() - 2);
  std::string unquoted;
  while (!inner.empty()) {
    const Decoded decoded = decodeUtf8(inner);
    if (decoded.length == 0) return wrong("invalid UTF-8");
    const char32_t c = decoded.codePoint;
    if (c == '"') return wrong("a bare '\"'");
    if (c != '\\') {
      if (!isPrintableCodePoint(c)) return wrong("an unprintable character left as it is");
      unquoted.append(inner.substr(0, decoded.length));
      inner.remove_prefix(decoded.length);
      continue;
    }
    if (inner.size() < 2) return wrong("a cut escape");
    const char kind = inner[1];
    inner.remove_prefix(2);
    static constexpr std::string_view kSimple = "abfnrtv";
    static constexpr std::string_view kSimpleBytes = "\a\b\f\n\r\t\v";
    if (kind == '"' || kind == '\\') {
      unquoted += kind;
    } else if (const size_t at = kSimple.find(kind); at != std::string_view::npos) {
      unquoted += kSimpleBytes[at];
    } else if (kind == 'x' || kind == 'u' || kind == 'U') {
      const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
      if (inner.size() < digits) return wrong("a cut escape");
      const std::optional<uint32_t> value = hexValue(inner.substr(0, digits));
      inner.remove_prefix(digits);
      if (!value) return wrong("an escape with bad hex digits");
      if (kind == 'x') {
        // Either a byte outside valid UTF-8 or an ASCII control without a
        // letter escape of its own.
        if (*value < 0x80 && (*value >= 0x20 && *value != 0x7F)) return wrong("a needless \\x escape");
        if (*value < 0x80 && kSimpleBytes.find(static_cast<char>(*value)) != std::string_view::npos) {
          return wrong("\\x where a letter escape exists");
        }
        unquoted += static_cast<char>(*value);
      } else {
        if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF) ||
            (kind == 'u') != (*value < 0x10000)) {
          return wrong("a \\u or \\U escape of no character");
        }
        if (*value < 0x80 || isPrintableCodePoint(*value)) return wrong("a needless \\u escape");
        appendUtf8(unquoted, *value);
      }
    } else {
      return wrong("an unknown escape");
    }
  }
  if (unquoted != text) return wrong("a text that does not undo to the input");
  return "";
}

// The parser's messages: nothing for a run, the usage text for -h, one error
// line and the usage text for an option error.
inline std::string checkCommandLine(Bytes data) {
  // Up to 64 arguments; the last one ends at the next NUL like the others.
  std::vector<std::string> arguments;
  for (std::string_view piece : splitAtNul(asText(data), 64)) {
    arguments.emplace_back(piece.substr(0, piece.find('\0')));
  }
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  // An empty input stands for an argument vector without even a program name.
  const int argc = data.empty() ? 0 : static_cast<int>(arguments.size());

  const ParsedCommandLine parsed = parseCommandLine(argc, argv.data());
  const std::string programName = argc > 0 ? arguments[0] : "";
  const char* const askHelp[] = {programName.c_str(), "-h", nullptr};
  const ParsedCommandLine helpAsked = parseCommandLine(2, askHelp);
  const std::string& usage = helpAsked.standardError;
  if (helpAsked.outcome != ParsedCommandLine::Outcome::exitSuccess ||
      usage.rfind("Usage of " + programName + ":\n", 0) != 0) {
    return "-h does not give the usage text";
  }

  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::run: {
      if (!parsed.standardError.empty()) return "a run with text for standard error";
      // Every value set comes from an argument: the whole of one, or what
      // follows its "=".
      for (const std::string* value : {&parsed.options.src, &parsed.options.out}) {
        if (value->empty()) continue;
        bool found = false;
        for (int i = 1; i < argc && !found; ++i) {
          const std::string_view argument = arguments[static_cast<size_t>(i)];
          found = argument.size() >= value->size() &&
                  argument.substr(argument.size() - value->size()) == *value;
        }
        if (!found) return "an option value that no argument holds: " + *value;
      }
      break;
    }
    case ParsedCommandLine::Outcome::exitSuccess:
      if (parsed.standardError != usage) return "exit 0 without exactly the usage text";
      break;
    case ParsedCommandLine::Outcome::exitUsageError: {
      const std::string& text = parsed.standardError;
      if (text.size() <= usage.size() || text.substr(text.size() - usage.size()) != usage ||
          text[text.size() - usage.size() - 1] != '\n') {
        return "an option error without its line and the usage text";
      }
      static constexpr std::string_view kErrorStarts[] = {
          "bad flag syntax: -", "flag provided but not defined: -", "invalid boolean value \"",
          "flag needs an argument: -"};
      bool known = false;
      for (std::string_view start : kErrorStarts) known = known || text.rfind(start, 0) == 0;
      if (!known) return "an unknown error line: " + text.substr(0, text.size() - usage.size());
      break;
    }
  }

  if (std::string wrong = checkQuoted(asText(data)); !wrong.empty()) return wrong;
  for (int i = 1; i < argc; ++i) {
    if (std::string wrong = checkQuoted(arguments[static_cast<size_t>(i)]); !wrong.empty()) return wrong;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Paths

inline std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) elements.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

inline std::string checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  const auto wrong = [&](std::string_view what) {
    return "cleanPath(\"" + std::string(path) + "\") = \"" + clean + "\": " + std::string(what);
  };
  if (clean.empty()) return wrong("empty");
  if (cleanPath(clean) != clean) return wrong("not clean itself");
  if (clean.find("//") != std::string::npos) return wrong("holds \"//\"");
  if (clean.find("/./") != std::string::npos) return wrong("holds \"/./\"");
  if (clean.size() > 1 && clean.back() == '/') return wrong("ends with \"/\"");
  if ((clean[0] == '/') != (!path.empty() && path[0] == '/')) return wrong("rooted differently");
  if (clean.size() > std::max<size_t>(path.size(), 1)) return wrong("longer than the path");

  const std::vector<std::string_view> cleanElements = elementsOf(clean);
  bool pastDotDots = false;
  for (std::string_view element : cleanElements) {
    if (element == "." && clean != ".") return wrong("keeps a \".\"");
    if (element == "..") {
      if (clean[0] == '/') return wrong("keeps \"..\" after the root");
      if (pastDotDots) return wrong("keeps \"..\" after a name");
    } else {
      pastDotDots = true;
    }
  }
  // Cleaning only drops elements: the names left appear in the path, in order.
  const std::vector<std::string_view> pathElements = elementsOf(path);
  size_t next = 0;
  for (std::string_view element : cleanElements) {
    if (element == ".." || (element == "." && clean == ".")) continue;
    while (next < pathElements.size() && pathElements[next] != element) ++next;
    if (next == pathElements.size()) return wrong("a name that the path does not hold in that order");
    ++next;
  }
  return "";
}

inline std::string checkBaseName(std::string_view path) {
  const std::string base = baseName(path);
  const auto wrong = [&](std::string_view what) {
    return "baseName(\"" + std::string(path) + "\") = \"" + base + "\": " + std::string(what);
  };
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (path.empty()) return base == "." ? "" : wrong("not \".\"");
  if (trimmed.empty()) return base == "/" ? "" : wrong("not \"/\"");
  if (base.empty() || base.find('/') != std::string::npos) return wrong("not one element");
  if (trimmed.size() < base.size() || trimmed.substr(trimmed.size() - base.size()) != base ||
      (trimmed.size() > base.size() && trimmed[trimmed.size() - base.size() - 1] != '/')) {
    return wrong("not the final element");
  }
  return "";
}

inline std::string checkExtension(std::string_view path) {
  const std::string extension = lowerExtension(path);
  const auto wrong = [&](std::string_view what) {
    return "lowerExtension(\"" + std::string(path) + "\") = \"" + extension + "\": " + std::string(what);
  };
  const size_t slash = path.rfind('/');
  const std::string_view finalElement = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = finalElement.rfind('.');
  if ((dot == std::string_view::npos) != extension.empty()) return wrong("found where there is none, or missed");
  if (!extension.empty()) {
    if (extension[0] != '.' || extension.find('.', 1) != std::string::npos) return wrong("not one suffix");
    if (extension.find('/') != std::string::npos) return wrong("holds \"/\"");
    if (extension.size() > finalElement.size() - dot) return wrong("longer than the suffix");
    for (char c : extension) {
      if (c >= 'A' && c <= 'Z') return wrong("keeps an upper-case letter");
    }
    if (lowerExtension(extension) != extension) return wrong("lower-cases again to something else");
  }
  const bool image = extension == ".jpg" || extension == ".jpeg" || extension == ".png" ||
                     extension == ".heic";
  if (isImageFile(path) != image) return wrong("isImageFile disagrees");
  return "";
}

// joinPath, by properties it must have rather than by doing its work again:
// a clean result; one element is just cleaned; leading empty elements play no
// part; cleaning or joining the elements before the last first changes
// nothing (once one of them is not empty); a plain name as the second element
// is the result's final element; a rooted first element gives a rooted
// result.
inline std::string checkJoin(std::string_view a, std::string_view b, std::string_view c) {
  auto differ = [](const char* what, const std::string& got, const std::string& expected) {
    return std::string("joinPath: ") + what + ": \"" + got + "\", not \"" + expected + "\"";
  };
  const std::string ab = joinPath({a, b});
  const std::string abc = joinPath({a, b, c});
  for (const std::string& joined : {ab, abc}) {
    if (cleanPath(joined) != joined) return differ("not clean", joined, cleanPath(joined));
  }
  if (joinPath({a}) != cleanPath(a)) return differ("one element", joinPath({a}), cleanPath(a));
  if (a.empty() && ab != joinPath({b})) return differ("leading empty element", ab, joinPath({b}));
  if (a.empty() && abc != joinPath({b, c})) return differ("leading empty element", abc, joinPath({b, c}));
  if (const std::string cleanedFirst = joinPath({joinPath({a}), b}); !a.empty() && ab != cleanedFirst) {
    return differ("the first element cleaned first", ab, cleanedFirst);
  }
  if (const std::string joinedFirst = joinPath({ab, c}); !(a.empty() && b.empty()) && abc != joinedFirst) {
    return differ("the first two joined first", abc, joinedFirst);
  }
  const bool plainName = !b.empty() && b != "." && b != ".." && b.find('/') == std::string_view::npos;
  if (plainName && baseName(ab) != b) return differ("final element", baseName(ab), std::string(b));
  const std::string_view first = a.empty() ? b : a;
  if (!first.empty() && first[0] == '/' && ab[0] != '/') return differ("rooted", ab, "/...");
  return "";
}

inline std::string checkPaths(Bytes data) {
  const std::string_view text = asText(data);
  const std::vector<std::string_view> pieces = splitAtNul(text, 3);
  std::vector<std::string_view> paths(pieces);
  if (pieces.size() > 1) paths.push_back(text);
  for (std::string_view path : paths) {
    for (auto check : {checkCleanPath, checkBaseName, checkExtension}) {
      if (std::string wrong = check(path); !wrong.empty()) return wrong;
    }
  }
  if (pieces.size() >= 2) {
    const std::string_view third = pieces.size() >= 3 ? pieces[2] : std::string_view();
    if (std::string wrong = checkJoin(pieces[0], pieces[1], third); !wrong.empty()) return wrong;
  }
  return "";
}

}  // namespace fuzzchecks

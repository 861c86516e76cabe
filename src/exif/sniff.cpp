/*
 * Names a file's kind by comparing its first 24 bytes with fixed signatures. sniffImageType peeks
 * at the bytes, so the source does not move, and wraps them in a Head; kindOf then tries the
 * signatures in order and the first match wins. The length check before that is what lets the
 * helpers index the head unchecked.
 */
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "exif/exif_walk.h"
#include "exif/reader_texts.h"
#include "exif/readings.h"

namespace {

// The furthest test reads four bytes at offset 20, ending exactly at 24.
constexpr size_t kSniffLength = 24;

class Head {
 public:
  explicit Head(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // True when the bytes at `offset` are exactly `expected`.
  bool has(size_t offset, std::string_view expected) const {
    // Literals holding a zero byte need the sv suffix: without it "\0\0" would become an empty
    // view, which matches everywhere.
    return offset + expected.size() <= bytes_.size() &&
           std::memcmp(bytes_.data() + offset, expected.data(), expected.size()) == 0;
  }
  uint8_t at(size_t offset) const { return bytes_[offset]; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

using namespace std::string_view_literals;

// The head holds at least kSniffLength bytes.
bool hasTiffHeader(const Head& head) { return isTiffHeaderStart(head.bytes().first<4>()); }

// The brands of an ISO base media "ftyp" box at the start of the file.
std::optional<ImageKind> kindOfFtyp(const Head& head) {
  if (!head.has(0, "\0\0"sv) || !head.has(4, "ftyp")) return std::nullopt;
  if (head.has(8, "crx ")) return ImageKind::canonCr3;
  // "mif1" doesn't settle the kind, so later brands decide; with "heic" at 16 and "avif" at 20 the
  // result is avif, because this test runs first.
  if (head.has(8, "avif") || (head.has(8, "mif1") && head.has(20, "avif"))) {
    return ImageKind::avif;
  }
  if (head.has(8, "heic") || head.has(8, "heix") ||
      (head.has(8, "mif1") && (head.has(16, "heic") || head.has(20, "heic"))) ||
      (head.has(8, "msf1") && head.has(20, "hevc"))) {
    return ImageKind::heif;
  }
  return std::nullopt;
}

std::optional<ImageKind> kindOf(const Head& head) {
  if (head.has(0, "\xFF\xD8")) return ImageKind::jpeg;
  if (head.has(0, "\0\0\0\x0CjP  \r\n\x87\n"sv)) return ImageKind::jpeg;
  if (head.has(0, "II") && head.has(6, "HEAPCCDR")) return ImageKind::canonCrw;
  // Must precede the plain TIFF test below, which these files also pass.
  if (hasTiffHeader(head) && head.has(8, "CR\x02\0"sv)) return ImageKind::canonCr2;
  if (std::optional<ImageKind> kind = kindOfFtyp(head)) return kind;
  if (head.has(0, "IIU\0"sv) && head.has(8, "\x88\xE7\x74\xD8")) return ImageKind::panasonicRw2;
  if (hasTiffHeader(head)) return ImageKind::tiff;
  if (head.has(0, "\x89PNG")) return ImageKind::png;
  if (head.has(0, "8BPS")) return ImageKind::photoshop;
  if (head.has(0, "BM")) return ImageKind::bmp;
  if (head.has(0, "RIFF") && head.has(8, "WEBP")) return ImageKind::webp;
  if (head.has(0, "<x:xmpmeta")) return ImageKind::xmp;
  if (head.has(0, "GIF87a") || head.has(0, "GIF89a")) return ImageKind::gif;
  if (head.has(0, "P") && (head.at(1) == '3' || head.at(1) == '6')) {
    const uint8_t space = head.at(2);
    if (space == '\n' || space == '\r' || space == '\t' || space == ' ') return ImageKind::ppm;
  }
  return std::nullopt;
}

}  // namespace

Result<ImageKind> sniffImageType(ByteSource& source) {
  Result<std::span<const uint8_t>> head = source.peek(kSniffLength);
  if (!head) return fail(head.error());
  // Even a 23-byte file starting FF D8 ends here, before any signature is tried.
  if (head->size() < kSniffLength) return failEndOfData();
  std::optional<ImageKind> kind = kindOf(Head(*head));
  if (!kind) return fail(std::string(kUnknownImageType));
  return *kind;
}

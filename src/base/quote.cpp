/*
 * Walks the text from the front, one UTF-8 character or one invalid byte at a time, and appends
 * each to the output as it is or escaped. decodeFront tells how many bytes a step takes, with
 * length 0 marking a byte to escape by itself. Printability comes from a binary search in a table
 * of ranges, whose order is checked at compile time.
 */
#include "base/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/not_printable_ranges.h"

namespace {

using unicode_tables::CodePointRange;
using unicode_tables::kNotPrintable;

template <std::size_t n>
constexpr bool isSortedAndDisjoint(const CodePointRange (&ranges)[n]) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}

// The binary search in contains relies on this order, so an unsorted or overlapping table stops
// the build.
static_assert(isSortedAndDisjoint(kNotPrintable));
static_assert(kNotPrintable[0].first == 0x7F && std::end(kNotPrintable)[-1].last == 0x10FFFF);

template <std::size_t n>
bool contains(const CodePointRange (&ranges)[n], char32_t codePoint) {
  // Finds the first range that starts after codePoint; the range before it, if there is one, is
  // then the sole candidate to hold it.
  const CodePointRange* it = std::upper_bound(
      std::begin(ranges), std::end(ranges), codePoint,
      [](char32_t c, const CodePointRange& range) { return c < range.first; });
  return it != std::begin(ranges) && codePoint <= std::prev(it)->last;
}

struct DecodedCodePoint {
  char32_t codePoint;
  std::size_t length;  // 0 when the byte at the start is not valid UTF-8
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Decodes the character at the front of text (not empty). Overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are invalid; each
// byte of them is then escaped on its own.
DecodedCodePoint decodeFront(std::string_view text) {
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  // Leads 0xC0 and 0xC1 could encode nothing but overlong forms, so they end up invalid, as do
  // stray continuation bytes 0x80 to 0xBF.
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong below U+0800
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong below U+10000
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  // The length test comes first, so that byteAt never reads past the end of a cut-off sequence.
  if (text.size() < length || !inRange(byteAt(1), secondLow, secondHigh)) return {0, 0};
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t codePoint = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!inRange(byteAt(i), 0x80, 0xBF)) return {0, 0};
    codePoint = (codePoint << 6) | (byteAt(i) & 0x3F);
  }
  return {codePoint, length};
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  // Highest digit first: with 4 digits the shifts are 12, 8, 4 and 0, so 0xAD becomes 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

bool isPrintableCodePoint(char32_t codePoint) {
  if (codePoint < 0x20) return false;
  if (codePoint < 0x7F) return true;
  if (codePoint > 0x10FFFF) return false;
  return !contains(kNotPrintable, codePoint);
}

std::string quoteForMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedCodePoint decoded = decodeFront(text);
    if (decoded.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded.codePoint;
    // Both characters are printable, so this test must come before the printable one or they would
    // go out without a backslash.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintableCodePoint(c)) {
      out.append(text.substr(0, decoded.length));
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

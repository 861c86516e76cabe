#include "quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

template <std::size_t n>
constexpr bool isSortedAndDisjoint(const CodePointRange (&ranges)[n]) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}

// Format characters (Cf) and the separators other than U+0020 (Zs, Zl, Zp),
// complete as of Unicode 15.0.
constexpr CodePointRange formatAndSeparators[] = {
    {0x00A0, 0x00A0},    // no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200A},    // en quad .. hair space
    {0x200B, 0x200F},    // zero width space .. right-to-left mark
    {0x2028, 0x2029},    // line and paragraph separators
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x202F, 0x202F},    // narrow no-break space
    {0x205F, 0x205F},    // medium mathematical space
    {0x2060, 0x2064},    // word joiner .. invisible plus
    {0x2066, 0x206F},    // bidirectional isolates, deprecated formats
    {0x3000, 0x3000},    // ideographic space
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams and phrases
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
};

// Unassigned code points as of Unicode 15.0, deliberately not every one: the
// gaps below U+0800, every gap of 64 or more code points elsewhere (noncharacters
// at the end of a plane folded in), and the whole of the unassigned planes.
// The many short gaps left out count as printable; a few stray characters
// shown unescaped in an error line is the price of a table this short.
constexpr CodePointRange unassigned[] = {
    {0x0378, 0x0379},   {0x0380, 0x0383},   {0x038B, 0x038B},
    {0x038D, 0x038D},   {0x03A2, 0x03A2},   {0x0530, 0x0530},
    {0x0557, 0x0558},   {0x058B, 0x058C},   {0x0590, 0x0590},
    {0x05C8, 0x05CF},   {0x05EB, 0x05EE},   {0x05F5, 0x05FF},
    {0x070E, 0x070E},   {0x074B, 0x074C},   {0x07B2, 0x07BF},
    {0x07FB, 0x07FC},   {0x101FE, 0x1027F}, {0x105BD, 0x105FF},
    {0x107BB, 0x107FF}, {0x10940, 0x1097F}, {0x10BB0, 0x10BFF},
    {0x10D3A, 0x10E5F}, {0x10EB2, 0x10EFC}, {0x11242, 0x1127F},
    {0x11375, 0x113FF}, {0x114DA, 0x1157F}, {0x11747, 0x117FF},
    {0x1183C, 0x1189F}, {0x1195A, 0x1199F}, {0x11AF9, 0x11AFF},
    {0x11B0A, 0x11BFF}, {0x11CB7, 0x11CFF}, {0x11DAA, 0x11EDF},
    {0x11EF9, 0x11EFF}, {0x11F5A, 0x11FAF}, {0x1239A, 0x123FF},
    {0x12544, 0x12F8F}, {0x13456, 0x143FF}, {0x14647, 0x167FF},
    {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF}, {0x16FA0, 0x16FDF},
    {0x18D09, 0x1AFEF}, {0x1B2FC, 0x1BBFF}, {0x1BCA4, 0x1CEFF},
    {0x1D246, 0x1D2BF}, {0x1D379, 0x1D3FF}, {0x1DAB0, 0x1DEFF},
    {0x1DF2B, 0x1DFFF}, {0x1E090, 0x1E0FF}, {0x1E150, 0x1E28F},
    {0x1E300, 0x1E4CF}, {0x1E4FA, 0x1E7DF}, {0x1E960, 0x1EC70},
    {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF}, {0x1EEF2, 0x1EFFF},
    {0x1F266, 0x1F2FF}, {0x1F8B2, 0x1F8FF}, {0x1FBFA, 0x1FFFF},
    {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x323B0, 0x3FFFF},
    {0x40000, 0x4FFFF}, {0x50000, 0x5FFFF}, {0x60000, 0x6FFFF},
    {0x70000, 0x7FFFF}, {0x80000, 0x8FFFF}, {0x90000, 0x9FFFF},
    {0xA0000, 0xAFFFF}, {0xB0000, 0xBFFFF}, {0xC0000, 0xCFFFF},
    {0xD0000, 0xDFFFF}, {0xE0000, 0xE0000}, {0xE0002, 0xE001F},
    {0xE0080, 0xE00FF}, {0xE01F0, 0xEFFFF},
};

static_assert(isSortedAndDisjoint(formatAndSeparators));
static_assert(isSortedAndDisjoint(unassigned));

template <std::size_t n>
bool contains(const CodePointRange (&ranges)[n], char32_t codePoint) {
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
  if (text.size() < length || !inRange(byteAt(1), secondLow, secondHigh)) return {0, 0};
  char32_t codePoint = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!inRange(byteAt(i), 0x80, 0xBF)) return {0, 0};
    codePoint = (codePoint << 6) | (byteAt(i) & 0x3F);
  }
  return {codePoint, length};
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

bool isPrintableCodePoint(char32_t codePoint) {
  if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) return false;
  if (codePoint < 0x7F) return true;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;  // surrogates
  if (codePoint >= 0xE000 && codePoint <= 0xF8FF) return false;  // private use
  // Planes 15 and 16 are private use up to their two noncharacters.
  if (codePoint >= 0xF0000) return false;
  if ((codePoint & 0xFFFE) == 0xFFFE) return false;                // noncharacters
  if (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) return false;  // noncharacters
  return !contains(formatAndSeparators, codePoint) && !contains(unassigned, codePoint);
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

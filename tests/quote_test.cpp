/*
 * Compares the output of quoteForMessage with a table that pairs raw input bytes with the exact
 * quoted text expected. The rows range from simple escapes through malformed UTF-8 to code points
 * that are invisible or unassigned, and to text that must pass through unchanged. One loop runs
 * them all.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  const char* name;
  // A std::string, so that a row can hold a NUL: the C0 row's s suffix keeps all five bytes, where
  // a plain literal would end at the first.
  std::string text;
  // Includes the enclosing double quotes, so empty text expects two characters.
  std::string quoted;
};

TEST(QuoteForMessage, EscapesWhatIsNotPrintable) {
  using namespace std::string_literals;
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "yes, 1 ~ 2!", R"("yes, 1 ~ 2!")"},
      {"quote and backslash", R"(a"b\c'd)", R"("a\"b\\c'd")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 and DEL", "\0\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      {"stray bytes", "\x80\xbf\xc0\xc1\xf5\xff", R"("\x80\xbf\xc0\xc1\xf5\xff")"},
      {"cut off at the end", "a\xe4\xb8", R"("a\xe4\xb8")"},
      {"cut off before ASCII", "\xf0\x9f\x98x\xc3", R"("\xf0\x9f\x98x\xc3")"},
      {"cut off before a lead byte", "\xe4\xe4\xb8\xad", R"("\xe4中")"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
       R"("\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf")"},
      {"surrogate encoded", "\xed\xa0\x80\xed\xbf\xbf", R"("\xed\xa0\x80\xed\xbf\xbf")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
      {"spaces other than U+0020", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", R"("\u00a0\u3000\u2028")"},
      {"format characters", "\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u00ad\u200b\ufeff")"},
      {"format characters above the BMP", "\xf3\xa0\x80\x81\xf0\x91\x82\xbd",
       R"("\U000e0001\U000110bd")"},
      {"private use", "\xee\x80\x80\xf3\xb0\x80\x80\xf4\x8f\xbf\xbd",
       R"("\ue000\U000f0000\U0010fffd")"},
      {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xf0\x9f\xbf\xbf",
       R"("\ufdd0\ufffe\U0001ffff")"},
      {"unassigned", "\xcd\xb8\xf1\x90\x80\x80\xf0\xb2\x8e\xb0",
       R"("\u0378\U00050000\U000323b0")"},
      {"printable beside unassigned", "\xcd\xb7\xcd\xba\xf0\xb2\x8e\xaf",
       "\"\xcd\xb7\xcd\xba\xf0\xb2\x8e\xaf\""},
      // Short gaps between assigned characters are unassigned too.
      {"unassigned in short gaps", "\xe0\xa1\xab\xe0\xa6\x84\xe2\xbf\xbc\xef\xbf\xb0\xf0\x9f\x9b\x98",
       R"("\u086b\u0984\u2ffc\ufff0\U0001f6d8")"},
      {"assigned beside short gaps", "\xe0\xa6\x85\xf0\x9f\x9b\x9c\xf0\x9e\x80\xb0",
       "\"\xe0\xa6\x85\xf0\x9f\x9b\x9c\xf0\x9e\x80\xb0\""},
      {"printable non-ASCII as it is", "é中文 😀\xef\xbf\xbd\xf3\xa0\x84\x80",
       "\"é中文 😀\xef\xbf\xbd\xf3\xa0\x84\x80\""},
      {"longest valid sequences", "\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf",
       "\"\xdf\xbf\xef\xbf\xbd\\U0010ffff\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    EXPECT_EQ(quoteForMessage(c.text), c.quoted);
  }
}

}  // namespace

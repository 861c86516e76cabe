#pragma once

#include <string>
#include <string_view>

// The text in double quotes, ready for an error line whatever bytes it holds:
// '"' and '\' get a backslash; \a \b \f \n \r \t \v stand for those bytes;
// other control bytes and every byte that is not part of valid UTF-8 become
// \xNN; other characters that are not printable become \uNNNN or \UNNNNNNNN
// (lower-case hex); printable characters stay as they are.
std::string quoteForMessage(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space, as of
// Unicode 15.0. Controls, format characters, other spaces and separators,
// surrogates, private use, noncharacters and unassigned code points are not
// printable.
bool isPrintableCodePoint(char32_t codePoint);

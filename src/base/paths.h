#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical path handling; nothing here touches the file system.

// Drops leading empty elements, puts "/" between the rest and cleans the
// result: join("./out", "2023/05") is "out/2023/05".
std::string joinPath(std::initializer_list<std::string_view> elements);

// The shortest lexically equal path: runs of "/" become one, "." elements go,
// ".." removes the element before it (kept at the start of a relative path,
// dropped right after a leading "/"), no trailing "/" but in "/" itself, and
// an empty result is ".".
std::string cleanPath(std::string_view path);

// The final element: the text after the last "/" once trailing "/" are
// removed; "." for an empty path, "/" for a path of slashes.
std::string baseName(std::string_view path);

// The suffix from the last "." of the final element ("" when a "/" comes
// first, scanning from the end), lower-cased with the Unicode simple
// lower-case mapping.
std::string lowerExtension(std::string_view path);

// True for ".jpg", ".jpeg", ".png" and ".heic" in any letter case.
bool isImageFile(std::string_view filePath);

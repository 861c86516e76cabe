#include "base/paths.h"

#include <array>

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is what ".." may not remove
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous "/" (or to what may not be removed).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view element : elements) {
    if (!started && element.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(element);
    started = true;
  }
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

// The one code point at or above U+0080 whose simple lower case is an ASCII
// letter that can appear in an image extension is U+0130 (capital I with dot
// above, lower-cased to "i"); U+212A (Kelvin sign) lower-cases to "k".
// Every other non-ASCII character keeps its bytes here: its lower case is not
// ASCII either, so it can never match an image extension.
void appendLowered(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 'A' && byte <= 'Z') {
      out.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if (byte == 0xC4 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out.push_back('i');  // U+0130
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A
      i += 2;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
}

}  // namespace

std::string lowerExtension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') {
      std::string lowered;
      lowered.reserve(path.size() - i);
      appendLowered(lowered, path.substr(i));
      return lowered;
    }
  }
  return "";
}

bool isImageFile(std::string_view filePath) {
  static constexpr std::array<std::string_view, 4> kImageExtensions = {
      ".jpg", ".jpeg", ".png", ".heic"};
  const std::string ext = lowerExtension(filePath);
  for (std::string_view imageExtension : kImageExtensions) {
    if (ext == imageExtension) return true;
  }
  return false;
}

/*
 * Cleans paths by their text alone, without asking a file system, so links are not followed.
 * NormalizePath handles the empty path and the drive letter, then cleanRooted splits the rest at
 * slashes, keeps the surviving elements as a stack and joins them with a leading "/".
 */
#include "drivekit/fstypes/path.hpp"

#include <vector>

namespace fstypes {

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lexical cleaning of a rooted path: "..", "." and empty elements go; ".."
// never climbs above the root.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The views in parts point into p. After the last element i becomes p.size() + 1, which ends the
  // loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // On an empty stack ".." is ignored, so "../../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string NormalizePath(std::string_view p) {
  if (p.empty() || p == ".") return "/";
  if (p.size() >= 2 && p[1] == ':' && isASCIILetter(p[0])) {
    p.remove_prefix(2);
    if (p.empty()) return "/";
  }
  return cleanRooted(p);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t s = p.rfind('/');
  if (s != std::string_view::npos) p.remove_prefix(s + 1);
  return std::string(p);
}

}  // namespace fstypes

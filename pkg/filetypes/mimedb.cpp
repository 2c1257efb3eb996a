/*
 * Loads the shared MIME tables from the data folders and answers lookups on them: name to type,
 * alias to canonical type, type to parents, icons and description. load reads the tables once, and
 * the lookups afterwards leave them unchanged. Type names are lower-cased on the way in, and
 * canonical does the same to a query, so the map keys meet. Descriptions are not loaded up front;
 * comment and known go back to the per-type XML files through the remembered folders.
 */
#include "pkg/filetypes/mimedb.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "pkg/base/text.hpp"
#include "pkg/filetypes/table.hpp"

namespace filetypes {

namespace {

// The views passed to fn point into text, so fn must copy what it keeps. Blank lines and "#" lines
// are skipped, a trailing carriage return is dropped, and a last line without a newline still
// counts.
template <class F>
void eachLine(std::string_view text, F&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') fn(line);
    start = end + 1;
  }
}

// "a b" lines (aliases, subclasses) and "a:b" lines (icons).
template <class F>
void eachPair(std::string_view text, char sep, F&& fn) {
  eachLine(text, [&](std::string_view line) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) return;
    std::string_view a = base::TrimSpace(line.substr(0, at)), b = base::TrimSpace(line.substr(at + 1));
    if (!a.empty() && !b.empty()) fn(a, b);
  });
}

bool hasWildcard(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

// Decodes in one pass, so "&amp;lt;" yields "&lt;" and not "<". For anything unrecognised just the
// "&" is copied and the scan goes on after it, which keeps the text as written: "&foo;" stays
// "&foo;".
void decodeEntities(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    size_t semi = in.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string_view ent = in.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string digits(ent.substr(hex ? 2 : 1));
      if (digits.empty()) {
        out += '&';
        continue;
      }
      unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
      // Zero, surrogates and values above 0x10FFFF are not characters that can be encoded, so they
      // become U+FFFD. "&#x41;" gives 0x41, the letter A.
      char32_t cp = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(v);
      out += base::UTF8(cp);
    } else {
      out += '&';
      continue;
    }
    i = semi;
  }
}

// A type name as it may appear in a file path: "media/subtype", nothing that
// climbs out of the mime folder.
bool plainTypeName(std::string_view t) {
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  if (t.find('/', slash + 1) != std::string_view::npos) return false;
  if (t.find("..") != std::string_view::npos) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/+-._").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The checks are made on the open descriptor, so they describe the very file that is read. A
  // folder or an oversized file gives nothing, while an empty file gives an empty string.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The buffer was sized from fstat. If reading stopped sooner, this cuts off the zero bytes left
  // at the end.
  out.resize(got);
  return out;
}

// Scans for comment elements without a full XML parser. The result maps xml:lang to the decoded
// text, with "" as the key of the untranslated one. An element that is cut off ends the scan and
// keeps what was found before it.
std::unordered_map<std::string, std::string> parseTypeComments(std::string_view xml) {
  std::unordered_map<std::string, std::string> out;
  size_t pos = 0;
  while ((pos = xml.find("<comment", pos)) != std::string_view::npos) {
    size_t tagEnd = xml.find('>', pos);
    if (tagEnd == std::string_view::npos) break;
    std::string_view tag = xml.substr(pos, tagEnd - pos);
    // 8 is the length of "<comment"; the next character tells the element from a longer name that
    // starts alike.
    char after = pos + 8 < xml.size() ? xml[pos + 8] : '>';
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') {
      pos = tagEnd;  // <commentary> or the like
      continue;
    }
    std::string lang;
    if (size_t at = tag.find("xml:lang="); at != std::string_view::npos && at + 9 < tag.size()) {
      // 9 is the length of "xml:lang=", so this is the opening quote, and the value runs to the
      // next quote of the same kind.
      char q = tag[at + 9];
      size_t close = tag.find(q, at + 10);
      if ((q == '"' || q == '\'') && close != std::string_view::npos) lang = tag.substr(at + 10, close - at - 10);
    }
    size_t end = xml.find("</comment>", tagEnd);
    if (end == std::string_view::npos) break;
    std::string text;
    decodeEntities(base::TrimSpace(xml.substr(tagEnd + 1, end - tagEnd - 1)), text);
    // emplace keeps the first text for a language; later duplicates are ignored.
    out.emplace(lang, std::move(text));
    pos = end + 10;
  }
  return out;
}

// dataDirs must come highest precedence first. The alias and icon maps are filled with emplace, so
// the earliest folder wins there, whereas parents are gathered from all folders.
MimeDatabase MimeDatabase::load(const std::vector<std::string>& dataDirs) {
  MimeDatabase db;
  // A type listed with __NOGLOBS__ in a folder drops the patterns that folders
  // of lower precedence give it.
  std::unordered_set<std::string> noGlobs;
  for (const auto& data : dataDirs) {
    const std::string dir = data + "/mime";
    db.mimeDirs_.push_back(dir);
    std::unordered_set<std::string> typesHere;
    if (auto text = readSmallFile(dir + "/globs2")) {
      eachLine(*text, [&](std::string_view line) {
        // weight:type:pattern[:flags]; a pattern may itself hold ':'
        size_t a = line.find(':');
        if (a == std::string_view::npos) return;
        size_t b = line.find(':', a + 1);
        if (b == std::string_view::npos) return;
        // For example, "50:text/x-c++src:*.C:cs" gives weight 50, pattern "*.C" and case-sensitive
        // matching.
        Glob g;
        g.weight = std::atoi(std::string(line.substr(0, a)).c_str());
        g.type = base::LowerASCII(line.substr(a + 1, b - a - 1));
        std::string_view rest = line.substr(b + 1);
        if (size_t f = rest.rfind(':'); f != std::string_view::npos) {
          // The optional last field is a comma-separated list of flag words.
          std::string_view flags = rest.substr(f + 1);
          // A last field with any other character belongs to the pattern and stays in it.
          if (std::all_of(flags.begin(), flags.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == ','; })) {
            rest = rest.substr(0, f);
            // The added commas make the search match a whole word: ",cs," is not found in ",csx,".
            std::string padded = "," + std::string(flags) + ",";
            g.caseSensitive = padded.find(",cs,") != std::string::npos;
          }
        }
        // Patterns already collected for the type stay, since the set is consulted only when a
        // later line is added.
        if (rest == "__NOGLOBS__") {
          noGlobs.insert(g.type);
          return;
        }
        // Folded here because typeForName compares these patterns with a lower-cased name;
        // case-sensitive ones keep their spelling for the exact name.
        g.pattern = g.caseSensitive ? std::string(rest) : base::LowerASCII(rest);
        if (g.type.empty() || g.pattern.empty() || noGlobs.contains(g.type)) return;
        typesHere.insert(g.type);
        db.globs_.push_back(std::move(g));
      });
    }
    if (auto text = readSmallFile(dir + "/aliases")) {
      eachPair(*text, ' ', [&](std::string_view a, std::string_view b) { db.aliases_.emplace(base::LowerASCII(a), base::LowerASCII(b)); });
    }
    if (auto text = readSmallFile(dir + "/subclasses")) {
      eachPair(*text, ' ', [&](std::string_view a, std::string_view b) {
        auto& list = db.parents_[base::LowerASCII(a)];
        std::string p = base::LowerASCII(b);
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
      });
    }
    if (auto text = readSmallFile(dir + "/icons")) {
      eachPair(*text, ':', [&](std::string_view a, std::string_view b) { db.icons_.emplace(base::LowerASCII(a), b); });
    }
    if (auto text = readSmallFile(dir + "/generic-icons")) {
      eachPair(*text, ':', [&](std::string_view a, std::string_view b) { db.genericIcons_.emplace(base::LowerASCII(a), b); });
    }
  }
  return db;
}

// Looks at every pattern and keeps the best match: higher weight first, then the longer pattern.
// With equal weights, "a.tar.gz" goes to "*.tar.gz" (8 characters) over "*.gz" (4). On a full tie
// the earlier pattern stays, which favours the folder of higher precedence. A path ending in "/"
// has no name and gives "".
std::string MimeDatabase::typeForName(std::string_view name) const {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty()) return "";
  const std::string exact(name);
  const std::string folded = base::LowerASCII(name);
  const Glob* best = nullptr;
  for (const auto& g : globs_) {
    const std::string& subject = g.caseSensitive ? exact : folded;
    const std::string& pattern = g.pattern;
    bool match = hasWildcard(pattern) ? ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0 : pattern == subject;
    if (!match) continue;
    if (!best || g.weight > best->weight || (g.weight == best->weight && g.pattern.size() > best->pattern.size()))
      best = &g;
  }
  return best ? best->type : "";
}

// "Text/Plain; charset=utf-8" becomes "text/plain". One alias step is followed, and the result is
// not checked for form, so callers building a path from it must pass it through plainTypeName
// first.
std::string MimeDatabase::canonical(std::string_view mime) const {
  std::string t = base::LowerASCII(base::TrimSpace(mime));
  if (auto semi = t.find(';'); semi != std::string::npos) t = std::string(base::TrimSpace(t.substr(0, semi)));
  if (auto it = aliases_.find(t); it != aliases_.end()) return it->second;
  return t;
}

bool MimeDatabase::known(std::string_view mime) const {
  std::string t = canonical(mime);
  if (!plainTypeName(t)) return false;
  for (const auto& dir : mimeDirs_) {
    if (::access((dir + "/" + t + ".xml").c_str(), R_OK) == 0) return true;
  }
  return false;
}

// Folders are the outer loop, so an untranslated comment in a folder of higher precedence beats a
// translated one further down. A folder without a usable comment passes the question on to the
// next.
std::string MimeDatabase::comment(std::string_view mime, std::string_view lang) const {
  std::string t = canonical(mime);
  if (!plainTypeName(t)) return "";
  for (const auto& dir : mimeDirs_) {
    auto text = readSmallFile(dir + "/" + t + ".xml", 1u << 20);
    if (!text) continue;
    auto comments = parseTypeComments(*text);
    std::vector<std::string> tries;
    if (!lang.empty()) {
      tries.emplace_back(lang);
      // "de_AT" is tried as "de_AT", then "de", then the untranslated text.
      if (auto us = lang.find('_'); us != std::string_view::npos) tries.emplace_back(lang.substr(0, us));
    }
    tries.emplace_back("");
    for (const auto& l : tries) {
      if (auto it = comments.find(l); it != comments.end() && !it->second.empty()) return it->second;
    }
  }
  return "";
}

std::vector<std::string> MimeDatabase::parents(std::string_view mime) const {
  std::vector<std::string> out;
  std::vector<std::string> queue{canonical(mime)};
  // Breadth first, so nearer parents come first; bounded against cycles.
  for (size_t i = 0; i < queue.size() && queue.size() < 64; ++i) {
    auto it = parents_.find(queue[i]);
    if (it == parents_.end()) continue;
    for (const auto& p : it->second) {
      std::string c = canonical(p);
      if (c != queue[0] && std::find(queue.begin(), queue.end(), c) == queue.end()) queue.push_back(c);
    }
  }
  // The first element is the type itself, which is not its own parent.
  out.assign(queue.begin() + 1, queue.end());
  // Text types count as kinds of text/plain even when no table says so. It goes last, so parents
  // that were declared are preferred.
  if (queue[0].starts_with("text/") && queue[0] != "text/plain" &&
      std::find(out.begin(), out.end(), "text/plain") == out.end())
    out.push_back("text/plain");
  return out;
}

// Ordered from specific to general, because findIconFile settles for the first name it finds. For
// "image/png" that is a listed icon, "image-png", a listed generic icon, then "image-x-generic".
std::vector<std::string> MimeDatabase::iconNames(std::string_view mime) const {
  std::string t = canonical(mime);
  std::vector<std::string> out;
  if (auto it = icons_.find(t); it != icons_.end()) out.push_back(it->second);
  std::string dashed = t;
  std::replace(dashed.begin(), dashed.end(), '/', '-');
  out.push_back(dashed);
  if (auto it = genericIcons_.find(t); it != genericIcons_.end()) out.push_back(it->second);
  if (auto slash = t.find('/'); slash != std::string::npos) out.push_back(t.substr(0, slash) + "-x-generic");
  return out;
}

}  // namespace filetypes

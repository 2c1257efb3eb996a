// A reader of the shared-mime-info database as update-mime-database leaves
// it under each XDG data folder's "mime" folder: globs2 (file-name
// patterns), aliases, subclasses, icons, generic-icons and one XML file per
// type holding its comments (freedesktop.org Shared MIME-info Database, version 0.21).
// No subprocess and no cache: a database is loaded for each question, so
// a newly installed type is seen at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace filetypes {

// The largest database file read; a bigger one is skipped as damaged.
inline constexpr size_t maxDatabaseFile = 16u << 20;

// The whole of a small text file, or nothing when it is missing, unreadable
// or larger than limit.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = maxDatabaseFile);

class MimeDatabase {
 public:
  // Loads the database of each data folder, in order of precedence.
  static MimeDatabase load(const std::vector<std::string>& dataDirs);

  // The type of a file name by its patterns: highest weight, then longest
  // pattern. "" when no pattern matches.
  std::string typeForName(std::string_view name) const;
  // The canonical name of a type (through the aliases), lower case.
  std::string canonical(std::string_view mime) const;
  // The type's comment in lang ("de_DE", then "de"), else its plain comment.
  std::string comment(std::string_view mime, std::string_view lang) const;
  // The type's parents (from subclasses, and text/plain for text/*), nearest first.
  std::vector<std::string> parents(std::string_view mime) const;
  // Icon names to try for a type, best first.
  std::vector<std::string> iconNames(std::string_view mime) const;
  // True when any data folder describes the type.
  bool known(std::string_view mime) const;

  struct Glob {
    int weight = 50;
    std::string type;
    std::string pattern;
    bool caseSensitive = false;
  };

 private:
  std::vector<std::string> mimeDirs_;  // "<data>/mime", precedence order
  std::vector<Glob> globs_;
  std::unordered_map<std::string, std::string> aliases_;
  std::unordered_map<std::string, std::vector<std::string>> parents_;
  std::unordered_map<std::string, std::string> icons_;
  std::unordered_map<std::string, std::string> genericIcons_;
};

// The <comment> elements of a type's XML file: language ("" for the plain
// one) -> text with XML entities decoded.
std::unordered_map<std::string, std::string> parseTypeComments(std::string_view xml);

}  // namespace filetypes

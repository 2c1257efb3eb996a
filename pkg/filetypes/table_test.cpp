/*
 * Pins the built-in file-type tables and their lookups to literal copies of the expected keys,
 * colours, badges, MIME types and descriptions. Some tests walk extensionRows() directly, since
 * its build order decides which row a shared MIME type leads to; others go through ByExtension,
 * ByMIME and ForFileName to check how names are normalised and matched. The tables are read-only
 * after their first use, so the tests share them and need no order among themselves. Adding,
 * moving or renaming a row means changing the lists here in step.
 */
#include "pkg/filetypes/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/base/text.hpp"

namespace filetypes {
namespace {

// Filters extensionRows() and not extensionTable(), because an unordered map would lose the build
// order that the callers compare. A category that no row has gives an empty list.
std::vector<std::string> keysOf(const FileCategory& cat) {
  std::vector<std::string> out;
  for (const auto& r : extensionRows()) {
    if (r.Category == cat) out.push_back(r.Extension);
  }
  return out;
}

TEST(Table, HasEveryRowOnceKeyedByItsExtension) {
  // Equal sizes for the vector and the map show that no extension is built twice, as a repeated
  // key would leave the map smaller. The total is the sum of the nine category lists in the next
  // test, 31 + 18 + 32 + 4 + 6 + 11 + 6 + 5 + 4 = 117, so the folder row is not among them.
  EXPECT_EQ(extensionRows().size(), 117u);
  EXPECT_EQ(extensionTable().size(), 117u);
  for (const auto& [key, row] : extensionTable()) {
    EXPECT_EQ(key, row.Extension);
    EXPECT_FALSE(row.MIMEType.empty()) << key;
    EXPECT_FALSE(row.Description.empty()) << key;
    EXPECT_EQ(row.OSIcon, nullptr) << key;
    // The header promises lower-case keys, and a lookup that ignores case depends on one fixed
    // form. Digits and dots pass, as in 7z and tar.gz.
    for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
  }
}

TEST(Table, CategoriesHoldTheirKeysInBuildOrder) {
  using V = std::vector<std::string>;
  // Vector equality checks order as well as content, so swapping two keys of one category fails
  // even when the set is unchanged. Order matters because the first row built keeps a shared MIME
  // type, as tar.bz2 does ahead of tbz and tbz2.
  EXPECT_EQ(keysOf(CategoryArchive),
            (V{"tar.bz2", "tbz", "tbz2", "tar.gz", "tgz", "tar.xz", "txz", "tar.zst", "tzst", "tar", "zip",
               "7z", "rar", "bz2", "gz", "xz", "zst", "iso", "cpio", "dmg", "cab", "lzh", "lha", "deb", "rpm",
               "apk", "pkg", "vmdk", "vhd", "vhdx", "qcow2"}));
  EXPECT_EQ(keysOf(CategoryDocument), (V{"docx", "doc", "xlsx", "xls", "pptx", "ppt", "pdf", "odt", "ods", "odp",
                                         "rtf", "txt", "md", "markdown", "csv", "tsv", "epub", "log"}));
  EXPECT_EQ(keysOf(CategorySourceCode),
            (V{"go", "rs", "c", "h", "cpp", "hpp", "py", "js", "mjs", "ts", "d.ts", "jsx", "tsx", "html", "htm",
               "css", "scss", "java", "kt", "swift", "php", "rb", "sh", "bash", "zsh", "json", "yaml", "yml",
               "toml", "xml", "lua", "zig"}));
  EXPECT_EQ(keysOf(CategoryDatabase), (V{"sql", "sqlite", "sqlite3", "db"}));
  EXPECT_EQ(keysOf(CategorySecurityKey), (V{"pem", "key", "pub", "crt", "cer", "p12"}));
  EXPECT_EQ(keysOf(CategoryImage), (V{"png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "ico", "tiff", "heic", "psd"}));
  EXPECT_EQ(keysOf(CategoryAudio), (V{"mp3", "wav", "flac", "ogg", "m4a", "aac"}));
  EXPECT_EQ(keysOf(CategoryVideo), (V{"mp4", "mkv", "mov", "avi", "webm"}));
  EXPECT_EQ(keysOf(CategoryExecutable), (V{"exe", "bin", "app", "msi"}));
  // sql is built between zsh and json.
  const auto& rows = extensionRows();
  // Gives a key's position in the build order, or rows.size() when it is absent. The absent value
  // cannot make the checks below pass: with sql missing, json would need a position past
  // rows.size().
  auto at = [&](std::string_view k) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].Extension == k) return i;
    }
    return rows.size();
  };
  // keysOf drops the rows of other categories, so the lists above cannot show that a database row
  // sits among the source rows; positions in the full vector can.
  EXPECT_EQ(at("sql"), at("zsh") + 1);
  EXPECT_EQ(at("json"), at("sql") + 1);
}

TEST(Table, GlyphsAndColoursByCategory) {
  struct Want {
    const char* ext;
    char32_t glyph;
    uint32_t bg, accent;
  };
  // The samples include rows that break from their category: sh, bash and zsh are source code but
  // look like executables, and psd is an image with the accent 0x58A6FF where png has 0xBC8CFF.
  const Want cases[] = {
      {"zip", 0xE149, 0x3A2010, 0xDB6D28},  {"qcow2", 0xE149, 0x3A2010, 0xDB6D28},
      {"txt", 0xEEF2, 0x282C34, 0xC9D1D9},  {"go", 0xE86F, 0x162844, 0x58A6FF},
      {"sh", 0xEB8E, 0x12321C, 0x3FB950},   {"bash", 0xEB8E, 0x12321C, 0x3FB950},
      {"zsh", 0xEB8E, 0x12321C, 0x3FB950},  {"sql", 0xE1DB, 0x103038, 0x39C5CF},
      {"db", 0xE1DB, 0x103038, 0x39C5CF},   {"pem", 0xE0DA, 0x103038, 0x39C5CF},
      {"p12", 0xE0DA, 0x103038, 0x39C5CF},  {"png", 0xE3F4, 0x301C40, 0xBC8CFF},
      {"psd", 0xE3F4, 0x301C40, 0x58A6FF},  {"mp3", 0xE3A1, 0x301C40, 0xBC8CFF},
      {"webm", 0xE02C, 0x301C40, 0xBC8CFF}, {"exe", 0xEB8E, 0x12321C, 0x3FB950},
      {"msi", 0xEB8E, 0x12321C, 0x3FB950},
  };
  for (const auto& c : cases) {
    const FileTypeInfo* r = ByExtension(c.ext);
    // ASSERT_NE ends the test at a missing row, before the null pointer is dereferenced.
    ASSERT_NE(r, nullptr) << c.ext;
    EXPECT_EQ(r->Glyph, base::UTF8(c.glyph)) << c.ext;
    EXPECT_EQ(r->BgColor, RGB(c.bg)) << c.ext;
    EXPECT_EQ(r->AccentColor, RGB(c.accent)) << c.ext;
  }
  // The loop builds its expected glyphs with base::UTF8, so one result is tied to literal bytes:
  // 0xE149 splits into the bits 1110, 000101 and 001001, which give 0xEE, 0x85 and 0x89.
  EXPECT_EQ(base::UTF8(0xE149), "\xEE\x85\x89");
  for (const auto& r : extensionRows()) {
    // A default Color has alpha 0, so a row whose colour was never set fails here.
    EXPECT_EQ(r.AccentColor.A, 0xFF);
    EXPECT_EQ(r.BgColor.A, 0xFF);
  }
}

TEST(Table, DocumentAndSourceAccents) {
  // Grouped by accent, not by category: 0xDB6D28 covers pptx as well as rs and html. A key placed
  // in two groups would fail, since its row has a single accent.
  const std::map<uint32_t, std::vector<const char*>> accents = {
      {0xC9D1D9, {"docx", "doc", "odt", "rtf", "txt"}},
      {0x3FB950, {"xlsx", "xls", "ods", "csv", "tsv"}},
      {0xDB6D28, {"pptx", "ppt", "odp", "rs", "html", "htm", "swift", "toml", "xml", "zig"}},
      {0xF85149, {"pdf", "java", "rb", "yaml", "yml"}},
      {0x58A6FF, {"md", "markdown", "go", "c", "h", "cpp", "hpp", "ts", "d.ts", "css", "lua"}},
      {0xBC8CFF, {"epub", "scss", "kt", "php"}},
      {0x8B949E, {"log"}},
      {0xD29922, {"py", "js", "mjs", "json"}},
      {0x39C5CF, {"jsx", "tsx"}},
  };
  // Counts the keys checked, so that a document or source row left out of the map is noticed: the
  // groups hold 5 + 5 + 10 + 5 + 11 + 4 + 1 + 4 + 2 = 47 keys. The accents of sh, bash and zsh are
  // checked in the test above.
  size_t n = 0;
  for (const auto& [rgb, exts] : accents) {
    for (const char* e : exts) {
      ++n;
      ASSERT_NE(ByExtension(e), nullptr) << e;
      EXPECT_EQ(ByExtension(e)->AccentColor, RGB(rgb)) << e;
    }
  }
  // Every document and every source row but the three shell scripts.
  EXPECT_EQ(n, 18u + 32u - 3u);
}

TEST(Table, BadgesAreTheKeyInCapitalsExceptTheAbbreviations) {
  // A row not listed here must follow the rule to the letter: tbz needs no entry because its
  // capitals are already TBZ, and sqlite gives SQLITE while sqlite3 is shortened to SQL3.
  const std::map<std::string, std::string> exceptions = {
      {"tar.bz2", "TBZ"}, {"tbz2", "TBZ"}, {"tar.gz", "TGZ"}, {"tar.xz", "TXZ"}, {"tar.zst", "TZST"},
      {"qcow2", "QCOW"},  {"markdown", "MD"}, {"d.ts", "DTS"}, {"swift", "SWFT"}, {"sqlite3", "SQL3"},
  };
  for (const auto& r : extensionRows()) {
    std::string want = r.Extension;
    // std::toupper is undefined for a negative char, hence the detour through unsigned char.
    // Digits and dots come back unchanged, so 7z gives 7Z, and d.ts would give D.TS without its
    // exception.
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto it = exceptions.find(r.Extension); it != exceptions.end()) want = it->second;
    EXPECT_EQ(r.BadgeText, want) << r.Extension;
  }
  EXPECT_EQ(ByExtension("tbz")->BadgeText, "TBZ");
  EXPECT_EQ(ByExtension("7z")->BadgeText, "7Z");
}

TEST(Table, TellingRowsHaveTheirTypesAndDescriptions) {
  struct Want {
    const char* ext;
    const char* mime;
    const char* desc;
  };
  // Spellings of one format repeat both type and description, as tar.gz and tgz do, while log
  // shares text/plain with txt but keeps a description of its own.
  const Want cases[] = {
      {"tar.bz2", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive"},
      {"tbz", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive"},
      {"tbz2", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive"},
      {"tar.gz", "application/x-compressed-tar", "GZip Compressed Tar Archive"},
      {"tgz", "application/x-compressed-tar", "GZip Compressed Tar Archive"},
      {"tar.xz", "application/x-xz-compressed-tar", "XZ Compressed Tar Archive"},
      {"txz", "application/x-xz-compressed-tar", "XZ Compressed Tar Archive"},
      {"tar.zst", "application/x-zstd-compressed-tar", "Zstandard Tar Archive"},
      {"tzst", "application/x-zstd-compressed-tar", "Zstandard Tar Archive"},
      {"zip", "application/zip", "Zip Archive"},
      {"rar", "application/vnd.rar", "RAR Archive"},
      {"bz2", "application/x-bzip2", "BZip2 Compressed File"},
      {"gz", "application/gzip", "GZip Compressed File"},
      {"pkg", "application/x-newton-compatible-pkg", "macOS Installer Package"},
      {"qcow2", "application/x-qemu-disk", "QEMU Disk Image"},
      {"txt", "text/plain", "Plain Text Document"},
      {"log", "text/plain", "Log File"},
      {"py", "text/x-python", "Python Script"},
      {"js", "application/javascript", "JavaScript File"},
      {"d.ts", "application/typescript", "TypeScript Declaration"},
      {"sql", "application/sql", "SQL Script"},
      {"bin", "application/octet-stream", "Binary Executable"},
      {"app", "application/x-macapp", "macOS Application"},
  };
  for (const auto& c : cases) {
    const FileTypeInfo* r = ByExtension(c.ext);
    ASSERT_NE(r, nullptr) << c.ext;
    EXPECT_EQ(r->MIMEType, c.mime) << c.ext;
    EXPECT_EQ(r->Description, c.desc) << c.ext;
  }
  // The description says script, yet the row counts as a database, which is why sql is absent from
  // the source code list.
  EXPECT_EQ(ByExtension("sql")->Category, CategoryDatabase);
}

TEST(Table, OnlyTheListedMIMETypesAreShared) {
  std::map<std::string, std::set<std::string>> rowsOf;
  for (const auto& r : extensionRows()) rowsOf[r.MIMEType].insert(r.Extension);
  std::map<std::string, std::set<std::string>> shared;
  for (const auto& [mime, exts] : rowsOf) {
    if (exts.size() > 1) shared[mime] = exts;
  }
  // Equality works both ways: a lost sharing fails as well as a new one. A new one matters because
  // ByMIME returns just the first row of a type. The 14 types here cover 30 rows, which leaves 117
  // - 30 + 14 = 101 distinct types.
  const std::map<std::string, std::set<std::string>> want = {
      {"application/x-bzip-compressed-tar", {"tar.bz2", "tbz", "tbz2"}},
      {"application/x-compressed-tar", {"tar.gz", "tgz"}},
      {"application/x-xz-compressed-tar", {"tar.xz", "txz"}},
      {"application/x-zstd-compressed-tar", {"tar.zst", "tzst"}},
      {"application/x-lzh-compressed", {"lzh", "lha"}},
      {"text/plain", {"txt", "log"}},
      {"text/markdown", {"md", "markdown"}},
      {"application/javascript", {"js", "mjs"}},
      {"application/typescript", {"ts", "d.ts"}},
      {"text/html", {"html", "htm"}},
      {"application/x-sh", {"sh", "bash", "zsh"}},
      {"application/x-yaml", {"yaml", "yml"}},
      {"image/jpeg", {"jpg", "jpeg"}},
      {"application/vnd.sqlite3", {"sqlite", "sqlite3"}},
  };
  EXPECT_EQ(shared, want);
}

TEST(MIMEIndex, FolderRowEveryTypeAndTheSixAliases) {
  const auto& idx = mimeIndex();
  std::set<std::string> types;
  for (const auto& r : extensionRows()) types.insert(r.MIMEType);
  // The sum holds only while the folder type, the row types and the aliases do not overlap; an
  // alias that is also a row's type would make the index one smaller. With 101 distinct types it
  // comes to 1 + 101 + 6 = 108.
  EXPECT_EQ(idx.size(), 1 + types.size() + 6);

  const FileTypeInfo* dir = ByMIME("inode/directory");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Extension, "");
  EXPECT_EQ(dir->Description, "Folder");
  EXPECT_EQ(dir->Category, CategoryFolder);
  EXPECT_EQ(dir->BadgeText, "DIR");
  EXPECT_EQ(dir->Glyph, base::UTF8(0xE2C7));
  EXPECT_EQ(dir->BgColor, RGB(0x3A3015));
  EXPECT_EQ(dir->AccentColor, RGB(0xD29922));

  // An alias leads to an ordinary row, so the MIMEType of the result differs from the one asked
  // for: application/x-gzip gives the gz row, whose type is application/gzip.
  const std::pair<const char*, const char*> aliases[] = {
      {"application/x-zip-compressed", "zip"}, {"application/x-rar", "rar"},
      {"application/x-bzip", "bz2"},           {"application/x-gzip", "gz"},
      {"text/x-python-script", "py"},          {"text/javascript", "js"},
  };
  for (auto [mime, ext] : aliases) {
    ASSERT_NE(ByMIME(mime), nullptr) << mime;
    EXPECT_EQ(ByMIME(mime)->Extension, ext) << mime;
  }
}

TEST(MIMEIndex, SharedTypeKeepsTheFirstRowBuilt) {
  // Moving log ahead of txt in the build order would make a lookup of text/plain answer "Log File"
  // in place of "Plain Text Document".
  const std::pair<const char*, const char*> cases[] = {
      {"application/x-bzip-compressed-tar", "tar.bz2"}, {"text/plain", "txt"}, {"application/x-sh", "sh"},
      {"image/jpeg", "jpg"}, {"application/javascript", "js"}, {"application/typescript", "ts"},
  };
  for (auto [mime, ext] : cases) {
    ASSERT_NE(ByMIME(mime), nullptr) << mime;
    EXPECT_EQ(ByMIME(mime)->Extension, ext) << mime;
  }
}

TEST(Lookup, ByExtensionMIMEAndFileName) {
  ASSERT_NE(ByExtension("PDF"), nullptr);
  EXPECT_EQ(ByExtension("PDF")->MIMEType, "application/pdf");
  EXPECT_EQ(ByExtension(".tar.gz")->Extension, "tar.gz");
  // Comic-book extensions have a table of their own, reached through comicBookKind.
  EXPECT_EQ(ByExtension("cbz"), nullptr);
  // The folder row has an empty Extension but is not in the extension table, so an empty key finds
  // nothing.
  EXPECT_EQ(ByExtension(""), nullptr);

  // Without its case and parameter this is text/html, which html and htm share; html was built
  // first.
  EXPECT_EQ(ByMIME("Text/HTML; charset=utf-8")->Extension, "html");
  EXPECT_EQ(ByMIME(" image/png ")->Extension, "png");
  EXPECT_EQ(ByMIME("application/x-unknown"), nullptr);

  // backup.tar.gz could match gz and types.d.ts could match ts, but the longer key wins. In
  // a.b.c.zip neither b.c.zip nor c.zip is known, so the search comes down to zip.
  const std::pair<const char*, const char*> names[] = {
      {"backup.tar.gz", "tar.gz"}, {"/home/u/types.d.ts", "d.ts"}, {"README.MD", "md"},
      {"a.b.c.zip", "zip"},        {"disk.qcow2", "qcow2"},        {"x.tar", "tar"},
  };
  for (auto [name, ext] : names) {
    ASSERT_NE(ForFileName(name), nullptr) << name;
    EXPECT_EQ(ForFileName(name)->Extension, ext) << name;
  }
  EXPECT_EQ(ForFileName(".bash"), nullptr);  // a hidden file with no extension
  EXPECT_EQ(ForFileName("Makefile"), nullptr);
  // The dot belongs to the folder, not to the last path component, so it starts no extension.
  EXPECT_EQ(ForFileName("dir.zip/file"), nullptr);
  EXPECT_EQ(ForFileName("name."), nullptr);
}

TEST(SmallTables, ComicBooksMailProgramsAndUuencode) {
  EXPECT_EQ(comicBookKinds().size(), 4u);
  EXPECT_EQ(comicBookKind("cbz"), ArchiveKind::Zip);
  EXPECT_EQ(comicBookKind("CBT"), ArchiveKind::Tar);
  EXPECT_EQ(comicBookKind("cb7"), ArchiveKind::SevenZip);
  EXPECT_EQ(comicBookKind("cbr"), ArchiveKind::Rar);
  // The enum leaves a gap after Tar = 2; numbering the kinds by position would give 3 and 4 and
  // fail here.
  EXPECT_EQ(static_cast<int>(ArchiveKind::SevenZip), 5);
  EXPECT_EQ(static_cast<int>(ArchiveKind::Rar), 6);
  EXPECT_FALSE(comicBookKind("zip"));

  EXPECT_TRUE(isMailExtension("eml"));
  EXPECT_TRUE(isMailExtension("mime"));
  EXPECT_FALSE(isMailExtension("mbox"));

  for (const char* p : {"osascript", "wish", "pythonw", "javaw"}) EXPECT_TRUE(isProgramName(p)) << p;
  // Names match whole: python and java are refused although pythonw and javaw are accepted.
  for (const char* p : {"python", "java", "sh", ""}) EXPECT_FALSE(isProgramName(p)) << p;

  struct Line {
    const char* text;
    bool uu;
  };
  // Each refusal breaks one part of the header: 64 is too short and 07550 too long, 648 has a
  // digit that is not octal, a second blank stands where the name should start, and the keyword
  // must open the line in lower case with a space right after it.
  const Line lines[] = {
      {"begin 644 file.txt", true},  {"begin 0755 run.sh", true},  {"begin 644 x", true},
      {"begin 64 file", false},      {"begin 648 file", false},    {"begin 07550 file", false},
      {"begin 644  file", false},    {"begin 644 ", false},        {" begin 644 file", false},
      {"Begin 644 file", false},     {"begin-base64 644 f", false}, {"", false},
  };
  for (const auto& l : lines) EXPECT_EQ(isUuencodeHeader(l.text), l.uu) << l.text;
}

}  // namespace
}  // namespace filetypes

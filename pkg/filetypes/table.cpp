/*
 * Holds the built-in table of file types and finds a row in it by extension, MIME type or file
 * name; a row carries the category, description, badge, glyph and colours to show. buildRows lists
 * the rows through Builder's helpers, and tables() indexes that list once, on first use, and then
 * hands out the same constant object. ByExtension, ByMIME and ForFileName lower-case what they are
 * given and return pointers into those indexes, so callers own nothing and null means no match.
 * The checks at the end, for comic books, mail, uuencode headers and program names, keep their own
 * small sets and do not consult the rows.
 */
#include "pkg/filetypes/table.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <re2/re2.h>

#include "pkg/base/text.hpp"

namespace filetypes {

namespace {

// Icon-font code points (Material Icons, private-use area).
constexpr char32_t glyphArchive = 0xE149;
constexpr char32_t glyphDocument = 0xEEF2;
constexpr char32_t glyphCode = 0xE86F;
constexpr char32_t glyphTerminal = 0xEB8E;  // shell scripts and executables
constexpr char32_t glyphDatabase = 0xE1DB;
constexpr char32_t glyphKey = 0xE0DA;
constexpr char32_t glyphImage = 0xE3F4;
constexpr char32_t glyphAudio = 0xE3A1;
constexpr char32_t glyphVideo = 0xE02C;
// Builder uses neither this nor bgFolder: the folder entry has no extension, so tables() fills it
// in by hand.
constexpr char32_t glyphFolder = 0xE2C7;

// Background and accent colours.
constexpr uint32_t bgArchive = 0x3A2010;
constexpr uint32_t bgDocument = 0x282C34;
constexpr uint32_t bgCode = 0x162844;
constexpr uint32_t bgTerminal = 0x12321C;
constexpr uint32_t bgData = 0x103038;   // databases and keys
constexpr uint32_t bgMedia = 0x301C40;  // images, audio, video
constexpr uint32_t bgFolder = 0x3A3015;
// From here on the constants are accents. They have the same plain integer type as the backgrounds
// above, so the compiler does not notice one passed in place of the other.
constexpr uint32_t orange = 0xDB6D28;
constexpr uint32_t silver = 0xC9D1D9;
constexpr uint32_t green = 0x3FB950;
constexpr uint32_t red = 0xF85149;
constexpr uint32_t blue = 0x58A6FF;
constexpr uint32_t purple = 0xBC8CFF;
constexpr uint32_t grey = 0x8B949E;
constexpr uint32_t yellow = 0xD29922;
constexpr uint32_t cyan = 0x39C5CF;

// Badges that are not simply the extension in capitals.
std::string badgeFor(std::string_view ext) {
  // Needed where capitals alone would be too long or keep a dot: "tar.gz" would become "TAR.GZ"
  // and gets "TGZ" instead. Keys are matched exactly, so they must be spelled in lower case like
  // the extensions in buildRows. The views point at string literals, which outlive the map.
  static const std::unordered_map<std::string_view, std::string_view> exceptions = {
      {"tar.bz2", "TBZ"}, {"tbz2", "TBZ"},      {"tar.gz", "TGZ"}, {"tar.xz", "TXZ"},
      {"tar.zst", "TZST"}, {"qcow2", "QCOW"},   {"markdown", "MD"}, {"d.ts", "DTS"},
      {"swift", "SWFT"},  {"sqlite3", "SQL3"},
  };
  if (auto it = exceptions.find(ext); it != exceptions.end()) return std::string(it->second);
  return base::UpperASCII(ext);
}

// Collects rows in the order they are added. The helpers below fix the category, glyph and
// background for one group, so rows of a group look alike and a new row needs only its own texts,
// plus an accent where the group varies it.
struct Builder {
  std::vector<FileTypeInfo> rows;

  // Builds one complete row; the helpers all end here. The extension must be lower case without a
  // leading dot, because the lookups normalise their argument to that form and would not find a
  // row written otherwise. Background comes before accent, the reverse of the order in which the
  // fields are set below.
  void add(std::string_view ext, std::string_view mime, std::string_view desc, const FileCategory& cat,
           char32_t glyph, uint32_t bg, uint32_t accent) {
    FileTypeInfo r;
    r.Extension = ext;
    r.MIMEType = mime;
    r.Description = desc;
    r.Category = cat;
    r.BadgeText = badgeFor(ext);
    r.Glyph = base::UTF8(glyph);
    r.AccentColor = RGB(accent);
    r.BgColor = RGB(bg);
    rows.push_back(std::move(r));
  }
  void archive(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategoryArchive, glyphArchive, bgArchive, orange);
  }
  // The accent is the caller's choice, which lets related formats share a colour across vendors:
  // xlsx, ods and csv are green, pptx and odp orange.
  void document(std::string_view e, std::string_view m, std::string_view d, uint32_t accent) {
    add(e, m, d, CategoryDocument, glyphDocument, bgDocument, accent);
  }
  void code(std::string_view e, std::string_view m, std::string_view d, uint32_t accent) {
    add(e, m, d, CategorySourceCode, glyphCode, bgCode, accent);
  }
  // Looks exactly like executable() but stays in the source code category, so code that decides by
  // category still treats a shell script as text to read rather than as a program.
  void script(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategorySourceCode, glyphTerminal, bgTerminal, green);
  }
  void database(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategoryDatabase, glyphDatabase, bgData, cyan);
  }
  // Differs from database() only in category and glyph; the colours are the same.
  void key(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategorySecurityKey, glyphKey, bgData, cyan);
  }
  void image(std::string_view e, std::string_view m, std::string_view d, uint32_t accent = purple) {
    add(e, m, d, CategoryImage, glyphImage, bgMedia, accent);
  }
  void audio(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategoryAudio, glyphAudio, bgMedia, purple);
  }
  void video(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategoryVideo, glyphVideo, bgMedia, purple);
  }
  void executable(std::string_view e, std::string_view m, std::string_view d) {
    add(e, m, d, CategoryExecutable, glyphTerminal, bgTerminal, green);
  }
};

// The order of the rows matters wherever several share a MIME type, since the first one added
// answers for that type in ByMIME. The main extension therefore goes before its variants: "tar.gz"
// before "tgz", "jpg" before "jpeg", "ts" before "d.ts". Extensions must be unique, because a
// second row with the same one would appear in extensionRows() but never be found by ByExtension.
std::vector<FileTypeInfo> buildRows() {
  Builder b;
  b.archive("tar.bz2", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive");
  b.archive("tbz", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive");
  b.archive("tbz2", "application/x-bzip-compressed-tar", "BZip2 Compressed Tar Archive");
  b.archive("tar.gz", "application/x-compressed-tar", "GZip Compressed Tar Archive");
  b.archive("tgz", "application/x-compressed-tar", "GZip Compressed Tar Archive");
  b.archive("tar.xz", "application/x-xz-compressed-tar", "XZ Compressed Tar Archive");
  b.archive("txz", "application/x-xz-compressed-tar", "XZ Compressed Tar Archive");
  b.archive("tar.zst", "application/x-zstd-compressed-tar", "Zstandard Tar Archive");
  b.archive("tzst", "application/x-zstd-compressed-tar", "Zstandard Tar Archive");
  b.archive("tar", "application/x-tar", "Tar Archive");
  b.archive("zip", "application/zip", "Zip Archive");
  b.archive("7z", "application/x-7z-compressed", "7-Zip Archive");
  b.archive("rar", "application/vnd.rar", "RAR Archive");
  b.archive("bz2", "application/x-bzip2", "BZip2 Compressed File");
  b.archive("gz", "application/gzip", "GZip Compressed File");
  b.archive("xz", "application/x-xz", "XZ Compressed File");
  b.archive("zst", "application/zstd", "Zstandard Compressed File");
  b.archive("iso", "application/x-cd-image", "ISO Disc Image");
  b.archive("cpio", "application/x-cpio", "CPIO Archive");
  b.archive("dmg", "application/x-apple-diskimage", "Apple Disk Image");
  b.archive("cab", "application/vnd.ms-cab-compressed", "Windows Cabinet Archive");
  b.archive("lzh", "application/x-lzh-compressed", "LHA Archive");
  b.archive("lha", "application/x-lzh-compressed", "LHA Archive");
  b.archive("deb", "application/vnd.debian.binary-package", "Debian Package");
  b.archive("rpm", "application/x-rpm", "RPM Package");
  b.archive("apk", "application/vnd.android.package-archive", "Android Package");
  b.archive("pkg", "application/x-newton-compatible-pkg", "macOS Installer Package");
  // Disk images count as archives, here as with iso and dmg above, so anything that acts on the
  // archive category gets them too.
  b.archive("vmdk", "application/x-vmdk-disk", "VMware Disk Image");
  b.archive("vhd", "application/x-vhd-disk", "Virtual Hard Disk Image");
  b.archive("vhdx", "application/x-vhdx-disk", "Hyper-V Virtual Hard Disk Image");
  b.archive("qcow2", "application/x-qemu-disk", "QEMU Disk Image");

  b.document("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Word Document", silver);
  b.document("doc", "application/msword", "Word 97-2003 Document", silver);
  b.document("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "Excel Spreadsheet", green);
  b.document("xls", "application/vnd.ms-excel", "Excel 97-2003 Spreadsheet", green);
  b.document("pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "PowerPoint Presentation", orange);
  b.document("ppt", "application/vnd.ms-powerpoint", "PowerPoint 97-2003 Presentation", orange);
  b.document("pdf", "application/pdf", "PDF Document", red);
  b.document("odt", "application/vnd.oasis.opendocument.text", "OpenDocument Text", silver);
  b.document("ods", "application/vnd.oasis.opendocument.spreadsheet", "OpenDocument Spreadsheet", green);
  b.document("odp", "application/vnd.oasis.opendocument.presentation", "OpenDocument Presentation", orange);
  b.document("rtf", "application/rtf", "Rich Text Document", silver);
  b.document("txt", "text/plain", "Plain Text Document", silver);
  b.document("md", "text/markdown", "Markdown Document", blue);
  b.document("markdown", "text/markdown", "Markdown Document", blue);
  b.document("csv", "text/csv", "CSV Spreadsheet", green);
  b.document("tsv", "text/tab-separated-values", "TSV Spreadsheet", green);
  b.document("epub", "application/epub+zip", "EPUB Book", purple);
  // Shares text/plain with txt and must stay after it; placed first, it would make ByMIME describe
  // all plain text as "Log File".
  b.document("log", "text/plain", "Log File", grey);

  b.code("go", "text/x-go", "Go Source", blue);
  b.code("rs", "text/rust", "Rust Source", orange);
  b.code("c", "text/x-csrc", "C Source", blue);
  b.code("h", "text/x-chdr", "C Header", blue);
  b.code("cpp", "text/x-c++src", "C++ Source", blue);
  b.code("hpp", "text/x-c++hdr", "C++ Header", blue);
  b.code("py", "text/x-python", "Python Script", yellow);
  b.code("js", "application/javascript", "JavaScript File", yellow);
  b.code("mjs", "application/javascript", "JavaScript Module", yellow);
  b.code("ts", "application/typescript", "TypeScript File", blue);
  b.code("d.ts", "application/typescript", "TypeScript Declaration", blue);
  b.code("jsx", "text/jsx", "JavaScript JSX File", cyan);
  b.code("tsx", "text/tsx", "TypeScript JSX File", cyan);
  b.code("html", "text/html", "HTML Document", orange);
  b.code("htm", "text/html", "HTML Document", orange);
  b.code("css", "text/css", "CSS Stylesheet", blue);
  b.code("scss", "text/x-scss", "Sass Stylesheet", purple);
  b.code("java", "text/x-java", "Java Source", red);
  b.code("kt", "text/x-kotlin", "Kotlin Source", purple);
  b.code("swift", "text/x-swift", "Swift Source", orange);
  b.code("php", "application/x-php", "PHP Script", purple);
  b.code("rb", "application/x-ruby", "Ruby Script", red);
  // sh, bash and zsh have one MIME type between them, so a lookup by that type says "Shell Script"
  // whichever shell the file is for.
  b.script("sh", "application/x-sh", "Shell Script");
  b.script("bash", "application/x-sh", "Bash Script");
  b.script("zsh", "application/x-sh", "Zsh Script");
  // Filed under databases, with their glyph and colours, although it is a text script like its
  // neighbours.
  b.database("sql", "application/sql", "SQL Script");
  b.code("json", "application/json", "JSON Document", yellow);
  b.code("yaml", "application/x-yaml", "YAML Document", red);
  b.code("yml", "application/x-yaml", "YAML Document", red);
  b.code("toml", "application/toml", "TOML Document", orange);
  b.code("xml", "application/xml", "XML Document", orange);
  b.code("lua", "text/x-lua", "Lua Script", blue);
  b.code("zig", "text/x-zig", "Zig Source", orange);

  b.database("sqlite", "application/vnd.sqlite3", "SQLite Database");
  b.database("sqlite3", "application/vnd.sqlite3", "SQLite Database");
  b.database("db", "application/x-database", "Database File");

  b.key("pem", "application/x-pem-file", "PEM Certificate or Key");
  b.key("key", "application/x-pem-key", "Private Key");
  b.key("pub", "application/x-ssh-public-key", "Public Key");
  b.key("crt", "application/x-x509-ca-cert", "X.509 Certificate");
  b.key("cer", "application/pkix-cert", "X.509 Certificate (DER)");
  b.key("p12", "application/x-pkcs12", "PKCS #12 Keystore");

  b.image("png", "image/png", "PNG Image");
  b.image("jpg", "image/jpeg", "JPEG Image");
  b.image("jpeg", "image/jpeg", "JPEG Image");
  b.image("gif", "image/gif", "GIF Image");
  b.image("svg", "image/svg+xml", "SVG Image");
  b.image("webp", "image/webp", "WebP Image");
  b.image("bmp", "image/bmp", "BMP Image");
  b.image("ico", "image/vnd.microsoft.icon", "Windows Icon");
  b.image("tiff", "image/tiff", "TIFF Image");
  b.image("heic", "image/heic", "HEIC Image");
  // The one image row that overrides the default purple accent.
  b.image("psd", "image/vnd.adobe.photoshop", "Photoshop Document", blue);

  b.audio("mp3", "audio/mpeg", "MP3 Audio");
  b.audio("wav", "audio/wav", "WAVE Audio");
  b.audio("flac", "audio/flac", "FLAC Audio");
  b.audio("ogg", "audio/ogg", "Ogg Audio");
  b.audio("m4a", "audio/mp4", "MPEG-4 Audio");
  b.audio("aac", "audio/aac", "AAC Audio");

  b.video("mp4", "video/mp4", "MPEG-4 Video");
  b.video("mkv", "video/x-matroska", "Matroska Video");
  b.video("mov", "video/quicktime", "QuickTime Movie");
  b.video("avi", "video/x-msvideo", "AVI Video");
  b.video("webm", "video/webm", "WebM Video");

  b.executable("exe", "application/vnd.microsoft.portable-executable", "Windows Executable");
  b.executable("bin", "application/octet-stream", "Binary Executable");
  b.executable("app", "application/x-macapp", "macOS Application");
  b.executable("msi", "application/x-msi", "Windows Installer Package");
  // The move is needed: rows is a member of a local object, not a local itself, so a plain return
  // would copy the whole vector.
  return std::move(b.rows);
}

// Everything the lookups share. The maps hold copies of the rows, so a pointer from ByExtension
// does not point into rows, and the same type found by extension and by MIME type has two
// different addresses. Compare entries by their fields, not by pointer.
struct Tables {
  std::vector<FileTypeInfo> rows;
  std::unordered_map<std::string, FileTypeInfo> byExt;
  std::unordered_map<std::string, FileTypeInfo> byMIME;
  FileTypeInfo folder;
  // Length in bytes of the longest extension in byExt, at present 8 for "markdown". ForFileName
  // uses it to skip endings that cannot match.
  size_t longestExt = 0;
};

// Builds the tables on the first call; the language makes that initialisation run once even when
// several threads arrive together. Nothing changes them afterwards, so references and pointers
// into them stay valid until the program exits and can be read from any thread without a lock.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.rows = buildRows();
    t.folder.Extension = "";
    t.folder.MIMEType = "inode/directory";
    t.folder.Description = "Folder";
    t.folder.Category = CategoryFolder;
    t.folder.BadgeText = "DIR";
    t.folder.Glyph = base::UTF8(glyphFolder);
    t.folder.AccentColor = RGB(yellow);
    t.folder.BgColor = RGB(bgFolder);

    // Goes in before the rows, so the folder entry would keep this name even if a row claimed it.
    // It is not in rows or byExt, which leaves ByMIME and folderInfo() as the ways to reach it.
    t.byMIME.emplace("inode/directory", t.folder);
    for (const auto& r : t.rows) {
      t.byExt.emplace(r.Extension, r);
      t.longestExt = std::max(t.longestExt, r.Extension.size());
      // Build order decides which row keeps a shared MIME type: the first.
      if (!r.MIMEType.empty()) t.byMIME.emplace(r.MIMEType, r);
    }
    // Legacy and alternative names that desktops still report.
    const std::pair<const char*, const char*> aliases[] = {
        {"application/x-zip-compressed", "zip"}, {"application/x-rar", "rar"},
        {"application/x-bzip", "bz2"},           {"application/x-gzip", "gz"},
        {"text/x-python-script", "py"},          {"text/javascript", "js"},
    };
    // Runs after the loop because it copies finished entries out of byExt. at() throws when the
    // extension has no row, so removing such a row means removing its alias as well. The copy
    // keeps the row's own MIME type: looking up "text/javascript" gives an entry whose MIMEType is
    // "application/javascript".
    for (auto [mime, ext] : aliases) t.byMIME.insert_or_assign(mime, t.byExt.at(ext));
    return t;
  }();
  return t;
}

}  // namespace

// These accessors return references to the shared tables, not copies. Only this one keeps the
// build order; the two maps below iterate in no useful order.
const std::vector<FileTypeInfo>& extensionRows() { return tables().rows; }
const std::unordered_map<std::string, FileTypeInfo>& extensionTable() { return tables().byExt; }
const std::unordered_map<std::string, FileTypeInfo>& mimeIndex() { return tables().byMIME; }
const FileTypeInfo& folderInfo() { return tables().folder; }

// Takes the extension alone, with or without one leading dot and in any case: ".PNG" finds "png".
// Compound extensions match only as a whole, so "tar.gz" is found but "backup.tar.gz" is not;
// ForFileName handles full names. An empty string gives null, as no row has an empty extension.
const FileTypeInfo* ByExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const auto& m = tables().byExt;
  auto it = m.find(base::LowerASCII(ext));
  return it == m.end() ? nullptr : &it->second;
}

const FileTypeInfo* ByMIME(std::string_view mime) {
  // Parameters are cut off before trimming, so that a space in front of the semicolon goes too: "
  // Text/HTML ; charset=utf-8" becomes "Text/HTML" and then finds "text/html".
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.front()))) mime.remove_prefix(1);
  while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.remove_suffix(1);
  const auto& m = tables().byMIME;
  auto it = m.find(base::LowerASCII(mime));
  return it == m.end() ? nullptr : &it->second;
}

// Works on the name only and never looks at the disk. Folders in front are dropped first, so a dot
// in a folder name cannot pass for an extension; a path ending in a slash leaves an empty name and
// gives null. For "/a/Backup.TAR.GZ" the first dot leaves "tar.gz", which matches before "gz" is
// tried. A file called just ".png" has no extension here, while ".x.png" is a PNG.
const FileTypeInfo* ForFileName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string low = base::LowerASCII(name);
  const auto& t = tables();
  // Try each dot from the left, so the longest extension wins; a leading dot
  // is a hidden file's name, not an extension.
  for (size_t i = 1; i < low.size(); ++i) {
    if (low[i] != '.') continue;
    std::string_view ext = std::string_view(low).substr(i + 1);
    // Only a shortcut that saves building and hashing a string. In "my.photo.png" the first
    // ending, "photo.png", has 9 bytes against a limit of 8 and is skipped; the loop goes on to
    // "png". A final dot leaves an empty ending, which matches nothing.
    if (ext.size() > t.longestExt) continue;
    if (auto it = t.byExt.find(std::string(ext)); it != t.byExt.end()) return &it->second;
  }
  return nullptr;
}

// Comic books are kept apart from the rows: each is an ordinary archive under another extension,
// and ByExtension returns null for all four.
const std::unordered_map<std::string, ArchiveKind>& comicBookKinds() {
  static const std::unordered_map<std::string, ArchiveKind> m = {
      {"cbz", ArchiveKind::Zip}, {"cbt", ArchiveKind::Tar}, {"cb7", ArchiveKind::SevenZip}, {"cbr", ArchiveKind::Rar},
  };
  return m;
}

// Ignores case but, unlike ByExtension, does not strip a leading dot: "CBZ" gives Zip, ".cbz"
// gives nothing.
std::optional<ArchiveKind> comicBookKind(std::string_view ext) {
  const auto& m = comicBookKinds();
  auto it = m.find(base::LowerASCII(ext));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Also expects the extension without its dot, in any case.
bool isMailExtension(std::string_view ext) {
  static const std::unordered_set<std::string> s = {"eml", "mime"};
  return s.contains(base::LowerASCII(ext));
}

// Recognises the opening line of uuencoded data: "begin", one space, three or four octal digits,
// one space and the start of a name. "begin 644 a.txt" matches; "begin 64 a.txt" and "begin 689
// a.txt" do not. The match is tied to the start of the text, so pass a single line with nothing
// before it.
bool isUuencodeHeader(std::string_view line) {
  // Compiled once and kept, since compiling the pattern costs far more than matching a line.
  // Matching with a constant RE2 is fine from several threads.
  static const RE2 re(R"(^begin [0-7]{3,4} \S)");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}

// Compares the exact name, case included: "wish" is in the set, "Wish", "/usr/bin/wish" and
// "javaw.exe" are not. Callers must strip folders and suffixes first.
bool isProgramName(std::string_view name) {
  static const std::unordered_set<std::string_view> s = {"osascript", "wish", "pythonw", "javaw"};
  return s.contains(name);
}

}  // namespace filetypes

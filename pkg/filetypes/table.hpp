// The built-in file-type tables: 117 rows keyed by extension, an index by
// MIME type (with a folder row and a few aliases), the comic-book archive
// kinds, the mail-message extensions, the uuencode header test and the set
// of program names.
//
// The tables are built once, on first use, and are read-only afterwards, so
// any thread may read them without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/filetypes/types.hpp"

namespace filetypes {

// Every row of the extension table, in the order it is built.
const std::vector<FileTypeInfo>& extensionRows();
// Extension (lower case, no dot) -> row; each key equals its row's Extension.
const std::unordered_map<std::string, FileTypeInfo>& extensionTable();
// MIME type -> row: "inode/directory" -> the folder row, then each row under
// its MIME type (the first row in build order keeps a shared type), then the
// aliases of legacy names.
const std::unordered_map<std::string, FileTypeInfo>& mimeIndex();
// The row shown for a folder.
const FileTypeInfo& folderInfo();

// The row for an extension; case and one leading dot are ignored. nullptr when unknown.
const FileTypeInfo* ByExtension(std::string_view ext);
// The row for a MIME type; case, parameters (";charset=...") and blanks are
// ignored. nullptr when unknown.
const FileTypeInfo* ByMIME(std::string_view mime);
// The row for a file name by its longest known extension ("a.tar.gz" is
// tar.gz, "x.d.ts" is d.ts). nullptr when none is known.
const FileTypeInfo* ForFileName(std::string_view name);

// Comic-book archive extension (cbz, cbt, cb7, cbr) -> the archive inside.
std::optional<ArchiveKind> comicBookKind(std::string_view ext);
const std::unordered_map<std::string, ArchiveKind>& comicBookKinds();
// True for the extensions of single mail messages (eml, mime).
bool isMailExtension(std::string_view ext);
// True when line is the first line of a uuencoded file: "begin", a three- or
// four-digit octal mode, a space and the start of a name.
bool isUuencodeHeader(std::string_view line);
// True for the names of programs that run scripts or windowed interpreters
// (osascript, wish, pythonw, javaw).
bool isProgramName(std::string_view name);

}  // namespace filetypes

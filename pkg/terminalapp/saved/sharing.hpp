// The pure side of sharing and importing saved connections: what a saved
// connection gives away, the share file's name, the lines an offer shows,
// the connection an accepted share becomes, the bounded reading of a share
// file and the writing of one into the share folder. No App, no dialogs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/telnetrec/shared.hpp"
#include "pkg/terminalapp/saved/saved.hpp"

namespace terminalapp {

// The share folder's name inside the temporary folder.
inline constexpr std::string_view kShareFolder = "quindle-terminal-share";
// One more byte than a share file may have, so an oversized one reads as
// too big rather than cut.
inline constexpr size_t kShareReadLimit = telnetrec::kMaxSharedFile + 1;

// The Shared of c: no TLS for a WebSocket connection, the default port as
// 0, xterm as no emulation for telnet; never the TLS files.
telnetrec::Shared sharedOf(const savedConn& c);
// The name (else the host) made safe as a file name, with ".qdterminal".
std::string shareFileName(const savedConn& c);
// The offer's description lines, joined by line feeds.
std::string sharedDetails(const telnetrec::Shared& s);
// The new connection an accepted share becomes (no identifier, no TLS
// files): default ports filled in, the emulation from the share, else from
// its WebSocket address, else xterm; exactly "prestelplus" becomes xterm.
savedConn savedFromShared(const telnetrec::Shared& s);

// The share dialog's message: what the file and the link hold (the offer's
// lines), a warning when the address has a query, then the link in pieces
// that fit the dialog.
std::string shareMessage(const telnetrec::Shared& s, const std::string& link);

// What "Share…" tells once it wrote the share file at path: the file's
// whole path, in pieces that fit the dialog (broken after a "/" where one
// is near), and where to take it from; or, when its folder could not be
// shown, revealErr's text and the path.
std::string sharedFileMessage(const std::string& path, const base::Error& revealErr = {});

// TMPDIR, or /tmp when it is unset or empty, with kShareFolder.
std::string shareFolder();
// Writes data as dir/name at mode 0600. The folder is made at 0700 when
// missing; an existing one must be a real folder of this user (not a link,
// never followed) and is set to 0700. The file goes under a temporary
// name, opened O_EXCL|O_NOFOLLOW, and is renamed into place, so no link
// planted in the folder is ever written through. The file's path.
base::Result<std::string> writeShareFile(const std::string& dir, std::string_view name, std::string_view data);
// Writes a share file where the user chose to save it: created at 0644
// (less the umask), an existing regular file emptied and overwritten;
// anything else there (a FIFO, a device, a folder) is refused without
// blocking or writing.
base::Error writeSavedShare(const std::string& path, std::string_view data);
// The first kShareReadLimit bytes of a regular file, opened without
// blocking: a FIFO or a device is refused at once with "not a regular file".
base::Result<std::string> readShareFile(const std::string& path);

}  // namespace terminalapp

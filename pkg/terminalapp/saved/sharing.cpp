/*
 * Turns a saved connection into the form given to others and back, builds the texts shown about
 * it, and moves share files to and from disk. sharedOf leaves out what the receiving side can
 * derive, and savedFromShared puts it back, so the two must agree on default ports and emulation.
 * The file functions handle plain bytes and know nothing of the format inside. No state is kept
 * between calls, and system failures come back as errors carrying the errno text.
 */
#include "pkg/terminalapp/saved/sharing.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/terminal/net/websocket.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/telnetrec/text.hpp"

namespace terminalapp {
namespace {

// Takes errno as a value, so a caller can save it before a cleanup call overwrites it.
base::Error sysError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// Closes a descriptor when it goes.
struct FdGuard {
  // -1 means there is nothing to close; writeSavedShare sets it back to -1 when it closes the
  // descriptor itself.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

telnetrec::Shared sharedOf(const savedConn& c) {
  telnetrec::Shared s;
  s.Name = c.Name;
  s.Host = c.Host;
  s.Port = c.Port;
  s.Emulation = c.Emulation;
  s.FullSpeed = c.FullSpeed;
  s.WebSocket = c.WebSocket;
  // A WebSocket address already tells TLS by its scheme, so the flag is dropped. This has to come
  // before the port test below, which reads s.TLS.
  s.TLS = c.TLS && c.WebSocket.empty();
  // Port 0 stands for the default that savedFromShared restores: 23 without TLS, 992 with it. Port
  // 23 with TLS stays 23, since a 0 there would come back as 992.
  if ((s.Port == 23 && !s.TLS) || (s.Port == 992 && s.TLS)) s.Port = 0;
  if (s.Emulation == "xterm" && s.WebSocket.empty()) s.Emulation.clear();
  return s;
}

std::string shareFileName(const savedConn& c) {
  std::string n(telnetrec::trimSpace(c.Name.empty() ? c.Host : c.Name));
  // The cast keeps UTF-8 bytes above 0x7f from comparing as negative and being replaced as control
  // characters.
  for (char& ch : n)
    if (static_cast<unsigned char>(ch) < 0x20 || std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos)
      ch = '-';
  // Trims after the replacement, so no name starts with a dot and becomes a hidden file. For "..."
  // nothing is found, n ends up empty and the fallback name is used.
  size_t b = n.find_first_not_of(". "), e = n.find_last_not_of(". ");
  n = b == std::string::npos ? std::string() : n.substr(b, e - b + 1);
  if (n.empty()) n = "connection";
  return n + ".qdterminal";
}

std::string sharedDetails(const telnetrec::Shared& s) {
  std::string out;
  if (!s.Name.empty()) out += "Name: " + s.Name + "\n";
  if (!s.WebSocket.empty()) {
    out += "Address: " + s.WebSocket;
  } else {
    std::string a = fmt::format("{}:{}", s.Host, s.Port ? s.Port : s.defaultPort());
    out += s.TLS ? "Address: telnets://" + a + " (over TLS)" : "Address: " + a;
  }
  // The line feed leads here because the address line ends without one; the whole text thus has no
  // trailing line feed.
  out += "\nEmulation: " + terminal::registry::EmulationLabel(s.Emulation.empty() ? "xterm" : s.Emulation);
  if (s.FullSpeed) out += "\nFull speed: yes";
  return out;
}

savedConn savedFromShared(const telnetrec::Shared& s) {
  savedConn c;
  c.Name = s.Name;
  c.Host = s.Host;
  c.FullSpeed = s.FullSpeed;
  c.WebSocket = s.WebSocket;
  c.TLS = s.TLS;
  c.Port = s.Port ? s.Port : s.defaultPort();
  c.Emulation = s.Emulation;
  if (c.Emulation.empty() && !c.WebSocket.empty())
    if (auto w = terminal::net::WebSocketAddress(c.WebSocket)) c.Emulation = w->Emulation;
  if (c.Emulation.empty() || c.Emulation == "prestelplus") c.Emulation = "xterm";
  return c;
}

std::string shareFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  return base + "/" + std::string(kShareFolder);
}

// After the folder is opened, the checks and the writing go through its descriptor, so they
// concern the same folder even if the path is pointed elsewhere meanwhile.
base::Result<std::string> writeShareFile(const std::string& dir, std::string_view name, std::string_view data) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("the share folder {} can't be used: {}", dir, why));
  };
  // Missing parents are made as the folder is, 0700; existing ones are left
  // as they are (mkdir only answers EEXIST).
  std::filesystem::path upTo;
  // For /a/b/share this tries /, /a and /a/b in turn. Failures are ignored because the mkdir of
  // dir itself then reports a parent that is still missing.
  for (const auto& part : std::filesystem::path(dir).parent_path()) {
    upTo /= part;
    ::mkdir(upTo.c_str(), 0700);
  }
  // EEXIST passes here; what stands at the path is judged by the open and the fstat below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
  FdGuard d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return refuse(errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : std::strerror(errno));
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return refuse(std::strerror(errno));
  // Comes before fchmod, which would succeed for root on another user's folder and change it.
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  if (::fchmod(d.fd, 0700) != 0) return refuse(std::strerror(errno));

  uint8_t rnd[6] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return refuse(std::strerror(errno));
  // Six random bytes give twelve hex digits after the prefix; if that name is taken, O_EXCL makes
  // the open fail.
  std::string tmp = ".tmp-";
  for (uint8_t b : rnd) tmp += fmt::format("{:02x}", b);
  FdGuard f{::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return refuse(std::strerror(errno));
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from done. A result of 0 counts
  // as a failure, or the loop might not end.
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::unlinkat(d.fd, tmp.c_str(), 0);
      return base::Fail(sysError(fmt::format("write {}/{}", dir, name), e));
    }
    done += size_t(n);
  }
  std::string target(name);
  // Both names lie in the same folder, so the rename is atomic: a reader sees the former file or
  // the complete new one.
  if (::renameat(d.fd, tmp.c_str(), d.fd, target.c_str()) != 0) {
    int e = errno;
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return base::Fail(sysError(fmt::format("write {}/{}", dir, name), e));
  }
  return dir + "/" + target;
}

base::Error writeSavedShare(const std::string& path, std::string_view data) {
  // O_TRUNC is left out so that nothing is emptied before the type check. O_NONBLOCK makes opening
  // a FIFO without a reader fail at once, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  FdGuard f{::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644)};
  if (f.fd < 0) return sysError("open " + path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New(fmt::format("{} is not a regular file", path));
  if (::ftruncate(f.fd, 0) != 0) return sysError("write " + path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("write " + path, errno);
    done += size_t(n);
  }
  // Closed by hand because close can report a late write error, which the guard would drop. The
  // guard is disarmed first, so the descriptor isn't closed twice.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return sysError("close " + path, errno);
  return {};
}

base::Result<std::string> readShareFile(const std::string& path) {
  FdGuard f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Fail(sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));
  // The buffer sets the bound, not st_size, so a file that grows during the reading can't exceed
  // it.
  std::string out(kShareReadLimit, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read " + path, errno));
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

// A link is one word: the dialog's label would cut it at the card's edge.
// Shown in pieces that fit; "Copy link" copies it whole.
constexpr size_t kLinkPiece = 44;

namespace {

// text in lines of at most kLinkPiece bytes, each broken after its last "/"
// when there is one in the second half of the line (a path stays readable
// by its folders), else at the width.
std::string inPieces(std::string_view text) {
  std::string out;
  while (text.size() > kLinkPiece) {
    // With the last "/" at index 30 the cut is 31 and the slash ends the line; at index 10, below
    // 22, the line is cut at 44. The cut is at least 23, so the loop ends.
    size_t cut = text.substr(0, kLinkPiece).rfind('/');
    cut = cut != std::string_view::npos && cut >= kLinkPiece / 2 ? cut + 1 : kLinkPiece;
    out.append(text.substr(0, cut)).push_back('\n');
    text.remove_prefix(cut);
  }
  return out.append(text);
}

}  // namespace

std::string sharedFileMessage(const std::string& path, const base::Error& revealErr) {
  if (revealErr)
    return revealErr.Text() + "\n\nThe connection was written to this file all the same:\n" + inPieces(path);
  return "The connection was written to this file:\n" + inPieces(path) +
         "\n\nIts folder is open in the file manager: give the file to someone from there.";
}

std::string shareMessage(const telnetrec::Shared& s, const std::string& link) {
  std::string m =
      "Give this connection to someone, as a file or as this link. It holds the address and the emulation, "
      "not a password.";
  // The address goes as it stands, query included (a server may need it),
  // so a token in it goes too: say so plainly.
  std::string addr = s.WebSocket.empty() ? s.Host : s.WebSocket;
  if (addr.find('?') != std::string::npos)
    m += "\n\nThe address's query (after \"?\") is shared as it stands, and it may grant access to the "
         "server: share it only with someone you would give that access.";
  m += "\n\nThe file and the link hold exactly:\n" + sharedDetails(s) + "\n\n";
  // A link of 100 bytes becomes lines of 44, 44 and 12, with a line feed before each but the
  // first.
  for (size_t i = 0; i < link.size(); i += kLinkPiece) {
    if (i) m += "\n";
    m += link.substr(i, kLinkPiece);
  }
  return m;
}

}  // namespace terminalapp

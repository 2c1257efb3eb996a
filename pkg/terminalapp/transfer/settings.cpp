/*
 * Settings travel from JSON text to an xferSettings, back to text and onto disk, and from there
 * into the options a transfer runs with. Loading never reports failure: whatever goes wrong, the
 * caller gets usable values. Saving does report errors, and it puts a whole new file in place of
 * the old one, so a reader does not meet a half-written one.
 */
#include "pkg/terminalapp/transfer/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "drivekit/json/json.hpp"
#include "pkg/base/deadline.hpp"

namespace terminalapp {

namespace {
// The position here is the case number in decode: zmodem_window, at index 1, is read by case 1.
// Inserting a name in the middle means renumbering the cases after it.
constexpr std::array<std::string_view, 9> kNames = {
    "timeout_seconds", "zmodem_window",   "zmodem_compress",  "kermit_eight_bit",    "kermit_short_packets",
    "kermit_no_window", "last_receive_dir", "telesoftware_eol", "android_local_shell",
};

// An error can leave s partly filled, so loadSettings passes a copy.
base::Error decode(const json::Node& root, xferSettings& s) {
  return json::DecodeObject(root, kNames, [&](int i, const json::Node& v) -> base::Error {
    switch (i) {
      case 0: return json::DecodeInt(v, s.TimeoutSeconds);
      case 1: {
        // Null leaves the window unset, which optionsFrom turns into 32768; a stored 0 stays a
        // real 0.
        if (v.kind == json::Kind::Null) return {};
        int64_t w = 0;
        if (auto e = json::DecodeInt(v, w)) return e;
        s.ZModemWindow = w;
        return {};
      }
      case 2: return json::DecodeBool(v, s.ZModemCompress);
      case 3: return json::DecodeBool(v, s.KermitEightBit);
      case 4: return json::DecodeBool(v, s.KermitShort);
      case 5: return json::DecodeBool(v, s.KermitNoWindow);
      case 6: return json::DecodeString(v, s.LastReceiveDir);
      case 7: return json::DecodeString(v, s.TelesoftwareEOL);
      case 8: return json::DecodeBool(v, s.LocalShell);
    }
    return {};
  });
}
}  // namespace

xferSettings loadSettings(const std::string& path) {
  xferSettings s;
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    // Inserting the buffer of an empty file sets failbit, so an empty file ends at the defaults
    // too, as does text above 1048576 bytes.
    std::stringstream text;
    // The file is ours and small; a huge one is not a settings file.
    if (in && (text << in.rdbuf()) && text.str().size() <= (1 << 20)) {
      if (auto root = json::Parse(text.str())) {
        // Decoding into a copy makes the load all or nothing: one bad member drops the whole
        // file's values.
        xferSettings read = s;
        if (!decode(*root, read)) s = read;
      }
    }
  }
  // Runs on every path, so a stored 0 or -5 becomes 10 and optionsFrom gets a positive timeout.
  if (s.TimeoutSeconds <= 0) s.TimeoutSeconds = 10;
  return s;
}

std::string encodeSettings(const xferSettings& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("timeout_seconds"), w.Int(s.TimeoutSeconds);
  // Tests whether a value is present, not what it is, so a window of 0 is written and survives the
  // next load.
  if (s.ZModemWindow) w.Key("zmodem_window"), w.Int(*s.ZModemWindow);
  if (s.ZModemCompress) w.Key("zmodem_compress"), w.Bool(true);
  if (s.KermitEightBit) w.Key("kermit_eight_bit"), w.Bool(true);
  if (s.KermitShort) w.Key("kermit_short_packets"), w.Bool(true);
  if (s.KermitNoWindow) w.Key("kermit_no_window"), w.Bool(true);
  if (!s.LastReceiveDir.empty()) w.Key("last_receive_dir"), w.String(s.LastReceiveDir);
  if (!s.TelesoftwareEOL.empty()) w.Key("telesoftware_eol"), w.String(s.TelesoftwareEOL);
  if (s.LocalShell) w.Key("android_local_shell"), w.Bool(true);
  w.EndObject();
  return w.Take();
}

base::Error saveSettings(const std::string& path, const xferSettings& s) {
  if (path.empty()) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return base::Error::Wrap("make the folder", base::Error::New(ec.message()));
  }
  std::string text = encodeSettings(s);
  // The temporary file sits beside the target, which keeps the rename within one folder.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return base::Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
  // mkstemp creates the file as 0600; this widens it whatever the umask.
  fchmod(fd, 0644);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Saved first because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error::New(fmt::format("write {}: {}", path, std::strerror(err ? err : EIO)));
    }
    off += size_t(n);
  }
  // The rename is tried only when close succeeded, since a write error may show up only there.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("write {}: {}", path, std::strerror(err)));
  }
  return {};
}

filexfer::Options optionsFrom(const xferSettings& s) {
  filexfer::Options o;
  auto secs = std::chrono::seconds(s.TimeoutSeconds);
  o.Timeout = secs;
  // Six times the timeout but at least a minute: 10 gives 60 seconds, 20 gives 120.
  o.StartTimeout = std::max<filexfer::Duration>(6 * secs, std::chrono::seconds(60));
  o.Window = int(s.ZModemWindow.value_or(32768));
  o.Compress = s.ZModemCompress;
  o.Kermit.Packet = s.KermitShort ? 90 : 0;
  o.Kermit.Window = s.KermitNoWindow ? 1 : 0;
  o.Kermit.EightBit = s.KermitEightBit;
  return o;
}

// Units are powers of 1024: 10239 stays "10239 bytes", 10240 becomes "10.0 KB" and 1536000 becomes
// "1500.0 KB".
std::string sizeText(int64_t n) {
  if (n < 10240) return fmt::format("{} bytes", n);
  if (n < 10485760) return fmt::format("{:.1f} KB", double(n) / 1024);
  return fmt::format("{:.1f} MB", double(n) / 1048576);
}

}  // namespace terminalapp

// The transfer settings file and what it turns into: the engines' options,
// and the byte counts the transfer dialogs show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/filexfer/options.hpp"

namespace terminalapp {

// quindle/terminal-app-transfers.json in the user's configuration folder.
struct xferSettings {
  int64_t TimeoutSeconds = 10;          // timeout_seconds; 0 or less reads as 10
  std::optional<int64_t> ZModemWindow;  // zmodem_window; absent = 32768, 0 = no window
  bool ZModemCompress = false;          // zmodem_compress
  bool KermitEightBit = false;          // kermit_eight_bit
  bool KermitShort = false;             // kermit_short_packets
  bool KermitNoWindow = false;          // kermit_no_window
  std::string LastReceiveDir;           // last_receive_dir; empty = the Downloads folder
  std::string TelesoftwareEOL;          // telesoftware_eol: "lf", "crlf"; empty = CR
  bool LocalShell = false;              // android_local_shell: kept as read, never cleared
  bool operator==(const xferSettings&) const = default;
};

// The settings in path; the defaults for what is missing, unreadable or
// malformed (members read before a syntax error are not kept).
xferSettings loadSettings(const std::string& path);
// The file's text: indented by two spaces, no final line feed, members in
// field order with the optional ones left out at their defaults.
std::string encodeSettings(const xferSettings& s);
// Writes the file (its folder made with parents, 0755; the file 0644)
// through a temporary file renamed over it. Errors are returned for the log
// and tests; callers carry on with the settings in memory.
base::Error saveSettings(const std::string& path, const xferSettings& s);

// The engines' options from the settings; Progress unset.
filexfer::Options optionsFrom(const xferSettings& s);

// A byte count for people: "%d bytes" below 10240, "%.1f KB" below 10 MiB,
// else "%.1f MB".
std::string sizeText(int64_t n);

}  // namespace terminalapp

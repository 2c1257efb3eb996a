// Connection targets and the address grammar of the connect page and the
// command line: telnet://host:port?emulation=..., telnets://, ws://, wss://,
// bare host[:port].
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/terminalapp/local.hpp"

namespace terminalapp {

// The terminal type sent to a telnet host unless an address names another.
inline constexpr std::string_view kDefaultTerm = "XTERM-256COLOR";
// RFC 1091 limits a terminal type to 40 characters; longer `term` values
// are refused rather than cut.
inline constexpr size_t kMaxTermType = 40;
// The example in the empty-address message.
inline constexpr std::string_view kExampleAddress = "bbs.example.net:6512";

// One connection to open.
struct target {
  std::string Host;  // without brackets
  int Port = 0;      // 1..65535; 0 for a local shell
  std::string Term;
  std::string Emulation;
  bool FullSpeed = false;
  std::optional<shellChoice> Local;  // set for a local shell
  std::string WebSocket;             // the address to dial, for ws/wss
  bool TLS = false;
  std::string TLSCAFile;
  bool TLSSkipVerify = false;
  std::string TLSClientCert;
  std::string TLSClientKey;

  // How the target is named in titles and prompts.
  std::string label() const;
  bool encrypted() const;
  // host:port for dialling, with brackets around an IPv6 host.
  std::string addr() const;
  // The target written as an address.
  std::string url() const;

  friend bool operator==(const target&, const target&) = default;
};

// Merges the Port field into the address.
base::Result<std::string> withPort(std::string_view address, std::string_view port);
// The target an address describes; emulation and fullSpeed are the page's
// current choices, which the address's query keys override.
base::Result<target> parseAddress(std::string_view address, std::string_view emulation, bool fullSpeed);

// The offered emulations joined with ", " (every registry name but
// prestelplus).
std::string offeredList();

// Go-style %q: double quotes, backslash escapes for quotes, backslashes and
// anything that is not printable UTF-8.
std::string quote(std::string_view s);

}  // namespace terminalapp

#include "pkg/telnetrec/shared.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <utf8proc.h>

#include "pkg/base/quote.hpp"
#include "pkg/base/text.hpp"
#include "pkg/telnetrec/accessors.hpp"
#include "pkg/telnetrec/text.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminal/net/websocket.hpp"

namespace telnetrec {

namespace {

bool isValidIP(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isPrintable(utf8proc_int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The name's length in code points and its first character that can't be
// shown (-1 when none). A byte that is not UTF-8 counts as one U+FFFD,
// which can be shown (the writer puts U+FFFD in its place).
std::pair<size_t, utf8proc_int32_t> scanName(std::string_view s) {
  size_t count = 0;
  utf8proc_int32_t bad = -1;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeUTF8(s.substr(i), base::UTF8Errors::kByte);
    const auto c = static_cast<utf8proc_int32_t>(d.r);
    ++count;
    if (bad < 0 && !isPrintable(c)) bad = c;
    i += d.len;
  }
  return {count, bad};
}

base::Error noEmulation(std::string_view name) {
  return base::Error::New(fmt::format("there is no emulation {}", base::Quote(name)));
}

}  // namespace

base::Error checkHost(std::string_view host) {
  if (host.empty()) return base::Error::New("there is no host");
  std::string h(host);
  if (h.find('\0') == std::string::npos && isValidIP(h)) return {};
  auto notHost = [&] { return base::Error::New(fmt::format("{} isn't a host name", base::Quote(host))); };
  // glibc's resolver reads an IPv4 address written in other forms too
  // ("2130706433" is 127.0.0.1, "010.0.0.1" is 8.0.0.1): such a host would
  // be shown as one thing and connect to another.
  in_addr a4;
  if (h.find('\0') == std::string::npos && inet_aton(h.c_str(), &a4) != 0) return notHost();
  if (host.size() > kMaxHostName) return base::Error::New("the host name is longer than 253 characters");
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return notHost();
    for (char c : label) {
      if (!isLabelByte(c)) return notHost();
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

base::Error Shared::Check() const {
  if (auto err = checkHost(Host)) return err;
  if (Port < 0 || Port > 65535) return base::Error::New(fmt::format("the port {} isn't one", Port));
  auto [count, bad] = scanName(Name);
  if (count > kMaxSharedName) return base::Error::New("the name is longer than 80 characters");
  if (bad >= 0)
    return base::Error::New(fmt::format("the name holds a character that can't be shown (U+{:04X})", bad));
  if (!Emulation.empty() && !terminal::registry::ParseEmulation(Emulation).second) return noEmulation(Emulation);
  if (WebSocket.empty()) return {};
  if (TLS) return base::Error::New("a WebSocket connection isn't telnet over TLS: use a wss:// address");
  return checkWebSocket();
}

base::Error Shared::checkWebSocket() const {
  if (WebSocket.size() > kMaxWebSocketAddress)
    return base::Error::New(
        fmt::format("the WebSocket address is longer than {} characters", kMaxWebSocketAddress));
  for (char ch : WebSocket) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return base::Error::New("the WebSocket address holds a space or a control character");
  }
  auto target = terminal::net::WebSocketAddress(WebSocket);
  if (!target) return target.error();
  if (!terminal::registry::ParseEmulation(target->Emulation).second) return noEmulation(target->Emulation);
  // The cleaned address as a URL: the fragment is gone already, and the query
  // plays no part in where the connection goes.
  std::string_view u = target->URL;
  u = u.substr(0, u.find('?'));
  auto parsed = boost::urls::parse_uri_reference(u);
  if (!parsed) return base::Error::Wrap("the address can't be read", base::Error::New(parsed.error().message()));
  if (parsed->has_userinfo()) return base::Error::New("the WebSocket address holds a user name or password");
  std::string host(parsed->encoded_host_address());
  if (auto err = checkHost(host)) return err;
  if (!base::EqualFoldASCII(host, Host))
    return base::Error::New(fmt::format("the WebSocket address is on {}, not the host {}", base::Quote(host),
                                        base::Quote(Host)));
  return {};
}

Shared Shared::canonical() const {
  Shared s = *this;
  if (!s.Emulation.empty()) {
    s.Emulation = terminal::registry::ParseEmulation(s.Emulation).first;
    if (s.Emulation == "xterm" && s.WebSocket.empty()) s.Emulation.clear();
  }
  return s;
}

ConnectionRecord Shared::Record() const {
  unsigned char id[6];
  size_t got = 0;
  while (got < sizeof id) {
    ssize_t n = getrandom(id + got, sizeof id - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No secure random source: a guessable identifier is no option.
      std::fprintf(stderr, "telnetrec: getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  ConnectionRecord r;
  r.ID = fmt::format("shared-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3], id[4], id[5]);
  r.DisplayName = Name;
  r.Provider = "telnet";
  r.Endpoint.Host = Host;
  r.Auth.Method = "none";
  if (Port != 0 && Port != defaultPort()) r.Endpoint.Port = Port;
  SetTelnetTLS(&r, TLS);
  SetWebSocket(&r, WebSocket, Emulation);
  if (FullSpeed) r.Custom["full_speed"] = json::Value::Bool(true);
  return r;
}

Shared SharedFrom(const ConnectionRecord& r) {
  Shared s;
  s.Name = r.DisplayName;
  s.Host = r.Endpoint.Host;
  s.TLS = TelnetTLS(&r);
  s.Port = r.Endpoint.Port;
  if (s.Port == s.defaultPort()) s.Port = 0;
  s.Emulation = TelnetEmulation(&r);
  s.WebSocket = WebSocketURL(&r);
  if (auto it = r.Custom.find("full_speed"); it != r.Custom.end() && it->second.kind == json::Kind::Bool)
    s.FullSpeed = it->second.flag;
  return s;
}

}  // namespace telnetrec

// The address grammar. Texts and their order of checks follow what the
// connect page shows under its fields; every failure returns no target.
#include "pkg/terminalapp/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/net/websocket.hpp"
#include "pkg/terminal/registry/registry.hpp"

namespace terminalapp {
namespace {

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

// A decimal port 1..65535; digits only (no sign, no spaces).
std::optional<int> parsePort(std::string_view s) {
  // Digits and length are checked before the conversion, so the largest possible text, 99999, fits
  // an int and the from_chars result needs no check of its own. Leading zeros pass: "023" reads as
  // 23.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

base::Error badPort(std::string_view p) { return fail(fmt::format("port {} isn't a number from 1 to 65535", quote(p))); }

// Host and port joined, brackets around a host holding a colon.
std::string join(std::string_view host, std::string_view port) {
  // A colon in the host means an IPv6 address, whose last group would otherwise read as the port:
  // "::1" and "23" give "[::1]:23". The host must come in without brackets, or they would be
  // doubled.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string stripBrackets(std::string_view h) {
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  // The second empty test matters for a lone "[", which is already used up by the line above;
  // back() on an empty view is undefined.
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

// withPort's merge of a host-and-port text with the Port field's text.
base::Result<std::string> mergePort(std::string_view h, std::string_view p) {
  auto hp = terminal::net::SplitHostPort(h);
  // No port could be split off, so the whole text is the host. Brackets are taken off first
  // because join adds them back, so "::1" and "[::1]" both become "[::1]:2323" for port 2323.
  if (!hp) return join(stripBrackets(h), p);
  // Ports are compared as text, not as numbers: "host:23" with the field "023" is reported as a
  // conflict although both mean 23.
  if (hp->port == p) return join(hp->host, hp->port);
  return std::unexpected(fail(fmt::format("{} gives port {}, and the Port field {}: give it once", h, hp->port, p)));
}

base::Error unreadable(std::string_view address, const std::string& why) {
  // The outer message already contains the parser's reason; the same reason is also attached as
  // the cause, so a caller can reach it without the leading words.
  return base::Error::WithCause(fmt::format("the address can't be read: parse {}: {}", quote(address), why),
                                fail(fmt::format("parse {}: {}", quote(address), why)));
}

// A URL's text rebuilt around a new host part.
std::string withHostPart(const boost::urls::url_view& u, std::string_view hostPart) {
  // The pieces are copied in their encoded form, so percent escapes in the user info, path, query
  // and fragment survive unchanged. The has_ tests keep a present but empty query or fragment,
  // whose "?" or "#" would otherwise vanish.
  std::string s = std::string(u.scheme()) + "://";
  if (u.has_userinfo()) s += std::string(u.encoded_userinfo()) + "@";
  s += hostPart;
  s += std::string(u.encoded_path());
  if (u.has_query()) s += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) s += "#" + std::string(u.encoded_fragment());
  return s;
}

// The first value of each query key, decoded.
std::optional<std::string> queryValue(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params()) {
    // A key without "=" gives an empty string while a missing key gives nullopt, so callers can
    // tell the two apart. The search stops at the first match, so later duplicates have no effect.
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  }
  return std::nullopt;
}

// White space (ASCII and the Unicode spaces) or a control character: such a
// host cannot be a name, and a NUL would cut what the resolver sees.
bool controlOrSpace(std::string_view h) {
  for (size_t i = 0; i < h.size();) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c < 0x20 || c == 0x7F || c == ' ') return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A malformed sequence counts as a control.
    const auto d = base::DecodeUTF8(h.substr(i));
    const char32_t cp = d.r;
    // A failed decode returns before its length is used, so the loop moves on by d.len after a
    // good character and nothing else. The first range, 0x80 to 0xA0, takes in the C1 controls and
    // the no-break space.
    if (!d.ok || (cp >= 0x80 && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
      return true;
    i += d.len;
  }
  return false;
}

// The terminal type goes into the telnet TTYPE exchange as it is: only short
// printable ASCII (RFC 1091: at most 40 characters) is sent.
bool goodTermType(std::string_view t) {
  return !t.empty() && t.size() <= kMaxTermType &&
         std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Looks an emulation up as the connect page offers them.
base::Result<std::string> offeredEmulation(const std::string& name) {
  // Aliases and other letter cases come back as the registry's canonical name, and that is what
  // targets store: "VT52" becomes "vt52". The prestelplus test has to use the canonical name too,
  // so that an alias such as "cept4" is caught.
  auto [canon, ok] = terminal::registry::ParseEmulation(name);
  if (!ok) return std::unexpected(fail(fmt::format("there is no {} emulation: choose one of {}", quote(name), offeredList())));
  if (canon == "prestelplus")
    return std::unexpected(
        fail(fmt::format("{} isn't offered yet: choose one of {}", terminal::registry::EmulationLabel(canon), offeredList())));
  return canon;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // The loop variable is unsigned because isalnum is undefined for negative values. Text is
  // escaped byte by byte, so "a&b c" becomes "a%26b+c" and can't start a new key in the query.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Builds the target for ws and wss addresses. The page's emulation and speed are not passed in, so
// the emulation comes from WebSocketAddress and FullSpeed keeps its default of false.
base::Result<target> parseWebSocket(std::string_view text, const boost::urls::url_view& u) {
  auto ws = terminal::net::WebSocketAddress(text);
  if (!ws) return std::unexpected(ws.error());
  auto emu = offeredEmulation(ws->Emulation);
  if (!emu) return std::unexpected(emu.error());
  target t;
  t.Port = base::LowerASCII(u.scheme()) == "wss" ? 443 : 80;
  t.Term = std::string(kDefaultTerm);
  t.Host = stripBrackets(std::string(u.encoded_host_address()));
  t.Emulation = *emu;
  t.WebSocket = ws->URL;
  if (u.has_port()) {
    auto p = parsePort(u.port());
    if (!p) return std::unexpected(badPort(u.port()));
    t.Port = *p;
  }
  return t;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // The continue statements in this switch go on with the for loop, so each case must advance
      // i itself or the loop would never end.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Each byte of a malformed sequence is escaped on its own.
    const auto d = base::DecodeUTF8(s.substr(i), base::UTF8Errors::kByte);
    if (!d.ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const char32_t cp = d.r;
    const size_t n = d.len;
    // Go's %q escapes what unicode.IsPrint refuses: controls, the spaces
    // other than U+0020, the soft hyphen and format characters.
    if (cp <= 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
        (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF)
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", uint32_t(cp)) : fmt::format("\\u{:04x}", uint32_t(cp));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

std::string offeredList() {
  std::string out;
  for (const std::string& n : terminal::registry::EmulationNames()) {
    // This must leave out the same name that offeredEmulation refuses, or the error text would
    // suggest a choice that fails again.
    if (n == "prestelplus") continue;
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string target::label() const {
  if (!WebSocket.empty()) return WebSocket;
  if (TLS) return "telnet " + addr() + " over TLS";
  return "telnet " + addr();
}

// The TLS flag is set for telnets addresses, not for wss ones, so those are recognised by their
// scheme. The match ignores case because WebSocket can also be set directly, without going through
// the parser.
bool target::encrypted() const { return TLS || base::HasPrefixFoldASCII(WebSocket, "wss://"); }

std::string target::addr() const { return join(Host, std::to_string(Port)); }

std::string target::url() const {
  // The order of the tests matters: a local shell has no host, and a WebSocket target carries its
  // whole address in one string, so both must return before the telnet form is built.
  if (Local) return "local:" + base::LowerASCII(Local->Label);
  if (!WebSocket.empty()) {
    if (Emulation.empty() || Emulation == "minitel") return WebSocket;
    return WebSocket + (WebSocket.find('?') != std::string::npos ? "&" : "?") + "emulation=" + queryEscape(Emulation);
  }
  std::string q;
  auto add = [&](std::string_view k, std::string_view v) {
    q += q.empty() ? "?" : "&";
    q += std::string(k) + "=" + queryEscape(v);
  };
  // xterm is left out, so a reader of the text must pass "xterm" as the page's choice to get it
  // back. The port, by contrast, is written even when it is the scheme's default.
  if (!Emulation.empty() && Emulation != "xterm") add("emulation", Emulation);
  if (FullSpeed) add("fullspeed", "1");
  if (!Term.empty() && base::LowerASCII(Term) != base::LowerASCII(kDefaultTerm)) add("term", Term);
  return std::string(TLS ? "telnets" : "telnet") + "://" + addr() + q;
}

base::Result<std::string> withPort(std::string_view address, std::string_view port) {
  std::string a(base::TrimSpace(address)), p(base::TrimSpace(port));
  // With no address or no port there is nothing to merge, and the trimmed address is returned as a
  // success. An empty address is left for parseAddress to report.
  if (a.empty() || p.empty()) return a;
  // The field is checked before the address, so a bad port is the error reported when both are
  // wrong.
  if (!parsePort(p)) return std::unexpected(badPort(p));
  if (a.find("://") == std::string::npos) return mergePort(a, p);
  // The parsed view points into a, so a must stay alive and unchanged until withHostPart has
  // copied the pieces.
  auto u = boost::urls::parse_uri(a);
  if (!u) return std::unexpected(unreadable(a, u.error().message()));
  auto merged = mergePort(std::string(u->encoded_host_and_port()), p);
  if (!merged) return std::unexpected(merged.error());
  return withHostPart(*u, *merged);
}

base::Result<target> parseAddress(std::string_view address, std::string_view emulation, bool fullSpeed) {
  std::string a(base::TrimSpace(address));
  if (a.empty()) return std::unexpected(fail(fmt::format("type a server name, such as {}", kExampleAddress)));
  if (base::HasPrefixFoldASCII(a, "local:"))
    return std::unexpected(fail("local: isn't a telnet address: choose Command prompt to open a shell here"));
  target t;
  t.Port = 23;
  t.Term = std::string(kDefaultTerm);
  t.Emulation = std::string(emulation);
  t.FullSpeed = fullSpeed;
  std::string hostText = a;
  if (a.find("://") != std::string::npos) {
    auto u = boost::urls::parse_uri(a);
    if (!u) return std::unexpected(unreadable(a, u.error().message()));
    std::string scheme = base::LowerASCII(u->scheme());
    if (scheme == "ws" || scheme == "wss") return parseWebSocket(a, *u);
    if (scheme == "telnets") {
      t.TLS = true;
      t.Port = 992;
    } else if (scheme != "telnet") {
      return std::unexpected(fail(fmt::format(
          "{}:// isn't offered here: use a telnet://, telnets://, ws:// or wss:// address", u->scheme())));
    }
    hostText = std::string(u->encoded_host_and_port());
    // An empty term keeps the default. The value is checked after percent decoding, so
    // "vt100%0d%0a" is refused for its carriage return and line feed.
    if (auto term = queryValue(*u, "term"); term && !term->empty()) {
      if (!goodTermType(*term))
        return std::unexpected(fail(fmt::format(
            "the terminal type {} can't be sent: use up to {} printable ASCII characters, such as xterm-256color",
            quote(*term), kMaxTermType)));
      t.Term = *term;
    }
    std::optional<std::string> emu = queryValue(*u, "emulation");
    // "emulation" takes precedence, and "emu" is read when the former is missing or empty.
    if (!emu || emu->empty()) emu = queryValue(*u, "emu");
    if (!emu || emu->empty()) {
      emu.reset();
      auto [canon, ok] = terminal::registry::ParseEmulation(t.Term);
      // With no emulation key, the terminal type may choose one: term=ansi-bbs selects ansi-bbs
      // over the page's prestel. A type that resolves to xterm leaves the page's choice alone, and
      // one that resolves to prestelplus is passed over instead of causing an error.
      if (ok && canon != "xterm" && canon != "prestelplus") emu = canon;
    }
    if (emu) t.Emulation = *emu;
    // Any other value, such as "maybe", leaves the page's choice standing.
    if (auto fs = queryValue(*u, "fullspeed")) {
      std::string v = base::LowerASCII(*fs);
      if (v == "1" || v == "on" || v == "yes" || v == "true") t.FullSpeed = true;
      if (v == "0" || v == "no" || v == "off" || v == "false") t.FullSpeed = false;
    }
  }
  // Both bare and URL addresses pass here, after the query has had its say. This comes before the
  // host checks, so ":23" with an unknown emulation reports the emulation.
  auto emu = offeredEmulation(t.Emulation);
  if (!emu) return std::unexpected(emu.error());
  t.Emulation = *emu;

  std::string host, portText;
  if (auto hp = terminal::net::SplitHostPort(hostText)) {
    host = hp->host;
    portText = hp->port;
  } else {
    std::string rest = stripBrackets(hostText);
    // Without a port, a colon is acceptable only inside an IP address: "::1" passes, "a:b:c" does
    // not.
    if (rest.find(':') != std::string::npos && !terminal::net::ParseIP(rest))
      return std::unexpected(fail(fmt::format(
          "{} isn't a server name and port: write host:port, or [address]:port for IPv6", quote(hostText))));
    host = rest;
  }
  if (host.empty()) return std::unexpected(fail("the address has no server name"));
  if (host.find_first_of(" /?#@") != std::string::npos || controlOrSpace(host))
    return std::unexpected(fail(fmt::format("{} isn't a server name", quote(host))));
  // An empty port, as in "host:", keeps the default set earlier: 23, or 992 for telnets.
  if (!portText.empty()) {
    auto p = parsePort(portText);
    if (!p) return std::unexpected(badPort(portText));
    t.Port = *p;
  }
  t.Host = host;
  return t;
}

}  // namespace terminalapp

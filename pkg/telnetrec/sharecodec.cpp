// The two travelling forms of a Shared: the share file and the share link.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "pkg/base/quote.hpp"
#include "pkg/base/text.hpp"
#include "pkg/terminal/net/websocket_address.hpp"
#include "pkg/telnetrec/accessors.hpp"
#include "pkg/telnetrec/shared.hpp"
#include "pkg/telnetrec/text.hpp"

namespace telnetrec {

namespace {

base::Error notShared(std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrNotShared.Text(), detail), ErrNotShared);
}

using terminal::net::queryUnescape;

// Every "%" is followed by two hex digits.
bool escapesAreWhole(std::string_view s) { return queryUnescape(s).has_value(); }

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw query of a link whose scheme is quindle-terminal and whose host
// part (with any port) is "connect"; nullopt for anything else, including
// text that is no URL at all.
std::optional<std::string_view> linkQuery(std::string_view link) {
  for (char ch : link) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = link;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapesAreWhole(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !base::EqualFoldASCII(rest.substr(0, colon), "quindle-terminal")) return std::nullopt;
  rest.remove_prefix(colon + 1);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!escapesAreWhole(path)) return std::nullopt;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!base::EqualFoldASCII(authority, "connect")) return std::nullopt;
  return query;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

base::Result<std::string> Shared::File() const {
  if (auto err = Check()) return base::Fail(err);
  json::Writer w;
  w.BeginList();
  writeRecord(w, Record());
  w.EndList();
  return w.Take();
}

std::string Shared::Link() const {
  std::string q;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!q.empty()) q.push_back('&');
    q += queryEscape(key);
    q.push_back('=');
    q += queryEscape(value);
  };
  // In the byte order of the keys.
  if (!Emulation.empty()) add("emulation", Emulation);
  if (FullSpeed) add("fullspeed", "1");
  add("host", Host);
  if (!Name.empty()) add("name", Name);
  if (Port != 0 && Port != defaultPort()) add("port", fmt::format("{}", Port));
  if (TLS) add("tls", "1");
  if (!WebSocket.empty()) add("websocket", WebSocket);
  return "quindle-terminal://connect?" + q;
}

base::Result<Shared> ParseSharedFile(std::string_view data) {
  if (data.size() > kMaxSharedFile)
    return base::Fail(notShared(fmt::format("the file is bigger than {} KiB", kMaxSharedFile / 1024)));
  size_t end = 0;
  auto node = json::ParseFirst(data, &end);
  if (!node) return base::Fail(notShared(node.error().Text()));
  if (node->kind != json::Kind::List && node->kind != json::Kind::Null) {
    return base::Fail(notShared(
        fmt::format("json: offset {}: expected a list, found {}", node->begin, json::KindName(node->kind))));
  }
  for (size_t i = end; i < data.size(); ++i) {
    if (!isSpaceByte(data[i])) return base::Fail(notShared("there is more after the connection"));
  }
  if (node->items.size() != 1)
    return base::Fail(notShared(fmt::format("it holds {} connections, not one", node->items.size())));
  auto rec = recordFromNode(node->items[0]);
  if (!rec) return base::Fail(notShared(rec.error().Text()));
  if (!IsTelnet(&*rec) || IsTelnetFISH(&*rec))
    return base::Fail(notShared(fmt::format("it is a {} connection, not a telnet terminal", rec->Provider)));
  Shared s = SharedFrom(*rec);
  if (auto err = s.Check()) return base::Fail(notShared(err.Text()));
  return s.canonical();
}

base::Result<Shared> ParseSharedLink(std::string_view link) {
  if (link.size() > kMaxSharedLink) return base::Fail(notShared("the link is too long"));
  auto query = linkQuery(link);
  if (!query) return base::Fail(ErrNotShared);

  // For each key only its first value counts.
  std::optional<std::string> name, host, emulation, websocket, fullspeed, tls, port;
  auto keep = [](std::optional<std::string>& slot, std::string v) {
    if (!slot) slot = std::move(v);
  };
  std::string_view q = *query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A semicolon is no separator, and a pair holding one is skipped.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = queryUnescape(piece.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == "name") keep(name, std::move(*value));
    else if (*key == "host") keep(host, std::move(*value));
    else if (*key == "emulation") keep(emulation, std::move(*value));
    else if (*key == "websocket") keep(websocket, std::move(*value));
    else if (*key == "fullspeed") keep(fullspeed, std::move(*value));
    else if (*key == "tls") keep(tls, std::move(*value));
    else if (*key == "port") keep(port, std::move(*value));
  }

  Shared s;
  s.Name = name.value_or("");
  s.Host = host.value_or("");
  s.Emulation = emulation.value_or("");
  s.WebSocket = websocket.value_or("");
  s.FullSpeed = fullspeed.value_or("") == "1";
  s.TLS = tls.value_or("") == "1";
  if (port && !port->empty()) {
    // An optional sign, then decimal digits within 64 bits.
    std::string_view digits = *port;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!allDigits || ec != std::errc() || p != text.data() + text.size())
      return base::Fail(notShared(fmt::format("the port {} isn't a number", base::Quote(*port))));
    s.Port = v;
  }
  if (auto err = s.Check()) return base::Fail(notShared(err.Text()));
  return s.canonical();
}

}  // namespace telnetrec

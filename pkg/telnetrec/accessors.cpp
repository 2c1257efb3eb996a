/*
 * Reads and changes the telnet and WebSocket settings held in a connection record. Readers go
 * through customString for string values in the custom map, then fold or trim them, so hand-edited
 * spacing does not matter. Setters store the normalised form and erase the key where the absent
 * state carries the meaning. The TLS readers take the optional TLS member instead, and the default
 * port follows from its mode.
 */
#include "pkg/telnetrec/accessors.hpp"

#include "pkg/telnetrec/text.hpp"
#include "pkg/terminal/net/websocket.hpp"

namespace telnetrec {

namespace {

// A custom string value; a value of another kind counts as absent.
std::string_view customString(const ConnectionRecord* r, const std::string& key) {
  if (!r) return {};
  auto it = r->Custom.find(key);
  if (it == r->Custom.end() || it->second.kind != json::Kind::String) return {};
  // The view points into the record's map, so it holds only until that entry is changed or erased;
  // the readers below copy it into a string before returning.
  return it->second.text;
}

std::string folded(std::string_view s) { return lower(trimSpace(s)); }

}  // namespace

bool IsTelnet(const ConnectionRecord* r) {
  if (!r) return false;
  std::string p = folded(r->Provider);
  return p == "telnet" || (p == "fish" && folded(customString(r, "transport")) == "telnet");
}

bool IsTelnetFISH(const ConnectionRecord* r) {
  if (!r) return false;
  std::string p = folded(r->Provider);
  if (p == "fish") return folded(customString(r, "transport")) == "telnet";
  // Both cases accepted here also satisfy IsTelnet, so a caller telling the two apart must test
  // this one first.
  if (p == "telnet") return folded(customString(r, "mode")) == "fish";
  return false;
}

std::string TelnetEmulation(const ConnectionRecord* r) { return folded(customString(r, "emulation")); }

void SetTelnetEmulation(ConnectionRecord* r, std::string_view name) {
  if (!r) return;
  std::string n = folded(name);
  if (n.empty() || n == "xterm") {
    r->Custom.erase("emulation");
  } else {
    r->Custom["emulation"] = json::Value::String(n);
  }
}

std::string WebSocketURL(const ConnectionRecord* r) { return std::string(trimSpace(customString(r, "websocket"))); }

void SetWebSocketURL(ConnectionRecord* r, std::string_view address) {
  if (!r) return;
  // Only trimmed, not lower-cased, because the path of a URL can be case-sensitive.
  std::string_view a = trimSpace(address);
  if (a.empty()) {
    r->Custom.erase("websocket");
  } else {
    r->Custom["websocket"] = json::Value::String(std::string(a));
  }
}

void SetWebSocket(ConnectionRecord* r, std::string_view address, std::string_view name) {
  if (!r) return;
  SetWebSocketURL(r, address);
  if (trimSpace(address).empty()) {
    SetTelnetEmulation(r, name);
    return;
  }
  // "xterm" is stored here, unlike in SetTelnetEmulation: were it erased, WebSocketEmulation would
  // fall through to the address or to "minitel".
  std::string n = folded(name);
  if (n.empty()) {
    r->Custom.erase("emulation");
  } else {
    r->Custom["emulation"] = json::Value::String(n);
  }
}

std::string WebSocketEmulation(const ConnectionRecord* r) {
  if (std::string e = TelnetEmulation(r); !e.empty()) return e;
  auto t = terminal::net::WebSocketAddress(WebSocketURL(r));
  if (!t) return "minitel";
  return t->Emulation;
}

bool TelnetTLS(const ConnectionRecord* r) {
  if (!r || !r->TLSOptions) return false;
  std::string m = folded(r->TLSOptions->Mode);
  return m == "tls" || m == "telnets" || m == "implicit";
}

void SetTelnetTLS(ConnectionRecord* r, bool on) {
  if (!r) return;
  if (on) {
    if (!r->TLSOptions) r->TLSOptions.emplace();
    r->TLSOptions->Mode = "implicit";
    return;
  }
  if (!r->TLSOptions) return;
  auto& t = *r->TLSOptions;
  t.Mode.clear();
  // A record holding, say, a server name keeps its TLS member with an empty mode, which TelnetTLS
  // reads as off.
  if (t.ServerName.empty() && t.CAFiles.empty() && !t.InsecureSkipVerify && !t.UseSystemRoots &&
      t.MinVersion.empty())
    r->TLSOptions.reset();
}

int64_t TelnetPort(const ConnectionRecord* r) {
  // Port 2323 is returned as it is; port 0 with mode "implicit" gives 992.
  if (r && r->Endpoint.Port >= 1) return r->Endpoint.Port;
  return TelnetTLS(r) ? 992 : 23;
}

trust::Options TelnetTLSOptions(const ConnectionRecord* r) {
  trust::Options o;
  if (!r) return o;
  if (r->TLSOptions) {
    o.SkipVerify = r->TLSOptions->InsecureSkipVerify;
    o.ServerName = r->TLSOptions->ServerName;
    o.CAFiles = r->TLSOptions->CAFiles;
  }
  // Appended after the TLS member's own files, so both lists apply and keep their order.
  o.CAFiles.insert(o.CAFiles.end(), r->Trust.RootCAFiles.begin(), r->Trust.RootCAFiles.end());
  o.ClientCertFile = r->Auth.ClientCertFile;
  o.ClientKeyFile = r->Auth.ClientKeyFile;
  return o;
}

}  // namespace telnetrec

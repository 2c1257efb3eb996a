/*
 * Converts a connection record to and from JSON. On reading, the text becomes a node tree,
 * decodeRecord fills a default record from it through one decoder per nested object, and Validate
 * has the last word before the record is handed out. On writing, validation comes first and the
 * members then go out in a fixed order, with most empty ones left out. The two directions share no
 * table: each key is spelled once in a decoder's name list and once in writeRecord, and the
 * spellings must agree for a record to survive a round trip.
 */
#include "pkg/telnetrec/record.hpp"

#include <array>

#include <fmt/format.h>

#include "pkg/telnetrec/text.hpp"

namespace telnetrec {

namespace {

using json::DecodeBool;
using json::DecodeInt;
using json::DecodeObject;
using json::DecodeString;
using json::DecodeStrings;
using json::Node;

// The index handed to the callback is the position of the matched key in names, so the array and
// the switch must stay in the same order: "remote_root" is entry 3 and case 3 fills RemoteRoot.
// The last entry is served by default. A key added at the end therefore needs a larger array size
// and a case of its own for the entry that was last, or both keys would land in the same field.
// The other decoders here work the same way.
base::Error decodeEndpoint(const Node& n, EndpointConfig& e) {
  static constexpr std::array<std::string_view, 7> names = {
      "host", "port", "user", "remote_root", "enable_tar_streaming", "enable_scp_streaming", "enable_fish_streaming"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeString(v, e.Host);
      case 1: return DecodeInt(v, e.Port);
      case 2: return DecodeString(v, e.User);
      case 3: return DecodeString(v, e.RemoteRoot);
      case 4: return DecodeBool(v, e.EnableTarStreaming);
      case 5: return DecodeBool(v, e.EnableSCPStreaming);
      default: return DecodeBool(v, e.EnableFISHStreaming);
    }
  });
}

// All entries are strings except the last, "use_agent", which default reads as a boolean; a new
// string key placed after it would be decoded with the wrong type unless index 9 gets its own
// case.
base::Error decodeAuth(const Node& n, AuthBindings& a) {
  static constexpr std::array<std::string_view, 10> names = {
      "method",     "password_file",   "key_file",         "passphrase_file", "certificate_file",
      "token_file", "oauth2_file",     "client_cert_file", "client_key_file", "use_agent"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeString(v, a.Method);
      case 1: return DecodeString(v, a.PasswordFile);
      case 2: return DecodeString(v, a.KeyFile);
      case 3: return DecodeString(v, a.PassphraseFile);
      case 4: return DecodeString(v, a.CertificateFile);
      case 5: return DecodeString(v, a.TokenFile);
      case 6: return DecodeString(v, a.OAuth2File);
      case 7: return DecodeString(v, a.ClientCertFile);
      case 8: return DecodeString(v, a.ClientKeyFile);
      default: return DecodeBool(v, a.UseAgent);
    }
  });
}

base::Error decodeTrust(const Node& n, TrustBindings& t) {
  static constexpr std::array<std::string_view, 4> names = {"host_key_file", "host_ca_file", "root_ca_files",
                                                            "pinned_sha256"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeString(v, t.HostKeyFile);
      case 1: return DecodeString(v, t.HostCAFile);
      // The one list among the trust members; TelnetTLSOptions later joins these files to those of
      // the TLS member.
      case 2: return DecodeStrings(v, t.RootCAFiles);
      default: return DecodeString(v, t.PinnedSHA256);
    }
  });
}

base::Error decodeTLS(const Node& n, TLSOptions& t) {
  static constexpr std::array<std::string_view, 6> names = {"mode",     "server_name",          "use_system_roots",
                                                            "ca_files", "insecure_skip_verify", "min_version"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeString(v, t.Mode);
      case 1: return DecodeString(v, t.ServerName);
      case 2: return DecodeBool(v, t.UseSystemRoots);
      case 3: return DecodeStrings(v, t.CAFiles);
      case 4: return DecodeBool(v, t.InsecureSkipVerify);
      default: return DecodeString(v, t.MinVersion);
    }
  });
}

// The three streaming switches also exist on the endpoint under the same keys; the two sets are
// separate fields, and neither decoder copies one into the other.
base::Error decodeSSH(const Node& n, SSHOptions& s) {
  static constexpr std::array<std::string_view, 14> names = {
      "timeout_seconds", "keepalive_interval_seconds", "server_alive_count_max", "disable_ssh_config",
      "host_alias",      "proxy_jump",                 "proxy_command",          "ciphers",
      "macs",            "kex",                        "host_key_algorithms",    "enable_tar_streaming",
      "enable_scp_streaming", "enable_fish_streaming"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeInt(v, s.TimeoutSeconds);
      case 1: return DecodeInt(v, s.KeepaliveIntervalSeconds);
      case 2: return DecodeInt(v, s.ServerAliveCountMax);
      case 3: return DecodeBool(v, s.DisableSSHConfig);
      case 4: return DecodeString(v, s.HostAlias);
      case 5: return DecodeString(v, s.ProxyJump);
      case 6: return DecodeString(v, s.ProxyCommand);
      case 7: return DecodeStrings(v, s.Ciphers);
      case 8: return DecodeStrings(v, s.MACs);
      // The JSON key and the field name differ here: entry 9 is "kex" and fills KeyExchanges.
      case 9: return DecodeStrings(v, s.KeyExchanges);
      case 10: return DecodeStrings(v, s.HostKeyAlgorithms);
      case 11: return DecodeBool(v, s.EnableTarStreaming);
      case 12: return DecodeBool(v, s.EnableSCPStreaming);
      default: return DecodeBool(v, s.EnableFISHStreaming);
    }
  });
}

base::Error decodeFTP(const Node& n, FTPOptions& f) {
  static constexpr std::array<std::string_view, 4> names = {"timeout_seconds", "disable_epsv", "utf8",
                                                            "connections_per_host"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeInt(v, f.TimeoutSeconds);
      case 1: return DecodeBool(v, f.DisableEPSV);
      case 2: return DecodeBool(v, f.UTF8);
      default: return DecodeInt(v, f.ConnectionsPerHost);
    }
  });
}

// An optional record: null removes it; anything else is read over the
// record there is (a later duplicate member by member), made when absent.
template <class T, class F>
base::Error decodeOptional(const Node& n, std::optional<T>& out, F decode) {
  if (n.kind == json::Kind::Null) {
    out.reset();
    return {};
  }
  // Decoding works on a copy, so a failure part-way leaves the stored record as it was. Starting
  // from the present value is what merges duplicates: a "tls" object with only a mode followed by
  // one with only a server name ends with both set.
  T v = out.value_or(T{});
  if (auto err = decode(n, v)) return err;
  out = std::move(v);
  return {};
}

// Endpoint, auth and trust are plain members decoded in place, while the three option objects go
// through decodeOptional so that an absent one stays distinct from an empty one. A missing key is
// no error here; Validate later catches a missing id, provider or host.
base::Error decodeRecord(const Node& n, ConnectionRecord& r) {
  static constexpr std::array<std::string_view, 10> names = {
      "id", "display_name", "provider", "endpoint", "auth", "trust", "ssh_options", "tls", "ftp_options", "custom"};
  return DecodeObject(n, names, [&](int i, const Node& v) -> base::Error {
    switch (i) {
      case 0: return DecodeString(v, r.ID);
      case 1: return DecodeString(v, r.DisplayName);
      case 2: return DecodeString(v, r.Provider);
      case 3: return decodeEndpoint(v, r.Endpoint);
      case 4: return decodeAuth(v, r.Auth);
      case 5: return decodeTrust(v, r.Trust);
      case 6: return decodeOptional(v, r.SSHOptions, decodeSSH);
      case 7: return decodeOptional(v, r.TLSOptions, decodeTLS);
      case 8: return decodeOptional(v, r.FTPOptions, decodeFTP);
      default: return json::DecodeMap(v, r.Custom);
    }
  });
}

// Writers of the members that are left out when empty.
void str(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// Zero is the field's default, so leaving it out reads back as the same value. Negative numbers
// are written.
void num(json::Writer& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

// Only true is ever written; a left-out flag reads back as false.
void flag(json::Writer& w, std::string_view key, bool v) {
  if (!v) return;
  w.Key(key);
  w.Bool(true);
}

void list(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  // Tests the list, not its elements: a list holding one empty string is still written.
  if (v.empty()) return;
  w.Key(key);
  w.BeginList();
  for (const auto& s : v) w.String(s);
  w.EndList();
}

}  // namespace

// Reports the first failure only, in the order id, provider, host, port. Both parsing and JSON()
// depend on it, so a rule added here also refuses records that were stored earlier.
base::Error ConnectionRecord::Validate() const {
  if (trimSpace(ID).empty()) return base::Error::New("connection record ID is required");
  if (trimSpace(Provider).empty()) return base::Error::New("connection provider is required");
  if (trimSpace(Endpoint.Host).empty()) return base::Error::New("endpoint host is required");
  // The field is 64 bits wide, so out-of-range numbers such as 65536 or -1 reach this test intact.
  // Zero passes because it stands for the default port.
  if (Endpoint.Port < 0 || Endpoint.Port > 65535)
    return base::Error::New(fmt::format("invalid endpoint port: {}", Endpoint.Port));
  return {};
}

// Each Key must be followed by exactly one value, and each BeginObject needs its EndObject. The
// helpers above write key and value together or neither, which keeps that pairing when a member is
// empty.
void writeRecord(json::Writer& w, const ConnectionRecord& r) {
  w.BeginObject();
  // Written directly rather than through str, so the key appears even when the value is empty;
  // provider, host and method are treated the same way.
  w.Key("id");
  w.String(r.ID);
  str(w, "display_name", r.DisplayName);
  w.Key("provider");
  w.String(r.Provider);

  w.Key("endpoint");
  w.BeginObject();
  w.Key("host");
  w.String(r.Endpoint.Host);
  num(w, "port", r.Endpoint.Port);
  str(w, "user", r.Endpoint.User);
  str(w, "remote_root", r.Endpoint.RemoteRoot);
  flag(w, "enable_tar_streaming", r.Endpoint.EnableTarStreaming);
  flag(w, "enable_scp_streaming", r.Endpoint.EnableSCPStreaming);
  flag(w, "enable_fish_streaming", r.Endpoint.EnableFISHStreaming);
  w.EndObject();

  const AuthBindings& a = r.Auth;
  w.Key("auth");
  w.BeginObject();
  w.Key("method");
  w.String(a.Method);
  str(w, "password_file", a.PasswordFile);
  str(w, "key_file", a.KeyFile);
  str(w, "passphrase_file", a.PassphraseFile);
  str(w, "certificate_file", a.CertificateFile);
  str(w, "token_file", a.TokenFile);
  str(w, "oauth2_file", a.OAuth2File);
  str(w, "client_cert_file", a.ClientCertFile);
  str(w, "client_key_file", a.ClientKeyFile);
  flag(w, "use_agent", a.UseAgent);
  w.EndObject();

  w.Key("trust");
  w.BeginObject();
  str(w, "host_key_file", r.Trust.HostKeyFile);
  str(w, "host_ca_file", r.Trust.HostCAFile);
  list(w, "root_ca_files", r.Trust.RootCAFiles);
  str(w, "pinned_sha256", r.Trust.PinnedSHA256);
  w.EndObject();

  // Tests presence, not content: an option record with nothing set becomes {} and reads back as
  // present, so the round trip keeps the difference from an absent one.
  if (const auto& s = r.SSHOptions) {
    w.Key("ssh_options");
    w.BeginObject();
    num(w, "timeout_seconds", s->TimeoutSeconds);
    num(w, "keepalive_interval_seconds", s->KeepaliveIntervalSeconds);
    num(w, "server_alive_count_max", s->ServerAliveCountMax);
    flag(w, "disable_ssh_config", s->DisableSSHConfig);
    str(w, "host_alias", s->HostAlias);
    str(w, "proxy_jump", s->ProxyJump);
    str(w, "proxy_command", s->ProxyCommand);
    list(w, "ciphers", s->Ciphers);
    list(w, "macs", s->MACs);
    list(w, "kex", s->KeyExchanges);
    list(w, "host_key_algorithms", s->HostKeyAlgorithms);
    flag(w, "enable_tar_streaming", s->EnableTarStreaming);
    flag(w, "enable_scp_streaming", s->EnableSCPStreaming);
    flag(w, "enable_fish_streaming", s->EnableFISHStreaming);
    w.EndObject();
  }
  if (const auto& t = r.TLSOptions) {
    w.Key("tls");
    w.BeginObject();
    str(w, "mode", t->Mode);
    str(w, "server_name", t->ServerName);
    flag(w, "use_system_roots", t->UseSystemRoots);
    list(w, "ca_files", t->CAFiles);
    flag(w, "insecure_skip_verify", t->InsecureSkipVerify);
    str(w, "min_version", t->MinVersion);
    w.EndObject();
  }
  if (const auto& f = r.FTPOptions) {
    w.Key("ftp_options");
    w.BeginObject();
    num(w, "timeout_seconds", f->TimeoutSeconds);
    flag(w, "disable_epsv", f->DisableEPSV);
    flag(w, "utf8", f->UTF8);
    num(w, "connections_per_host", f->ConnectionsPerHost);
    w.EndObject();
  }
  if (!r.Custom.empty()) {
    w.Key("custom");
    w.BeginObject();
    // The map is ordered by key, so equal records give the same text whatever order their settings
    // were added in.
    for (const auto& [k, v] : r.Custom) {
      w.Key(k);
      w.Write(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Result<std::string> ConnectionRecord::JSON() const {
  if (auto err = Validate()) return base::Fail(err);
  // writeRecord has no way to report an error, so custom values are checked before any output is
  // built. The first one refused ends the call with its error, in addition to those Validate can
  // give.
  for (const auto& [k, v] : Custom) {
    if (auto err = json::CheckValue(v)) return base::Fail(err);
  }
  json::Writer w;
  writeRecord(w, *this);
  return w.Take();
}

namespace {

// Marks errors from reading the JSON or its member types. Validate's errors are returned without
// this prefix, since there the text was readable and only the content was refused.
base::Error parseError(const base::Error& err) {
  return base::Error::Wrap("failed to parse connection record JSON", err);
}

}  // namespace

base::Result<ConnectionRecord> recordFromNode(const json::Node& n) {
  // Decoding fills a local record, so on failure the caller gets the error alone and never a
  // half-filled record.
  ConnectionRecord r;
  if (auto err = decodeRecord(n, r)) return base::Fail(parseError(err));
  if (auto err = r.Validate()) return base::Fail(err);
  return r;
}

base::Result<ConnectionRecord> ParseConnectionRecord(std::string_view data) {
  auto n = json::Parse(data);
  if (!n) return base::Fail(parseError(n.error()));
  // Returned as it is, because recordFromNode already adds the prefix to decoding errors; wrapping
  // again would repeat it.
  return recordFromNode(*n);
}

}  // namespace telnetrec

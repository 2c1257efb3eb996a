// ConnectionRecord: one connection to a remote host as the credential store
// keeps it, and as a share file carries it, with its JSON form.
//
// The format is generic: it has members for SSH and FTP connections that
// this program never fills, kept so that a record written elsewhere reads
// back and is written again without loss of what the format knows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/json/json.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace telnetrec {

struct EndpointConfig {
  std::string Host;
  // 0 means the provider's default port.
  int64_t Port = 0;
  std::string User;
  std::string RemoteRoot;
  bool EnableTarStreaming = false;
  bool EnableSCPStreaming = false;
  bool EnableFISHStreaming = false;
  bool operator==(const EndpointConfig&) const = default;
};

struct AuthBindings {
  // This program writes "none".
  std::string Method;
  std::string PasswordFile;
  std::string KeyFile;
  std::string PassphraseFile;
  std::string CertificateFile;
  std::string TokenFile;
  std::string OAuth2File;
  // A TLS client certificate (PEM) and its private key.
  std::string ClientCertFile;
  std::string ClientKeyFile;
  bool UseAgent = false;
  bool operator==(const AuthBindings&) const = default;
};

struct TrustBindings {
  std::string HostKeyFile;
  std::string HostCAFile;
  // Extra CA certificate files.
  std::vector<std::string> RootCAFiles;
  std::string PinnedSHA256;
  bool operator==(const TrustBindings&) const = default;
};

struct TLSOptions {
  // "tls", "telnets" or "implicit" (any case) mean telnet over TLS.
  std::string Mode;
  std::string ServerName;
  bool UseSystemRoots = false;
  std::vector<std::string> CAFiles;
  bool InsecureSkipVerify = false;
  std::string MinVersion;
  bool operator==(const TLSOptions&) const = default;
};

struct SSHOptions {
  int64_t TimeoutSeconds = 0;
  int64_t KeepaliveIntervalSeconds = 0;
  int64_t ServerAliveCountMax = 0;
  bool DisableSSHConfig = false;
  std::string HostAlias;
  std::string ProxyJump;
  std::string ProxyCommand;
  std::vector<std::string> Ciphers;
  std::vector<std::string> MACs;
  std::vector<std::string> KeyExchanges;
  std::vector<std::string> HostKeyAlgorithms;
  bool EnableTarStreaming = false;
  bool EnableSCPStreaming = false;
  bool EnableFISHStreaming = false;
  bool operator==(const SSHOptions&) const = default;
};

struct FTPOptions {
  int64_t TimeoutSeconds = 0;
  bool DisableEPSV = false;
  bool UTF8 = false;
  int64_t ConnectionsPerHost = 0;
  bool operator==(const FTPOptions&) const = default;
};

// Members are written in this order; empty ones are left out except "id",
// "provider", "endpoint" (with "host"), "auth" (with "method") and "trust",
// which is written as {} when all of its members are empty. The optional
// records are written whenever they are present, as {} when empty.
struct ConnectionRecord {
  std::string ID;
  std::string DisplayName;
  // This program writes "telnet" and understands "telnet" and "fish".
  std::string Provider;
  EndpointConfig Endpoint;
  AuthBindings Auth;
  TrustBindings Trust;
  std::optional<telnetrec::SSHOptions> SSHOptions;
  std::optional<telnetrec::TLSOptions> TLSOptions;
  std::optional<telnetrec::FTPOptions> FTPOptions;
  // Product settings; an empty map is the same as none.
  std::map<std::string, json::Value> Custom;

  bool operator==(const ConnectionRecord&) const = default;

  // An identifier, a provider and a host that are not blank, and a port from
  // 0 to 65535. Blank is tested on the trimmed text; nothing is changed.
  base::Error Validate() const;
  // The record's JSON text (two-space indent, no final line feed), or the
  // error of Validate.
  base::Result<std::string> JSON() const;
};

// Reads one record; the whole input must be one JSON value. The record
// returned has passed Validate.
base::Result<ConnectionRecord> ParseConnectionRecord(std::string_view data);

// ParseConnectionRecord of a value already parsed (an element of a share
// file), so that error offsets count from the start of the whole text.
base::Result<ConnectionRecord> recordFromNode(const json::Node& n);

// Writes the record (without validating it) as one value of w.
void writeRecord(json::Writer& w, const ConnectionRecord& r);

}  // namespace telnetrec

// Options: the trust settings of one connection, and Build, which turns them
// into the Config a TLS client dials with.
//
// Build reads files (CA files and folders, the client certificate and key)
// and keeps no state between calls: every call makes its own pool and
// Config, so calls may run on several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "drivekit/trust/keypair.hpp"
#include "pkg/base/result.hpp"

namespace trust {

struct WindowsStore {
  std::string Name;
  // The computer's store rather than the user's.
  bool Machine = false;
};

// Receives each log line Build writes, already formatted. An empty function
// logs nothing.
using Logf = std::function<void(const std::string&)>;

// Passed by value: Build never changes the caller's copy, nor its Base.
struct Options {
  // Do not verify the server's certificate chain and name.
  bool SkipVerify = false;
  // The name to verify and send; when empty the Base's, else the host given
  // to Build.
  std::string ServerName;
  // Unset or true: the pool starts from the system's trust store; false: empty.
  std::optional<bool> UseSystemRoots;
  // Files of PEM certificates to trust.
  std::vector<std::string> CAFiles;
  // Folders searched (recursively) for files of PEM certificates to trust.
  std::vector<std::string> CADirs;
  // Named by records made on Windows; only a warning here.
  std::vector<WindowsStore> WindowsStores;
  // Named by records made on macOS; only a warning here.
  std::vector<std::string> Keychains;
  // PEM client certificate chain, possibly with its key.
  std::string ClientCertFile;
  // PEM private key; empty means the key is in ClientCertFile.
  std::string ClientKeyFile;
  // Presented in addition to, and before, the one loaded from the files.
  std::vector<Certificate> Certificates;
  // Allow the server to renegotiate (to ask for a client certificate only for
  // some folders); caps the protocol at TLS 1.2.
  bool LegacyRenegotiation = false;
  // The configuration to start from; copied, never changed.
  std::optional<Config> Base;

  // The Config for a connection to host. Errors end the connection attempt;
  // no partial Config is returned with one.
  base::Result<Config> Build(std::string_view host, const Logf& logf = {}) const;
};

}  // namespace trust

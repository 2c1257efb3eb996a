/*
 * Turns the trust settings of one connection into a Config: Build starts from the base or from a
 * TLS 1.2 minimum, settles the server name, gathers a root pool, adds the client certificates and
 * applies the renegotiation cap last. A system store or platform store that can't be read is
 * logged and passed over, while a CA file, a CA folder or a client certificate that fails to load
 * ends the build with its error. The log function is handed down to rootPool, so lines appear in
 * the order the sources are tried.
 */
#include "drivekit/trust/options.hpp"

#include <fmt/format.h>

#include "drivekit/trust/loaders.hpp"

namespace trust {

namespace {

void logLine(const Logf& logf, const std::string& line) {
  if (logf) logf(line);
}

// The root pool: the system's trust store (unless turned off), then the CA
// files and folders, which must all load, then the platform stores, which
// only warn.
base::Result<std::shared_ptr<CertPool>> rootPool(const Options& o, const Logf& logf) {
  std::shared_ptr<CertPool> pool;
  if (o.UseSystemRoots.value_or(true)) {
    auto sys = SystemCertPool();
    if (sys) {
      pool = *sys;
    } else {
      logLine(logf, fmt::format("the system's certificates can't be read ({}): starting with none", sys.error().Text()));
    }
  } else {
    logLine(logf, "the system's certificates are not used");
  }
  // Reached without a pool both when the system store is off and when it could not be read; the
  // loaders below dereference it.
  if (!pool) pool = std::make_shared<CertPool>();

  for (const std::string& f : o.CAFiles) {
    // A blank entry is skipped silently: {"", "ca.pem"} loads one file and logs one line.
    if (f.empty()) continue;
    if (base::Error err = LoadCertFile(*pool, f)) return base::Fail(err);
    logLine(logf, fmt::format("trusting the certificates in {}", f));
  }
  for (const std::string& d : o.CADirs) {
    if (d.empty()) continue;
    auto n = LoadCertsFromDir(*pool, d);
    if (!n) return base::Fail(n.error());
    logLine(logf, fmt::format("trusting {} certificate file(s) in {}", *n, d));
  }
  for (const WindowsStore& s : o.WindowsStores) {
    if (s.Name.empty()) continue;
    if (base::Error err = LoadWindowsCertStore(*pool, s.Name, s.Machine)) {
      logLine(logf, fmt::format("warning: {}", err.Text()));
      continue;
    }
    logLine(logf, fmt::format("trusting the Windows certificate store {} (computer's: {})", s.Name, s.Machine));
  }
  for (const std::string& k : o.Keychains) {
    if (k.empty()) continue;
    if (base::Error err = LoadDarwinKeychain(*pool, k)) {
      logLine(logf, fmt::format("warning: {}", err.Text()));
      continue;
    }
    logLine(logf, fmt::format("trusting the macOS keychain {}", k));
  }
  return pool;
}

// Build calls this when at least one of the two paths is set, so an empty certificate path here
// means a key was given alone.
base::Result<Certificate> loadClientCert(const Options& o) {
  if (o.ClientCertFile.empty()) {
    return base::Fail("TLS client key given without its certificate: set the client certificate file");
  }
  std::string certPath = ExpandPath(o.ClientCertFile);
  // Without a key file the same path is read for both halves, which lets one PEM file hold
  // certificate and key.
  std::string keyPath = o.ClientKeyFile.empty() ? certPath : ExpandPath(o.ClientKeyFile);
  auto pair = LoadX509KeyPair(certPath, keyPath);
  if (pair) return pair;
  const base::Error& err = pair.error();
  // Both messages name the paths as the options gave them, before "~/" is expanded; the hint about
  // the key is added only when no key file was set.
  if (!o.ClientKeyFile.empty()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("reading the TLS client certificate {} and key {}: {}", o.ClientCertFile, o.ClientKeyFile, err.Text()),
        err));
  }
  return base::Fail(base::Error::WithCause(
      fmt::format("reading the TLS client certificate {}: {} (give the key file too, or put the key in the same file)",
                  o.ClientCertFile, err.Text()),
      err));
}

}  // namespace

base::Result<Config> Options::Build(std::string_view host, const Logf& logf) const {
  Config cfg;
  if (Base) {
    cfg = *Base;
  } else {
    cfg.MinVersion = VersionTLS12;
  }
  // Assigned unconditionally: a base that skips verification is set back to verifying when
  // SkipVerify is false.
  cfg.InsecureSkipVerify = SkipVerify;
  if (!ServerName.empty()) {
    cfg.ServerName = ServerName;
  } else if (cfg.ServerName.empty()) {
    cfg.ServerName = std::string(host);
  }

  auto pool = rootPool(*this, logf);
  if (!pool) return base::Fail(pool.error());
  // Replaces the base's pool instead of adding to it.
  cfg.RootCAs = std::move(*pool);

  cfg.Certificates.insert(cfg.Certificates.end(), Certificates.begin(), Certificates.end());
  if (!ClientCertFile.empty() || !ClientKeyFile.empty()) {
    auto cert = loadClientCert(*this);
    if (!cert) return base::Fail(cert.error());
    cfg.Certificates.push_back(std::move(*cert));
    logLine(logf, fmt::format("loaded the client certificate {}", ClientCertFile));
  }

  if (LegacyRenegotiation) {
    // Overwrites the base's maximum, since TLS 1.3 has no renegotiation; the minimum stays as it
    // was.
    cfg.MaxVersion = VersionTLS12;
    cfg.Renegotiation = Renegotiation::FreelyAsClient;
    logLine(logf, "TLS 1.2 with renegotiation: the server may ask for the client certificate for a folder");
  }
  return cfg;
}

}  // namespace trust

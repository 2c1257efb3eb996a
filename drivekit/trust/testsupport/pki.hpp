// Test support: a throw-away PKI made with the openssl command in a fresh
// temporary folder (removed again by the destructor). No private key is ever
// kept in the source tree.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"

namespace trust::testing {

// Runs argv (no shell) with standard output and error captured, killed after
// timeout. Fails when it cannot start, times out or exits non-zero (the
// error holds its output).
base::Result<std::string> Run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to path()/name (folders made as needed) and returns the path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

std::string ReadText(const std::string& path);

// Every file the tests use. EC P-256 keys throughout: quick to make.
struct PKI {
  // The test process's own folder.
  TempDir dir;
  std::string caCert, caKey;            // "CN=Quindle Test CA"
  std::string otherCACert, otherCAKey;  // "CN=Other Test CA"
  std::string thirdCACert;              // "CN=Third Test CA"
  std::string serverCert, serverKey;    // CN=localhost, SAN DNS:localhost, IP:127.0.0.1, by the test CA
  std::string sniCert, sniKey;          // SAN DNS:sni.test, by the test CA
  std::string clientCert, clientKey;    // CN=Test Client, clientAuth, by the test CA
  std::string clientCombined;           // clientCert followed by clientKey in one file
  std::string clientKeyEncrypted;       // clientKey under the passphrase "secret"
  std::string otherClientCert, otherClientKey;  // CN=Other Client, by the other CA
  std::string partialWildcardCert;      // SAN DNS:f*.example.com, by the test CA
  std::string wildcardCert;             // SAN DNS:*.example.com, by the test CA
  std::string cnOnlyCert;               // CN=cn-only.test, no SAN, by the test CA
};

// When this environment variable names a folder holding a complete PKI (made
// once per test run by the trust_testpki tool, see CMakeLists.txt), MakePKI
// takes its files from there instead of running openssl again in every test
// process.
inline constexpr const char* kSharedPKIEnv = "QD_TRUST_TESTPKI";
inline constexpr const char* kCompleteMarker = "complete";

// Fills pki: from the shared folder when there is one, else by making every
// file in pki.dir. Fails with the openssl command's output. pki.dir stays
// the test's own folder for the files it writes.
base::Result<void> MakePKI(PKI& pki);

// Makes every file of a PKI in folder dir and fills pki's paths.
base::Result<void> GeneratePKI(PKI& pki, const std::string& dir);

}  // namespace trust::testing

/*
 * Checks what Options::Build returns, logs and reports as errors, using real certificate files
 * from the PKI fixture. A table covers single settings and their precedence; separate tests cover
 * a system store that is missing or empty, the caller's values staying unchanged, and builds on
 * several threads. Log lines and error texts are compared whole, so a change of wording in the
 * loaders shows up here too. The fixture sets HOME for the process, and two tests set
 * SSL_CERT_FILE just around their Build call.
 */
#include "drivekit/trust/options.hpp"

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "drivekit/trust/testsupport/pkifixture.hpp"

namespace trust {
namespace {

using testing::PKI;

// Gives the slash form, such as "/CN=Test Client", whereas the pool's Subjects() gives "CN=Quindle
// Test CA"; expected strings must use the form that fits. Names longer than the buffer are cut
// short.
std::string subjectOf(const std::shared_ptr<X509>& cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
  return buf;
}

// One process-wide PKI; the home folder points into it so that "~/" paths
// and the login keychain resolve there.
class TrustOptionsTest : public testing::PKITest {
 protected:
  // The base class's setup must run first because pki_ is used here; when it is null there is
  // nothing to point HOME at.
  static void SetUpTestSuite() {
    PKITest::SetUpTestSuite();
    if (!pki_) return;
    setenv("HOME", pki_->dir.path().c_str(), 1);
    // With a shared PKI the certificates lie in another folder than pki_->dir, so the copy is what
    // makes "~/ca.pem" exist. When the PKI was generated in this folder, the text is read before
    // the same file is written again with the same content.
    pki_->dir.write("ca.pem", testing::ReadText(pki_->caCert));
  }
};

// A base configuration; designated initialisers would leave g++ warning
// about the members they skip.
Config baseConfig(std::string serverName, std::uint16_t minV = 0, std::uint16_t maxV = 0, bool skip = false) {
  Config c;
  c.ServerName = std::move(serverName);
  c.MinVersion = minV;
  c.MaxVersion = maxV;
  c.InsecureSkipVerify = skip;
  return c;
}

// One row of the table. Options and expectations are functions of the PKI because its paths are
// known only at run time. A non-empty wantErr decides the outcome: wantLogs and check are then not
// used. A null check means the logs alone are compared.
struct Case {
  const char* name;
  std::function<Options(const PKI&)> options;
  std::string host;
  // The whole error text; empty when Build must succeed.
  std::function<std::string(const PKI&)> wantErr;
  // Every line logged, in order.
  std::function<std::vector<std::string>(const PKI&)> wantLogs;
  std::function<void(const Config&, const PKI&)> check;
};

// Runs each row through the same steps: make the options, build, then compare either the error or
// the logs and the Config. The rows share one PKI and one count of system certificates taken at
// the start.
TEST_F(TrustOptionsTest, BuildTable) {
  const PKI& p = *pki_;
  auto sys = SystemCertPool();
  ASSERT_TRUE(sys) << sys.error().Text();
  const std::size_t systemLen = (*sys)->Len();
  // A count of zero would make "system roots used" look the same as "started with none", and the
  // length checks below would prove nothing.
  ASSERT_GT(systemLen, 0u);
  auto none = [](const PKI&) { return std::string(); };
  auto noLogs = [](const PKI&) { return std::vector<std::string>{}; };
  // The same folder as HOME, used to spell out the expanded form of "~/" paths in the expected
  // texts.
  const std::string home = p.dir.path();

  const std::vector<Case> cases = {
      {"every field unset gives TLS 1.2 minimum, verification, the host and the system roots",
       [](const PKI&) { return Options{}; }, "bbs.example", none, noLogs,
       [&](const Config& c, const PKI&) {
         EXPECT_EQ(c.MinVersion, VersionTLS12);
         // Without a base only the minimum is filled in; the maximum stays at zero unless
         // renegotiation is allowed.
         EXPECT_EQ(c.MaxVersion, 0);
         EXPECT_FALSE(c.InsecureSkipVerify);
         EXPECT_EQ(c.ServerName, "bbs.example");
         ASSERT_TRUE(c.RootCAs);
         // The pool holds exactly as many certificates as the one read at the start, so Build
         // added none of its own.
         EXPECT_EQ(c.RootCAs->Len(), systemLen);
         EXPECT_TRUE(c.Certificates.empty());
         EXPECT_EQ(c.Renegotiation, Renegotiation::Never);
       }},
      {"ServerName overrides the base's name and the host",
       [](const PKI&) {
         Options o;
         o.ServerName = "override.example";
         // All three sources of a name are set here, so the result shows which one wins.
         o.Base = baseConfig("base.example");
         return o;
       },
       "host.example", none, noLogs,
       [](const Config& c, const PKI&) {
         EXPECT_EQ(c.ServerName, "override.example");
         // The TLS 1.2 default belongs to the branch without a base, so a base's minimum of 0 is
         // not raised.
         EXPECT_EQ(c.MinVersion, 0) << "a cloned base keeps its own minimum";
       }},
      {"the base's name wins over the host",
       [](const PKI&) {
         Options o;
         o.Base = baseConfig("base.example");
         return o;
       },
       "host.example", none, noLogs, [](const Config& c, const PKI&) { EXPECT_EQ(c.ServerName, "base.example"); }},
      {"SkipVerify overrides the base both ways",
       [](const PKI&) {
         Options o;
         // The base skips verification and the options leave SkipVerify false; the option wins, so
         // verification is on again.
         o.Base = baseConfig("", 0, 0, true);
         return o;
       },
       "h", none, noLogs, [](const Config& c, const PKI&) { EXPECT_FALSE(c.InsecureSkipVerify); }},
      {"SkipVerify set",
       [](const PKI&) {
         Options o;
         o.SkipVerify = true;
         return o;
       },
       "h", none, noLogs, [](const Config& c, const PKI&) { EXPECT_TRUE(c.InsecureSkipVerify); }},
      {"system roots off with one CA file trusts only that file",
       [](const PKI& p) {
         Options o;
         o.UseSystemRoots = false;
         // The blank entry must be dropped without a log line or an error, hence two expected
         // lines rather than three.
         o.CAFiles = {"", p.caCert};
         return o;
       },
       "h", none,
       [](const PKI& p) {
         return std::vector<std::string>{"the system's certificates are not used",
                                          "trusting the certificates in " + p.caCert};
       },
       [](const Config& c, const PKI&) {
         EXPECT_EQ(c.RootCAs->Subjects(), std::vector<std::string>{"CN=Quindle Test CA"});
       }},
      {"a CA file under ~/ is read from the home folder",
       [](const PKI&) {
         Options o;
         o.UseSystemRoots = false;
         // The log shows the path as given, while the certificate itself comes from the home
         // folder.
         o.CAFiles = {"~/ca.pem"};
         return o;
       },
       "h", none,
       [](const PKI&) {
         return std::vector<std::string>{"the system's certificates are not used",
                                          "trusting the certificates in ~/ca.pem"};
       },
       [](const Config& c, const PKI&) { EXPECT_EQ(c.RootCAs->Len(), 1u); }},
      {"a missing CA file under ~/ is named as given",
       [](const PKI&) {
         Options o;
         o.CAFiles = {"~/missing.pem"};
         return o;
       },
       "h",
       [&](const PKI&) {
         // Two spellings of one path: the outer text quotes what the user wrote, the inner one
         // shows the expanded path that was opened.
         return "reading the CA certificate file \"~/missing.pem\": open " + home +
                "/missing.pem: no such file or directory";
       },
       noLogs, nullptr},
      {"a CA file without certificates fails the build",
       [](const PKI& p) {
         Options o;
         // The file is readable PEM but holds a private key, so it shows that being readable is
         // not enough: at least one certificate is required.
         o.CAFiles = {p.caKey};
         return o;
       },
       "h",
       [](const PKI& p) {
         return "no PEM certificates in \"" + p.caKey + "\": give a file of -----BEGIN CERTIFICATE----- blocks";
       },
       noLogs, nullptr},
      {"a CA folder counts only the files of CA kinds that hold certificates",
       [](const PKI& p) {
         // Four files of which two count. a.PEM shows that the case of the extension doesn't
         // matter, b.crt is a second accepted kind, c.txt is left out for its extension although
         // it holds a certificate, and d.pem is passed over because it holds none. They are
         // written here so that the folder exists before Build runs.
         p.dir.write("cadir/a.PEM", testing::ReadText(p.caCert));
         p.dir.write("cadir/b.crt", testing::ReadText(p.otherCACert));
         p.dir.write("cadir/c.txt", testing::ReadText(p.thirdCACert));
         p.dir.write("cadir/d.pem", "no certificate here\n");
         Options o;
         o.UseSystemRoots = false;
         o.CADirs = {"", p.dir.file("cadir")};
         return o;
       },
       "h", none,
       [](const PKI& p) {
         return std::vector<std::string>{"the system's certificates are not used",
                                          "trusting 2 certificate file(s) in " + p.dir.file("cadir")};
       },
       [](const Config& c, const PKI&) {
         // The expected order is by subject, not by file: the Quindle certificate is in a.PEM and
         // the other one in b.crt. The third CA must be absent.
         EXPECT_EQ(c.RootCAs->Subjects(), (std::vector<std::string>{"CN=Other Test CA", "CN=Quindle Test CA"}));
       }},
      {"a missing CA folder fails the build",
       [](const PKI& p) {
         Options o;
         // Nothing creates this folder. Unlike a file without certificates inside a folder, a
         // folder that can't be read is an error.
         o.CADirs = {p.dir.file("nodir")};
         return o;
       },
       "h",
       [](const PKI& p) {
         std::string d = p.dir.file("nodir");
         return "reading the CA folder \"" + d + "\": lstat " + d + ": no such file or directory";
       },
       noLogs, nullptr},
      {"a key without its certificate",
       [](const PKI& p) {
         Options o;
         // The key file exists and is valid, but the missing certificate path is reported before
         // any client file is read.
         o.ClientKeyFile = p.clientKey;
         return o;
       },
       "h", [](const PKI&) { return std::string("TLS client key given without its certificate: set the client certificate file"); },
       noLogs, nullptr},
      {"a certificate with its key in one file",
       [](const PKI& p) {
         Options o;
         // With ClientKeyFile left empty, this one path serves as both the certificate and the
         // key.
         o.ClientCertFile = p.clientCombined;
         return o;
       },
       "h", none,
       [](const PKI& p) { return std::vector<std::string>{"loaded the client certificate " + p.clientCombined}; },
       [](const Config& c, const PKI&) {
         ASSERT_EQ(c.Certificates.size(), 1u);
         // Element 0 of the chain is the client's own certificate.
         EXPECT_EQ(subjectOf(c.Certificates[0].Chain.at(0)), "/CN=Test Client");
         EXPECT_TRUE(c.Certificates[0].PrivateKey);
       }},
      {"a certificate and its key in two files",
       [](const PKI& p) {
         Options o;
         o.ClientCertFile = p.clientCert;
         o.ClientKeyFile = p.clientKey;
         return o;
       },
       "h", none, [](const PKI& p) { return std::vector<std::string>{"loaded the client certificate " + p.clientCert}; },
       [](const Config& c, const PKI&) { ASSERT_EQ(c.Certificates.size(), 1u); }},
      {"a certificate file without its key asks for the key file",
       [](const PKI& p) {
         Options o;
         // The key is looked for in the certificate file, which has none; this is the one kind of
         // failure setting that adds the hint to the message.
         o.ClientCertFile = p.clientCert;
         return o;
       },
       "h",
       [](const PKI& p) {
         return "reading the TLS client certificate " + p.clientCert +
                ": tls: no PEM private key found in the key input (give the key file too, or put the key in the "
                "same file)";
       },
       noLogs, nullptr},
      {"a key that is not the certificate's",
       [](const PKI& p) {
         Options o;
         o.ClientCertFile = p.clientCert;
         // A sound key of the same type and curve, but from another pair, so the mismatch is found
         // by comparing public keys and not by a parsing failure.
         o.ClientKeyFile = p.serverKey;
         return o;
       },
       "h",
       [](const PKI& p) {
         return "reading the TLS client certificate " + p.clientCert + " and key " + p.serverKey +
                ": tls: private key does not match public key";
       },
       noLogs, nullptr},
      {"a key under a passphrase fails at once instead of prompting",
       [](const PKI& p) {
         Options o;
         o.ClientCertFile = p.clientCert;
         // This key is an encrypted copy of client.key, so it would match the certificate; the
         // passphrase is the sole reason for the failure.
         o.ClientKeyFile = p.clientKeyEncrypted;
         return o;
       },
       "h",
       [](const PKI& p) {
         return "reading the TLS client certificate " + p.clientCert + " and key " + p.clientKeyEncrypted +
                ": tls: the private key is protected by a passphrase, which isn't supported: give the key without "
                "a passphrase";
       },
       noLogs, nullptr},
      {"an unreadable client certificate names both files as given",
       [](const PKI&) {
         Options o;
         // Neither file exists. The outer text names both, while the cause names just the
         // certificate, which is opened first.
         o.ClientCertFile = "~/nocert.pem";
         o.ClientKeyFile = "~/nokey.pem";
         return o;
       },
       "h",
       [&](const PKI&) {
         return "reading the TLS client certificate ~/nocert.pem and key ~/nokey.pem: open " + home +
                "/nocert.pem: no such file or directory";
       },
       noLogs, nullptr},
      {"Certificates come before the one from the files",
       [](const PKI& p) {
         auto other = LoadX509KeyPair(p.otherClientCert, p.otherClientKey);
         // EXPECT is used because ASSERT returns without a value, which a function returning
         // Options can't do.
         EXPECT_TRUE(other);
         Options o;
         o.Certificates = {*other};
         o.ClientCertFile = p.clientCombined;
         return o;
       },
       "h", none,
       [](const PKI& p) { return std::vector<std::string>{"loaded the client certificate " + p.clientCombined}; },
       [](const Config& c, const PKI&) {
         ASSERT_EQ(c.Certificates.size(), 2u);
         // Order matters here: the certificate given in memory is at 0 and the one loaded from the
         // files at 1.
         EXPECT_EQ(subjectOf(c.Certificates[0].Chain.at(0)), "/CN=Other Client");
         EXPECT_EQ(subjectOf(c.Certificates[1].Chain.at(0)), "/CN=Test Client");
       }},
      {"keychains only warn, naming the keychain file",
       [](const PKI&) {
         Options o;
         // Five entries, four warnings: the blank one is dropped. "System", "LOGIN" and "roots"
         // stand for fixed keychain files, with case ignored as "LOGIN" shows, and the last entry
         // is a path under the home folder.
         o.Keychains = {"", "System", "LOGIN", "roots", "~/my.keychain"};
         return o;
       },
       "h", none,
       [&](const PKI&) {
         const std::string tail = ": keychains are only on macOS";
         return std::vector<std::string>{
             "warning: failed to read macOS keychain \"/Library/Keychains/System.keychain\"" + tail,
             "warning: failed to read macOS keychain \"" + home + "/Library/Keychains/login.keychain-db\"" + tail,
             "warning: failed to read macOS keychain \"/System/Library/Keychains/SystemRootCertificates.keychain\"" +
                 tail,
             "warning: failed to read macOS keychain \"" + home + "/my.keychain\"" + tail};
       },
       [&](const Config& c, const PKI&) { EXPECT_EQ(c.RootCAs->Len(), systemLen); }},
      {"Windows stores only warn, whatever their name",
       [](const PKI&) {
         Options o;
         // The middle store has no name and is skipped, so three entries give two warnings. The
         // warnings don't depend on the Machine flag.
         o.WindowsStores = {{"ROOT", true}, {"", false}, {"My", false}};
         return o;
       },
       "h", none,
       [](const PKI&) {
         return std::vector<std::string>{
             "warning: Windows certificate store ROOT: certificate stores are only on Windows",
             "warning: Windows certificate store My: certificate stores are only on Windows"};
       },
       nullptr},
      {"renegotiation caps a TLS 1.3 base at TLS 1.2",
       [](const PKI&) {
         Options o;
         o.LegacyRenegotiation = true;
         // The base allows TLS 1.2 to 1.3; after Build both ends are 1.2, because the maximum is
         // lowered and the minimum was already there.
         o.Base = baseConfig("", VersionTLS12, VersionTLS13);
         return o;
       },
       "h", none,
       [](const PKI&) {
         return std::vector<std::string>{
             "TLS 1.2 with renegotiation: the server may ask for the client certificate for a folder"};
       },
       [](const Config& c, const PKI&) {
         EXPECT_EQ(c.MinVersion, VersionTLS12);
         EXPECT_EQ(c.MaxVersion, VersionTLS12);
         EXPECT_EQ(c.Renegotiation, Renegotiation::FreelyAsClient);
       }},
  };

  // A failed ASSERT in this loop returns from the whole test, so the rows after it don't run; a
  // failed EXPECT lets the next row go on. SCOPED_TRACE adds the row's name to either message.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> logs;
    // Made before the expected texts are asked for, because some rows write their files while
    // making the options.
    Options opts = tc.options(p);
    auto cfg = opts.Build(tc.host, [&](const std::string& line) { logs.push_back(line); });
    std::string wantErr = tc.wantErr(p);
    if (!wantErr.empty()) {
      ASSERT_FALSE(cfg) << "built a configuration";
      EXPECT_EQ(cfg.error().Text(), wantErr);
      // Lines logged before an error are not compared, so noLogs in the failing rows only fills
      // the field.
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(logs, tc.wantLogs(p));
    if (tc.check) tc.check(*cfg, p);
  }
}

// Points the system store at a file that doesn't exist. Build must log the reason, start from an
// empty pool and still load the CA file, so the pool ends up with that one certificate.
TEST_F(TrustOptionsTest, AnUnreadableSystemStoreIsLoggedAndBuildGoesOnWithTheExtraCAs) {
  std::string missing = pki_->dir.file("no-bundle.crt");
  setenv("SSL_CERT_FILE", missing.c_str(), 1);
  std::vector<std::string> logs;
  Options o;
  o.CAFiles = {pki_->caCert};
  auto cfg = o.Build("h", [&](const std::string& line) { logs.push_back(line); });
  // Restored before the first ASSERT, which could otherwise return early and leave the variable
  // set for later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(logs, (std::vector<std::string>{"the system's certificates can't be read (open " + missing +
                                                ": no such file or directory): starting with none",
                                            "trusting the certificates in " + pki_->caCert}));
  EXPECT_EQ(cfg->RootCAs->Subjects(), std::vector<std::string>{"CN=Quindle Test CA"});
}

// Here the bundle can be opened but holds no certificate, which is reported like an unreadable
// store. The build still succeeds with an empty pool, so the log line is the only sign of it.
TEST_F(TrustOptionsTest, AnEmptySystemStoreIsNoticed) {
  std::string empty = pki_->dir.write("empty-bundle.crt", "");
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  std::vector<std::string> logs;
  auto cfg = Options{}.Build("h", [&](const std::string& line) { logs.push_back(line); });
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "the system's certificates can't be read (no certificates in " + empty +
                         " (is ca-certificates installed?)): starting with none");
  EXPECT_EQ(cfg->RootCAs->Len(), 0u);
}

// Sets the options that overwrite or extend the base's fields (name, maximum version,
// certificates, pool) and then checks that neither base nor o.Base took on the changes.
TEST_F(TrustOptionsTest, TheBaseAndTheOptionsStayUnchanged) {
  auto other = LoadX509KeyPair(pki_->otherClientCert, pki_->otherClientKey);
  ASSERT_TRUE(other);
  Config base = baseConfig("base.example", VersionTLS12, VersionTLS13);
  base.Certificates.push_back(*other);
  // Copying a Config copies the pointer to its pool, so base, o.Base and basePool share this one
  // object. It starts empty so that a certificate added to it by mistake would show.
  auto basePool = std::make_shared<CertPool>();
  base.RootCAs = basePool;
  Options o;
  o.Base = base;
  o.ServerName = "new.example";
  o.ClientCertFile = pki_->clientCombined;
  o.LegacyRenegotiation = true;
  o.UseSystemRoots = false;
  o.CAFiles = {pki_->caCert};

  auto cfg = o.Build("h");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // One certificate carried over from the base plus the one loaded from the combined file.
  EXPECT_EQ(cfg->Certificates.size(), 2u);
  EXPECT_NE(cfg->RootCAs.get(), basePool.get()) << "the pool replaces the base's";
  // The caller's copies are as they were.
  EXPECT_EQ(base.Certificates.size(), 1u);
  EXPECT_EQ(o.Base->Certificates.size(), 1u);
  EXPECT_EQ(o.Base->ServerName, "base.example");
  EXPECT_EQ(o.Base->MaxVersion, VersionTLS13);
  EXPECT_EQ(o.Base->RootCAs.get(), basePool.get());
  // Comparing pointers alone would miss a write into the shared pool; a length of 0 shows that the
  // CA went into the new one.
  EXPECT_EQ(basePool->Len(), 0u);
}

// Eight threads call Build on the same Options object. Each result must hold the one CA: a shared
// pool would show up as equal pointers.
TEST_F(TrustOptionsTest, ConcurrentBuildsEachMakeTheirOwnPool) {
  Options o;
  o.UseSystemRoots = false;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCombined;
  // Sized before the threads start, so each thread writes its own slot and no lock is needed.
  // Keeping the pools alive also stops a freed address from being used again, which would make two
  // separate pools look the same.
  std::vector<std::shared_ptr<const CertPool>> pools(8);
  {
    // The inner scope ends by joining the threads, so the slots are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < pools.size(); ++i) {
      threads.emplace_back([&, i] {
        auto cfg = o.Build("h");
        // A failed build leaves its slot null, and the check after the join reports it from the
        // test's own thread.
        if (cfg) pools[i] = cfg->RootCAs;
      });
    }
  }
  for (std::size_t i = 0; i < pools.size(); ++i) {
    ASSERT_TRUE(pools[i]);
    EXPECT_EQ(pools[i]->Len(), 1u);
    // Each pair is compared once: with eight pools that is 28 comparisons.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(pools[i].get(), pools[j].get());
  }
}

}  // namespace
}  // namespace trust

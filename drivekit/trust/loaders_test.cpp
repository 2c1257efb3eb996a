#include "drivekit/trust/loaders.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drivekit/trust/keypair.hpp"
#include "drivekit/trust/quote.hpp"
#include "drivekit/trust/testsupport/pkifixture.hpp"

namespace trust {
namespace {

using testing::PKI;
using testing::ReadText;

class TrustLoadersTest : public testing::PKITest {};

TEST(TrustExpandPath, OnlyTildeAndTildeSlash) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ExpandPath("~"), "/home/u");
  EXPECT_EQ(ExpandPath("~/ca.pem"), "/home/u/ca.pem");
  EXPECT_EQ(ExpandPath("~other/ca.pem"), "~other/ca.pem");
  EXPECT_EQ(ExpandPath("/x/~/ca.pem"), "/x/~/ca.pem");
  EXPECT_EQ(ExpandPath("$HOME/ca.pem"), "$HOME/ca.pem");
  EXPECT_EQ(ExpandPath(""), "");
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(ExpandPath("~/ca.pem"), "/home/u/ca.pem");
}

TEST_F(TrustLoadersTest, CAFolderWalk) {
  const PKI& p = *pki_;
  testing::TempDir d;
  d.write("z/nested/deep.cer", ReadText(p.thirdCACert));
  d.write("a.ca-bundle", ReadText(p.caCert) + ReadText(p.otherCACert));
  d.write("notes.txt", ReadText(p.caCert));
  d.write("noext", ReadText(p.caCert));
  d.write("empty.crt", "");
  // A link back up the tree is not followed.
  ASSERT_EQ(symlink(d.path().c_str(), d.file("z/loop").c_str()), 0);
  // A FIFO with a CA name reads as empty instead of blocking the walk.
  ASSERT_EQ(mkfifo(d.file("pipe.pem").c_str(), 0600), 0);

  CertPool pool;
  auto n = LoadCertsFromDir(pool, d.path());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(pool.Subjects(), (std::vector<std::string>{"CN=Other Test CA", "CN=Quindle Test CA", "CN=Third Test CA"}));

  // The folder may itself be a link.
  std::string link = d.path() + "-link";
  ASSERT_EQ(symlink(d.path().c_str(), link.c_str()), 0);
  CertPool viaLink;
  n = LoadCertsFromDir(viaLink, link);
  unlink(link.c_str());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
}

TEST_F(TrustLoadersTest, CAFolderFailures) {
  testing::TempDir d;
  d.write("good/a.pem", ReadText(pki_->caCert));
  d.write("dangling/a.pem", ReadText(pki_->caCert));
  ASSERT_EQ(symlink("/nonexistent-target", d.file("dangling/b.pem").c_str()), 0);
  d.write("dirlink/target/x", "");
  ASSERT_EQ(symlink(d.file("dirlink/target").c_str(), d.file("dirlink/t.pem").c_str()), 0);

  struct Case {
    std::string dir, want;
  } cases[] = {
      {d.file("dangling"), "reading the CA folder \"" + d.file("dangling") + "\": reading the certificate file \"" +
                               d.file("dangling/b.pem") + "\": open " + d.file("dangling/b.pem") +
                               ": no such file or directory"},
      {d.file("dirlink"), "reading the CA folder \"" + d.file("dirlink") + "\": reading the certificate file \"" +
                              d.file("dirlink/t.pem") + "\": read " + d.file("dirlink/t.pem") + ": is a directory"},
      {d.file("missing"),
       "reading the CA folder \"" + d.file("missing") + "\": lstat " + d.file("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    CertPool pool;
    auto n = LoadCertsFromDir(pool, c.dir);
    ASSERT_FALSE(n) << c.dir;
    EXPECT_EQ(n.error().Text(), c.want);
  }
}

TEST_F(TrustLoadersTest, CAFileBounds) {
  testing::TempDir d;
  std::string big = d.file("big.pem");
  ASSERT_EQ(truncate(d.write("big.pem", "").c_str(), 17 << 20), 0);
  CertPool pool;
  base::Error err = LoadCertFile(pool, big);
  EXPECT_EQ(err.Text(), "reading the CA certificate file \"" + big + "\": read " + big + ": larger than 16 MiB");

  std::string fifo = d.file("fifo.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  err = LoadCertFile(pool, fifo);
  EXPECT_EQ(err.Text(), "no PEM certificates in \"" + fifo + "\": give a file of -----BEGIN CERTIFICATE----- blocks");

  // Bad blocks are skipped; the good certificate after them is taken.
  std::string mixed = d.write("mixed.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" +
                                               ReadText(pki_->caKey) + ReadText(pki_->caCert));
  EXPECT_FALSE(LoadCertFile(pool, mixed));
  EXPECT_EQ(pool.Subjects(), std::vector<std::string>{"CN=Quindle Test CA"});
}

TEST_F(TrustLoadersTest, KeychainsResolve) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ResolveKeychain("SYSTEM"), "/Library/Keychains/System.keychain");
  EXPECT_EQ(ResolveKeychain("Roots"), "/System/Library/Keychains/SystemRootCertificates.keychain");
  EXPECT_EQ(ResolveKeychain("Login"), "/home/u/Library/Keychains/login.keychain-db");
  EXPECT_EQ(ResolveKeychain("~/k.keychain"), "/home/u/k.keychain");
  EXPECT_EQ(ResolveKeychain("/x/k.keychain"), "/x/k.keychain");
  CertPool pool;
  EXPECT_EQ(LoadDarwinKeychain(pool, "system").Text(),
            "failed to read macOS keychain \"/Library/Keychains/System.keychain\": keychains are only on macOS");
  EXPECT_EQ(LoadWindowsCertStore(pool, "CA", true).Text(),
            "Windows certificate store CA: certificate stores are only on Windows");
  EXPECT_EQ(pool.Len(), 0u);
}

TEST_F(TrustLoadersTest, KeyPairs) {
  const PKI& p = *pki_;
  testing::TempDir d;
  std::string rsaKey = d.file("rsa.key");
  std::string rsaCert = d.file("rsa.pem");
  auto made = testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rsaKey, "-out",
                            rsaCert, "-days", "1", "-subj", "/CN=RSA Client", "-CA", p.caCert, "-CAkey", p.caKey});
  ASSERT_TRUE(made) << made.error().Text();
  std::string rsaTraditional = d.file("rsa-trad.key");
  made = testing::Run({"openssl", "pkey", "-in", rsaKey, "-traditional", "-out", rsaTraditional});
  ASSERT_TRUE(made) << made.error().Text();

  struct Case {
    const char* name;
    std::string cert, key;
    std::string wantErr;
    std::size_t chainLen = 1;
  } cases[] = {
      {"PKCS#8 EC key", p.clientCert, p.clientKey, ""},
      {"traditional RSA key", rsaCert, rsaTraditional, ""},
      {"key before the certificate in one file", d.write("keyfirst.pem", ReadText(p.clientKey) + ReadText(p.clientCert)),
       d.file("keyfirst.pem"), ""},
      {"chain with its intermediate", d.write("chain.pem", ReadText(p.clientCert) + ReadText(p.caCert)), p.clientKey,
       "", 2},
      {"no certificate", p.clientKey, p.clientKey, "tls: no PEM certificate found in the certificate input"},
      {"no key", p.clientCert, p.clientCert, "tls: no PEM private key found in the key input"},
      {"key of another certificate", p.clientCert, rsaKey, "tls: private key does not match public key"},
      {"key under a passphrase", p.clientCert, p.clientKeyEncrypted,
       "tls: the private key is protected by a passphrase, which isn't supported: give the key without a passphrase"},
      {"damaged key", p.clientCert,
       d.write("damaged.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "tls: the private key can't be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadX509KeyPair(c.cert, c.key);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(pair) << pair.error().Text();
      EXPECT_EQ(pair->Chain.size(), c.chainLen);
      EXPECT_TRUE(pair->PrivateKey);
    } else {
      ASSERT_FALSE(pair);
      EXPECT_TRUE(pair.error().Text().starts_with(c.wantErr)) << pair.error().Text();
    }
  }
}

}  // namespace
}  // namespace trust

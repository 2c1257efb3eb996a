// The fixtures of the TLS tests: one throw-away PKI per test suite, made
// (or taken from the run's shared folder) before the suite's first test; or
// a PKI and an `openssl s_server` of each test's own.
#pragma once

#include <gtest/gtest.h>

#include "drivekit/trust/testsupport/pki.hpp"
#include "drivekit/trust/testsupport/tlspeer.hpp"

namespace trust::testing {

class PKITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new PKI;
    auto made = MakePKI(*pki_);
    ASSERT_TRUE(made) << made.error().Text();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  inline static PKI* pki_ = nullptr;
};

// A PKI and an `openssl s_server -rev` on 127.0.0.1 that presents the PKI's
// server certificate, both made before each test.
class SServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakePKI(pki);
    ASSERT_TRUE(made) << made.error().Text();
    auto started = server.Start(pki.dir, pki.serverCert, pki.serverKey);
    ASSERT_TRUE(started) << started.error().Text();
  }

  PKI pki;
  SServer server;
};

}  // namespace trust::testing

// The fixture of the trust tests: one throw-away PKI per test suite, made
// (or taken from the run's shared folder) before the suite's first test.
#pragma once

#include <gtest/gtest.h>

#include "drivekit/trust/testsupport/pki.hpp"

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

}  // namespace trust::testing

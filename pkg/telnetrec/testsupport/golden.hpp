// Golden files of the writer, beside their values as python3 reads them
// (NAME and NAME.values in testdata/). QD_UPDATE_GOLDEN=1 rewrites both.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/telnetrec/testsupport/python.hpp"

namespace telnetrec::testing {

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream f(std::string(QD_TELNETREC_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(QD_TELNETREC_TESTDATA) + "/" + name;
  std::string values = PythonJSONValues(got);
  if (std::getenv("QD_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    std::ofstream(path + ".values", std::ios::binary) << values;
  }
  EXPECT_EQ(got, ReadTestFile(name)) << name;
  // Python reads the same values as those reviewed when the file was made.
  EXPECT_EQ(values, ReadTestFile(name + ".values")) << name;
}

}  // namespace telnetrec::testing

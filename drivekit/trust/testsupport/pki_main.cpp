// trust_testpki FOLDER: makes the test PKI once in FOLDER for a whole test
// run (a CTest fixture), then marks it complete.
#include <cstdio>
#include <fstream>
#include <filesystem>

#include "drivekit/trust/testsupport/pki.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_testpki FOLDER\n");
    return 2;
  }
  std::string dir = argv[1];
  // A folder left by an interrupted run is made anew.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directories(dir, ec) || ec) {
    std::fprintf(stderr, "trust_testpki: can't make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  trust::testing::PKI pki;
  auto made = trust::testing::GeneratePKI(pki, dir);
  if (!made) {
    std::fprintf(stderr, "trust_testpki: %s\n", made.error().Text().c_str());
    return 1;
  }
  std::ofstream(dir + "/" + trust::testing::kCompleteMarker) << "ok\n";
  return 0;
}

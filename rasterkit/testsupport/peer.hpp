// Helpers of the codec tests that run the reference tools: a scratch folder,
// a bounded shell command, and a pixel comparison of two netpbm images.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::peer {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/rasterkit_peer_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs a shell command (at most a minute) and returns its standard output;
// a failing command fails the test unless status is asked for.
inline std::vector<uint8_t> run(const std::string& cmd, int* status = nullptr) {
  std::vector<uint8_t> out;
  FILE* p = popen(("timeout 60 " + cmd).c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  int rc = pclose(p);
  if (status) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  } else {
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  }
  return out;
}

inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void writeAll(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

inline testsupport::Netpbm parse(const std::vector<uint8_t>& d) {
  auto p = testsupport::ParseNetpbm(d);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : testsupport::Netpbm{};
}

// Pixel by pixel as straight 16-bit RGBA within tol 8-bit steps; colour
// and alpha each only when asked.
inline void expectClose(const testsupport::Netpbm& want, const testsupport::Netpbm& got, int tol, bool colour,
                        bool alpha, const std::string& what) {
  ASSERT_EQ(want.Width, got.Width) << what;
  ASSERT_EQ(want.Height, got.Height) << what;
  int bad = 0;
  for (int y = 0; y < want.Height && bad < 5; ++y)
    for (int x = 0; x < want.Width && bad < 5; ++x) {
      auto a = want.At(x, y), b = got.At(x, y);
      int t = tol * 257;
      bool ok = (!colour || (std::abs(a.R - b.R) <= t && std::abs(a.G - b.G) <= t && std::abs(a.B - b.B) <= t)) &&
                (!alpha || std::abs(a.A - b.A) <= t);
      if (!ok) {
        ++bad;
        ADD_FAILURE() << what << " (" << x << "," << y << "): want " << a.R << "," << a.G << "," << a.B << ","
                      << a.A << " got " << b.R << "," << b.G << "," << b.B << "," << b.A;
      }
    }
}

// The colour of img against a netpbm tool's output, exactly, pixel by pixel
// (the first five differences are reported).
inline void expectSameRGB(const std::vector<uint8_t>& refPNM, const image::Image& img, const std::string& what) {
  auto ref = testsupport::ParseNetpbm(refPNM);
  ASSERT_TRUE(ref) << what << ": " << ref.error().Text();
  auto ours = testsupport::ParseNetpbm(testsupport::WritePNM(img));
  ASSERT_TRUE(ours);
  ASSERT_EQ(ref->Width, ours->Width) << what;
  ASSERT_EQ(ref->Height, ours->Height) << what;
  int bad = 0;
  for (int y = 0; y < ref->Height && bad < 5; ++y)
    for (int x = 0; x < ref->Width && bad < 5; ++x) {
      auto a = ref->At(x, y), b = ours->At(x, y);
      if (a.R != b.R || a.G != b.G || a.B != b.B) {
        ++bad;
        ADD_FAILURE() << what << " (" << x << "," << y << "): want " << a.R / 257 << "," << a.G / 257 << ","
                      << a.B / 257 << " got " << b.R / 257 << "," << b.G / 257 << "," << b.B / 257;
      }
    }
}

}  // namespace rasterkit::peer

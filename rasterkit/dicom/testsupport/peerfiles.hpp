// Images of the DICOM peer tests, made by gdcmimg from raw samples.
#pragma once

#include <string>
#include <vector>

#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom::testfiles {

// Our images: 8-bit and 12-bit grey, three 8-bit frames, 8-bit RGB, made
// by gdcmimg from raw samples.
inline std::string source(const peer::Scratch& dir, const std::string& kind) {
  const int w = 37, h = 29;
  std::vector<uint8_t> raw;
  std::string opts;
  for (int f = 0; f < (kind == "g3f" ? 3 : 1); ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (kind == "g12") {
          int v = (x * 97 + y * 31 + (x * y) % 50) & 4095;
          raw.push_back(uint8_t(v)), raw.push_back(uint8_t(v >> 8));
        } else if (kind == "rgb") {
          raw.insert(raw.end(), {uint8_t(x * 6), uint8_t(y * 8), uint8_t((x + y) * 3)});
        } else {
          raw.push_back(uint8_t(((x * 7 + y * 3) ^ (x * y)) + f * 40));
        }
      }
  if (kind == "g8") opts = "--size 37,29 -d 8";
  if (kind == "g12") opts = "--size 37,29 -d 16 --pf 16,12,11";
  if (kind == "g3f") opts = "--size 37,29,3 -d 8";
  if (kind == "rgb") opts = "--size 37,29 --spp 3 -d 8";
  peer::writeAll(dir.path(kind + ".raw"), raw);
  peer::run("gdcmimg " + opts + " -i " + dir.path(kind + ".raw") + " -o " + dir.path(kind + ".dcm"));
  return dir.path(kind + ".dcm");
}

// The file a test case names: a pydicom sample, or "make:KIND" (one of
// source's images) with an optional ":COMMAND", run as "COMMAND IN OUT" to
// convert or compress it.
inline std::string input(const peer::Scratch& dir, const std::string& spec) {
  if (!spec.starts_with("make:")) return pydicomFile(spec);
  auto rest = spec.substr(5);
  auto colon = rest.find(':');
  std::string in = source(dir, rest.substr(0, colon));
  if (colon == std::string::npos) return in;
  std::string out = dir.path("made.dcm");
  peer::run(rest.substr(colon + 1) + " " + in + " " + out + " 2>&1");
  return out;
}

}  // namespace rasterkit::dicom::testfiles

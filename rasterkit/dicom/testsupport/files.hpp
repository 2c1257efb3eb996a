// Helpers of the DICOM tests: hand-made files in any encoding, and the
// paths of pydicom's and nibabel's sample files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rasterkit/dicom/dataset.hpp"

namespace rasterkit::dicom::testfiles {

// The directory is a string macro from the build; wrapping it in std::string lets + join the
// parts.
inline std::string pydicomFile(const std::string& name) { return std::string(PYDICOM_DATA_DIR) + "/test_files/" + name; }
inline std::string charsetFile(const std::string& name) {
  return std::string(PYDICOM_DATA_DIR) + "/charset_files/" + name;
}
// The path ends in a slash, so a file name can be appended directly.
inline std::string nibabelDir() {
  return std::string(QD_SAMPLES_DIR) + "/python3-nibabel/usr/lib/python3/dist-packages/nibabel/nicom/tests/data/";
}

// Elements in one encoding, appended in the order written.
struct Builder {
  // Set these before the first element, as they affect only what is written afterwards.
  ByteOrder order = ByteOrder::Little;
  bool explicitVR = true;
  std::vector<uint8_t> out;

  void u16(uint16_t v) {
    if (order == ByteOrder::Little) {
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    } else {
      out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
  }
  void u32(uint32_t v) {
    if (order == ByteOrder::Little) {
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    } else {
      out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
  }
  void bytes(std::string_view b) { out.insert(out.end(), b.begin(), b.end()); }
  void bytes(const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }
  void head(tag t, std::string_view vr, uint32_t len) {
    // A tag is two 16-bit numbers, group first. Writing it as one 32-bit value would put the
    // element number first in little-endian files.
    u16(uint16_t(t >> 16));
    u16(uint16_t(t));
    // Items and delimiters, group 0xFFFE, carry no VR even in explicit encodings, only a 32-bit
    // length.
    if (explicitVR && (t >> 16) != 0xFFFE) {
      bytes(vr);
      bool longLen = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT" || vr == "OF" || vr == "UC";
      if (longLen) {
        // These VRs have two reserved bytes before a 32-bit length.
        u16(0);
        u32(len);
      } else {
        // The short form has a 16-bit length, so larger values need one of the long VRs above.
        u16(uint16_t(len));
      }
    } else {
      u32(len);
    }
  }
  Builder& el(tag t, std::string_view vr, std::string_view v) {
    // The length is that of the value as given; no padding is added.
    head(t, vr, uint32_t(v.size()));
    bytes(v);
    return *this;
  }
  Builder& el(tag t, std::string_view vr, const std::vector<uint8_t>& v) {
    head(t, vr, uint32_t(v.size()));
    bytes(v);
    return *this;
  }
  Builder& us(tag t, uint16_t v) {
    head(t, "US", 2);
    // The value follows the builder's byte order, unlike the bytes given to el, which are copied
    // as they stand.
    u16(v);
    return *this;
  }
  // Undefined-length sequence and item openers and closers.
  Builder& seq(tag t, std::string_view vr = "SQ") {
    // 0xFFFFFFFF marks an undefined length, so the sequence must be closed with seqEnd, and an
    // open item with itemEnd before that.
    head(t, vr, 0xFFFFFFFF);
    return *this;
  }
  Builder& item() {
    head(0xFFFEE000, "", 0xFFFFFFFF);
    return *this;
  }
  Builder& itemEnd() {
    head(0xFFFEE00D, "", 0);
    return *this;
  }
  Builder& seqEnd() {
    head(0xFFFEE0DD, "", 0);
    return *this;
  }
};

// A file: preamble, "DICM", the meta information naming ts, then body.
inline std::vector<uint8_t> file(std::string_view ts, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  // A fresh builder keeps the meta information in explicit little-endian form, as the standard
  // requires, however body is encoded.
  Builder m;
  std::string v(ts);
  // DICOM values have even lengths, and UIDs are padded with a NUL: a UID of 19 characters is
  // stored as 20 bytes.
  if (v.size() % 2) v.push_back('\0');
  m.el(0x00020010, "UI", v);
  f.insert(f.end(), m.out.begin(), m.out.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace rasterkit::dicom::testfiles

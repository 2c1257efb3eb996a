// The records the IBM benchmarks feed: a full 27 x 132 3270 Erase/Write
// Alternate and a full 27 x 132 5250 Write To Display; TELNET framing, a
// timing loop and the report line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace ibmbench {

using ClockType = std::chrono::steady_clock;
using tn3270::encodeAddr;

// Takes two digits at a time, so an odd last digit is dropped: "F1C" gives the single byte 0xF1. A
// pair that doesn't start like a number makes std::stoul throw.
inline std::vector<uint8_t> fromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Appends the address encoded for a 3564-cell screen; the order byte it belongs to must already be
// in the record.
inline void addr(std::vector<uint8_t>& r, int a) {
  auto e = encodeAddr(a, 27 * 132);
  r.insert(r.end(), e.begin(), e.end());
}

inline std::vector<uint8_t> fullEWA() {
  std::vector<uint8_t> r{0x7E, 0xC3};
  for (int row = 0; row < 27; ++row) {
    const int base = row * 132;
    r.push_back(0x11);
    addr(r, base);
    r.insert(r.end(), {0x29, 0x03, 0xC0, static_cast<uint8_t>(row % 3 ? 0x40 : 0x60), 0x42,
                       static_cast<uint8_t>(0xF1 + row % 7), 0x41, 0xF4});
    r.insert(r.end(), {0x28, 0x42, 0xF2});
    // The field attribute takes column 0, so these 80 cells fill columns 1 to 80. A GE pair is two
    // bytes but one cell.
    for (int c = 0; c < 80; ++c) {
      if (c % 16 == 15) r.insert(r.end(), {0x08, 0xAD});
      else r.push_back(static_cast<uint8_t>(0xC1 + c % 9));
    }
    // RA repeats up to, not including, its stop address: columns 81 to 124.
    r.insert(r.end(), {0x28, 0x00, 0x00, 0x3C});
    addr(r, base + 125);
    r.push_back(0x6D);
    r.insert(r.end(), {0x1D, 0x60, 0xE7, 0xE8, 0xE9, 0x1D, 0x40});
    // Rows 8, 17 and 26 erase column 130, the cell before the stop address.
    if (row % 9 == 8) {
      r.push_back(0x12);
      addr(r, base + 131);
    }
  }
  r.push_back(0x13);
  return r;
}

// Doubles each 0xFF so that data isn't read as a TELNET command, then ends the record: 01 FF
// becomes 01 FF FF FF EF.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& rec) {
  std::vector<uint8_t> out;
  for (uint8_t b : rec) {
    out.push_back(b);
    if (b == 0xFF) out.push_back(0xFF);
  }
  out.insert(out.end(), {0xFF, 0xEF});
  return out;
}

// Returns the total seconds for all n calls, which report divides by.
template <class F>
inline double timeLoop(int n, F&& f) {
  auto t0 = ClockType::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(ClockType::now() - t0).count();
}

inline void report(const char* what, int n, size_t bytes, double secs) {
  std::printf("  %-16s %10.0f records/s %9.1f MB/s\n", what, n / secs, n * double(bytes) / secs / 1e6);
}

// Clear Unit Alternate, then one Write To Display that fills 27 x 132: on
// each row an input field of 60 and an output-only field of 70, both full.
inline std::vector<uint8_t> fullWTD() {
  std::vector<uint8_t> c{0x04, 0x20, 0x00, 0x04, 0x11, 0x00, 0x08};
  for (int row = 1; row <= 27; ++row) {
    // Each row adds up to 132 columns: attribute, 60 characters, attribute, 70 characters. Rows
    // and columns count from 1.
    c.insert(c.end(), {0x11, static_cast<uint8_t>(row), 0x01, 0x1D, 0x40, 0x00, 0x20, 0x00, 60});
    for (int i = 0; i < 60; ++i) c.push_back(static_cast<uint8_t>(0xC1 + i % 9));
    c.insert(c.end(), {0x1D, 0x22, 0x00, 70});
    for (int i = 0; i < 70; ++i) c.push_back(static_cast<uint8_t>(0xF0 + i % 10));
  }
  // The length includes the 10-byte header: 7 + 27 × 143 + 10 = 3878, stored high byte first as 0F
  // 26.
  const size_t n = c.size() + 10;
  std::vector<uint8_t> r{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x12, 0xA0, 0, 0, 4, 0, 0, 0};
  r.insert(r.end(), c.begin(), c.end());
  return r;
}

}  // namespace ibmbench

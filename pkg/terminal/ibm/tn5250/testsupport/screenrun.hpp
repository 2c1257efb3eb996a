// Helpers of the tn5250 tests: run built records through a Screen and compare
// replies with the builder's expectations.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250::testutil {

using testbuild::Bytes;

inline std::string hexText(const Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", b[i]);
  return s;
}

// One record with opcode op (00 Put/Get) through ParseRecord and Process.
inline Processed run(Screen& s, const Bytes& cmds, uint8_t op = 0x00) {
  Bytes rec = testbuild::gds(0x00, op, cmds);
  auto r = ParseRecord(rec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return {};
  return s.Process(r->Header, r->Data);
}

inline void expectReply(const Reply& got, const testbuild::Expect& want) {
  EXPECT_EQ(got.Header.Flags, want.flags);
  EXPECT_EQ(got.Header.Opcode, want.opcode);
  EXPECT_EQ(hexText(got.Data), hexText(want.data));
}

// Row r (1-based) of the display as bytes.
inline Bytes row(const Screen& s, int r) {
  return Bytes(s.Buf.begin() + (r - 1) * s.Cols, s.Buf.begin() + r * s.Cols);
}

// A display unlocked by a Write To Display with control characters 00 08.
inline Screen unlocked(bool wide = false) {
  Screen s(wide);
  auto p = run(s, testbuild::Cmds().wtd(0x00, 0x08));
  EXPECT_FALSE(p.Err);
  return s;
}

}  // namespace tn5250::testutil

// The read replies that read commands send: which AIDs carry field data and
// how a field's bytes go to the host.
#include <algorithm>

#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250 {

bool Screen::dataKey(uint8_t aid) const {
  if (aid == 0xF1 || aid == 0xF4 || aid == 0xF5 || aid == 0x00) return true;
  int k = 0;
  if (aid >= 0x31 && aid <= 0x3C) k = aid - 0x30;
  if (aid >= 0xB1 && aid <= 0xBC) k = aid - 0xB0 + 12;
  if (k == 0) return false;
  if (header.size() < 7) return true;
  // F1 to F8 in byte 6, F9 to F16 in byte 5, F17 to F24 in byte 4; a set bit
  // means the key sends no field data.
  uint8_t sw = header[size_t(6 - (k - 1) / 8)];
  return (sw >> ((k - 1) % 8) & 1) == 0;
}

std::vector<uint8_t> Screen::fieldData(const Field& f, bool trim, bool keepNulls) const {
  std::vector<uint8_t> d(Buf.begin() + f.Start, Buf.begin() + f.Start + f.Len);
  if (f.signed_() && f.Len > 1) {
    if (d.back() == 0x60) {
      for (size_t i = d.size() - 1; i-- > 0;) {
        if (d[i] >= 0xF0 && d[i] <= 0xF9) {
          d[i] = uint8_t(d[i] - 0x20);
          break;
        }
      }
    }
    d.pop_back();
  }
  if (trim)
    while (!d.empty() && d.back() == 0) d.pop_back();
  if (!keepNulls) std::replace(d.begin(), d.end(), uint8_t(0), uint8_t(0x40));
  return d;
}

std::vector<uint8_t> Screen::readReply(uint8_t cmd, uint8_t aid) const {
  std::vector<uint8_t> r = {uint8_t(Cursor / Cols + 1), uint8_t(Cursor % Cols + 1), aid};
  if (!dataKey(aid)) return r;
  switch (cmd) {
    case 0x42:
    case 0x72:
      if (masterMDT)
        for (const Field& f : Fields) {
          auto d = fieldData(f, false, false);
          r.insert(r.end(), d.begin(), d.end());
        }
      break;
    case 0x52:
    case 0x82:
    case 0x83:
      for (const Field& f : Fields) {
        if (!f.Modified()) continue;
        r.push_back(0x11);
        r.push_back(uint8_t(f.Start / Cols + 1));
        r.push_back(uint8_t(f.Start % Cols + 1));
        auto d = fieldData(f, true, cmd != 0x52);
        r.insert(r.end(), d.begin(), d.end());
      }
      break;
    default: break;
  }
  return r;
}

}  // namespace tn5250

// libFuzzer target: random records through ParseRecord and Process on a
// narrow and a wide 5250 display (the input split into records at FF EF, and
// also taken whole as command bytes), and the input as a Save Screen image
// through restore. No crash, nothing written outside Buf (the sanitizers),
// the display's state always consistent, the format table never over 256
// fields, every reply small enough for one record, and every display's image
// restoring to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace {

using namespace tn5250;

void check(const Screen& s) {
  bool def = s.Rows == s.defRows && s.Cols == s.defCols;
  bool alt = s.altRows != 0 && s.Rows == s.altRows && s.Cols == s.altCols;
  if (!def && !alt) std::abort();
  if (s.Buf.size() != size_t(s.Rows) * size_t(s.Cols)) std::abort();
  if (s.Cursor < 0 || s.Cursor >= s.size()) std::abort();
  if (s.home < -1 || s.home >= s.size()) std::abort();
  if (s.errRow < 0 || s.errRow >= s.Rows) std::abort();
  if (s.Fields.size() > size_t(kMaxFields)) std::abort();
  if (s.header.size() > size_t(kMaxHeader)) std::abort();
  if (!s.errSaved.empty() && s.errSaved.size() != size_t(s.Cols)) std::abort();
  int prev = -1;
  for (const Field& f : s.Fields) {
    if (f.Start <= prev || f.Len < 1 || f.Start + f.Len > s.size()) std::abort();
    if (f.FCW.size() > size_t(kMaxFCW)) std::abort();
    prev = f.Start + f.Len - 1;
  }
  if (s.Locked == s.LockReason.empty()) std::abort();
}

void checkReplies(const std::vector<Reply>& rs) {
  for (const Reply& r : rs) {
    if (r.Data.size() > kMaxReplyData) std::abort();
    if (!EncodeRecord(r)) std::abort();
  }
}

// What save writes, restore takes back unchanged.
void checkImage(const Screen& s) {
  auto img = s.save();
  Screen t(s.wide());
  if (!t.restore(img)) std::abort();
  if (t.save() != img) std::abort();
}

void process(Screen& s, const Header& h, std::span<const uint8_t> data) {
  Processed p = s.Process(h, data);
  checkReplies(p.Replies);
  if (p.Err && (p.Replies.empty() || p.Replies.back().Header.Flags != 0x80)) std::abort();
  if (!s.out.empty()) std::abort();
  check(s);
  // The reads the operator's AID keys would answer.
  checkReplies({Reply{Header{0, 3}, s.readReply(0x42, 0xF1)}, Reply{Header{0, 3}, s.readReply(0x52, 0xF1)},
                Reply{Header{0, 3}, s.readReply(0x82, 0x31)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (bool wide : {false, true}) {
    Screen s(wide);
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); ++i) {
      bool end = i == in.size();
      if (!end && !(in[i] == 0xFF && i + 1 < in.size() && in[i + 1] == 0xEF)) continue;
      auto rec = ParseRecord(in.subspan(start, i - start));
      if (rec) process(s, rec->Header, rec->Data);
      start = i + 2;
      ++i;
    }
    // The whole input as the command bytes of one record.
    process(s, Header{0, 0}, in);
    checkImage(s);

    // The input as an image: either restored whole, or refused with the
    // display untouched.
    Screen r(wide);
    auto before = r.save();
    auto res = r.restore(in);
    if (res) {
      check(r);
      if (r.save() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
    } else if (r.save() != before || res.error().Code != 0x10050130) {
      std::abort();
    }
  }
  return 0;
}

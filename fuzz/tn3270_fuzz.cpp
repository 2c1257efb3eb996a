// libFuzzer target: host bytes into the TN3270 client, fed whole and in
// chunks of a size the input chooses (both must give the same answers and
// events), every record through a 3270 Screen; the same bytes also go to
// Process directly as one record, on a model 2 and a model 5 screen. No crash,
// no write outside the buffer, the nesting of structured fields bounded, and
// the screen's size and cursor always consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/terminal/ibm/tn3270/client.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace {

using namespace tn3270;

// The negotiation that turns record mode on, as Hercules sends it.
const uint8_t kStart[] = {0xFF, 0xFD, 0x18, 0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0xFF, 0xFD, 0x19,
                          0xFF, 0xFB, 0x19, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};

void check(const Screen& s) {
  if (s.Buf.size() != static_cast<size_t>(s.Rows) * static_cast<size_t>(s.Cols)) std::abort();
  if (s.Cursor < 0 || s.Cursor >= s.size()) std::abort();
  if (s.Rows != s.defRows && s.Rows != s.altRows) std::abort();
}

void processAll(Screen& s, std::span<const uint8_t> record) {
  auto r = s.Process(record);
  (void)r;
  check(s);
  // The reads after any record.
  (void)s.ReadBuffer();
  (void)s.readModified(0x7D, false);
  (void)s.readModified(0x6C, true);
}

FeedResult feedAll(Client& cl, std::span<const uint8_t> data, size_t step) {
  FeedResult sum;
  for (size_t off = 0; off < data.size(); off += step) {
    auto r = cl.Feed(data.subspan(off, std::min(step, data.size() - off)));
    sum.Send.insert(sum.Send.end(), r.Send.begin(), r.Send.end());
    sum.Events.insert(sum.Events.end(), r.Events.begin(), r.Events.end());
  }
  return sum;
}

// Text is reported per call, so chunked feeding may cut one text run into
// several: join neighbouring text events before comparing.
std::vector<Event> joinText(std::vector<Event> ev) {
  std::vector<Event> out;
  for (auto& e : ev) {
    if (!out.empty() && !e.Text.empty() && !out.back().Text.empty()) {
      out.back().Text.insert(out.back().Text.end(), e.Text.begin(), e.Text.end());
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> host;
  if (ctl & 0x80) host.assign(std::begin(kStart), std::end(kStart));
  host.insert(host.end(), data + 1, data + size);
  const size_t step = (ctl & 0x3F) + 1;

  Client whole("IBM-3279-2-E");
  FeedResult w = whole.Feed(host);
  Client split("IBM-3279-2-E");
  FeedResult c = feedAll(split, host, step);
  if (w.Send != c.Send) std::abort();
  if (joinText(w.Events) != joinText(c.Events)) std::abort();

  Screen s(24, 80, 27, 132);
  s.Extended = (ctl & 0x40) != 0;
  for (const Event& e : w.Events)
    if (!e.ModeChange && e.Text.empty() && !e.TooLong) processAll(s, e.Record);

  std::span<const uint8_t> raw(data + 1, size - 1);
  Screen m2(24, 80, 24, 80);
  m2.Extended = true;
  processAll(m2, raw);
  Screen m5(24, 80, 27, 132);
  m5.Extended = true;
  m5.replyMode = 1;
  processAll(m5, raw);
  m5.eraseAllUnprotected();
  check(m5);
  return 0;
}

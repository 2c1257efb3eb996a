// Write Structured Field and the query replies the display sends about
// itself (3270 Data Stream Programmer's Reference, structured fields).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/terminal/ibm/tn3270/bad.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace tn3270 {

namespace {

enum : uint8_t {
  sfReadPartition = 0x01,
  sfEraseReset = 0x03,
  sfSetReplyMode = 0x09,
  sfOutbound3270DS = 0x40,
};

// High byte first. Only the low 16 bits of v are kept.
void put16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Cuts one field at a time off the front of data and acts on it at once, so fields already carried
// out stay done when a later one fails. Only Read Partition fills reply, and since it must be the
// last field, one reply at most is returned. depth rises by one for each Outbound 3270DS around
// this call, which bounds the recursion through process.
base::Result<std::vector<uint8_t>> Screen::structuredFields(std::span<const uint8_t> data, int depth) {
  if (depth >= kMaxNesting) return base::Fail(bad("structured fields nested more than {} deep", kMaxNesting));
  std::vector<uint8_t> reply;
  while (!data.empty()) {
    if (data.size() < 3) return base::Fail(bad("structured field cut short"));
    size_t l = (size_t{data[0]} << 8) | data[1];
    // A zero length takes all that is left: for 00 00 01 ff 02, l becomes 5.
    if (l == 0) l = data.size();
    // The length counts its own two bytes and the id, so 3 is the least that keeps l - 3 below
    // from wrapping around.
    if (l <= 2 || l > data.size()) return base::Fail(bad("structured field length {}", l));
    const uint8_t id = data[2];
    auto payload = data.subspan(3, l - 3);
    // Has to be worked out before data moves past this field.
    const bool last = l == data.size();
    data = data.subspan(l);
    switch (id) {
      case sfReadPartition: {
        if (!Extended)
          return base::Fail(
              bad("Read Partition (Query) needs the extended data stream, which this display doesn't offer"));
        if (!last) return base::Fail(bad("Read Partition is not the last structured field"));
        auto r = readPartition(payload);
        if (!r) return r;
        reply = std::move(*r);
        break;
      }
      case sfEraseReset:
        // The top bit of the first payload byte selects the alternate size. A field without
        // payload gets the default size.
        if (!payload.empty() && (payload[0] & 0x80)) resize(altRows, altCols);
        else resize(defRows, defCols);
        Cursor = 0;
        break;
      case sfSetReplyMode:
        if (!Extended) return base::Fail(bad("Set Reply Mode needs the extended data stream"));
        // Bytes after the mode are accepted and ignored, as in 00 01 41.
        if (payload.size() < 2 || payload[0] != 0x00 || payload[1] > 0x01)
          return base::Fail(bad("Set Reply Mode {}", hexList(payload)));
        replyMode = payload[1];
        break;
      case sfOutbound3270DS: {
        if (payload.size() < 2 || payload[0] != 0x00)
          return base::Fail(bad("Outbound 3270DS for partition [{}]", fmt::join(payload, " ")));
        // The inner command starts after the partition byte. Its error is passed on, but its reply
        // is dropped.
        auto r = process(payload.subspan(1), depth + 1);
        if (!r) return base::Fail(r.error());
        break;
      }
      default:
        break;
    }
  }
  return reply;
}

base::Result<std::vector<uint8_t>> Screen::readPartition(std::span<const uint8_t> payload) const {
  if (payload.size() < 2) return base::Fail(bad("Read Partition cut short"));
  const uint8_t partition = payload[0], type = payload[1];
  if (partition == 0xFF && type == 0x02) return queryReplies(kQueryCodes);
  if (partition == 0xFF && type == 0x03) {
    if (payload.size() < 3) return base::Fail(bad("Query List without a request type"));
    const uint8_t req = payload[2];
    // The tests run from the top down: C0 and above fails, 40 to BF gets every reply, and below 40
    // only the listed codes count.
    if (req >= 0xC0) return base::Fail(bad("Query List request type 3"));
    if (req >= 0x40) return queryReplies(kQueryCodes);
    auto asked = payload.subspan(3);
    std::vector<uint8_t> codes;
    // Walking the supported codes, not the asked ones, fixes the order and drops duplicates: a
    // request for 86 81 is answered 81, 86.
    for (uint8_t c : kQueryCodes)
      if (std::find(asked.begin(), asked.end(), c) != asked.end()) codes.push_back(c);
    // FF matches no case in queryReplies, so it yields the null reply 00 04 81 ff.
    if (codes.empty()) codes.push_back(0xFF);
    return queryReplies(codes);
  }
  if (partition == 0x00) {
    if (type == 0xF2) return ReadBuffer();
    if (type == 0xF6) return readModified(aid, false);
    if (type == 0x6E) return readModified(aid, true);
  }
  return base::Fail(bad("Read Partition {}", hexList(payload)));
}

// Each reply is built in p first, because its length goes out ahead of it. The leading 0x88
// appears once, however many replies follow.
std::vector<uint8_t> Screen::queryReplies(std::span<const uint8_t> codes) const {
  std::vector<uint8_t> out{0x88};
  for (uint8_t code : codes) {
    std::vector<uint8_t> p;
    switch (code) {
      case 0x80:  // Summary
        p.assign(kQueryCodes.begin(), kQueryCodes.end());
        break;
      case 0x81:  // Usable Area
        p = {0x01, 0x00};
        put16(p, altCols);
        put16(p, altRows);
        p.insert(p.end(), {0x01, 0x00, 0x0A, 0x02, 0xE5, 0x00, 0x02, 0x00, 0x6F, 0x09, 0x0C});
        put16(p, altRows * altCols);
        break;
      case 0x86:  // Color
        p = {0x00, 0x08, 0x00, 0xF4};
        for (uint8_t c = 0xF1; c <= 0xF7; ++c) p.insert(p.end(), {c, c});
        break;
      case 0x87:  // Highlight
        p = {0x04, 0x00, 0xF0, 0xF1, 0xF1, 0xF2, 0xF2, 0xF4, 0xF4};
        break;
      case 0x88:  // Reply Modes
        p = {0x00, 0x01};
        break;
      case 0xA6:  // Implicit Partition
        p = {0x00, 0x00, 0x0B, 0x01, 0x00};
        put16(p, defCols);
        put16(p, defRows);
        put16(p, altCols);
        put16(p, altRows);
        break;
      default:  // Null
        code = 0xFF;
        break;
    }
    // The 4 covers the two length bytes, 0x81 and the code: six summary codes give 00 0a.
    put16(out, static_cast<int>(p.size()) + 4);
    out.push_back(0x81);
    out.push_back(code);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace tn3270

/*
 * Feed drives a state machine whose position stays in the Client between calls, so a command,
 * record or subnegotiation cut at a chunk's edge resumes with the next chunk. Each option verb
 * goes through negotiate, which updates the us and him tables and queues any answer. The mode is
 * then worked out again from those tables, and a change decides whether later data bytes collect
 * as text or in rec.
 */
#include "pkg/terminal/ibm/tn3270/client.hpp"

#include <algorithm>
#include <cstring>

namespace tn3270 {

namespace {

enum State { sData = 0, sIAC = 1, sOption = 2, sSBOpt = 3, sSBData = 4, sSBIAC = 5 };

constexpr uint8_t kTTypeIS = 0x00, kTTypeSEND = 0x01;

}  // namespace

bool Client::recordMode() const {
  // The host's own TTYPE state is left out, so WILL or WONT TTYPE from it never changes the mode.
  return us[OptBinary] && him[OptBinary] && us[OptEOR] && him[OptEOR] && us[OptTTYPE];
}

void Client::negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& send) {
  auto answer = [&send, opt](uint8_t v) { send.insert(send.end(), {IAC, v, opt}); };
  const bool hostMay = opt == OptBinary || opt == OptEOR || opt == OptTTYPE || opt == OptEcho || opt == OptSGA;
  const bool weMay = opt == OptBinary || opt == OptEOR || opt == OptTTYPE || opt == OptSGA;
  // An accepted option is answered only when its table entry changes, so a repeated DO BINARY gets
  // one WILL and the two ends cannot answer each other forever. A refusal changes no entry and is
  // sent each time.
  switch (verb) {
    case WILL:
      if (!hostMay) answer(DONT);
      else if (!him[opt]) him[opt] = true, answer(DO);
      break;
    case WONT:
      if (him[opt]) him[opt] = false, answer(DONT);
      break;
    case DO:
      if (!weMay) answer(WONT);
      else if (!us[opt]) us[opt] = true, answer(WILL);
      break;
    case DONT:
      if (us[opt]) us[opt] = false, answer(WONT);
      break;
    default:
      break;
  }
}

void Client::subnegotiate(std::vector<uint8_t>& send) {
  if (sbOpt != OptTTYPE || sb.empty() || sb[0] != kTTypeSEND) return;
  send.insert(send.end(), {IAC, SB, OptTTYPE, kTTypeIS});
  send.insert(send.end(), TerminalType.begin(), TerminalType.end());
  send.insert(send.end(), {IAC, SE});
}

FeedResult Client::Feed(std::span<const uint8_t> data) {
  FeedResult out;
  std::vector<uint8_t> text;
  auto flushText = [&] {
    if (text.empty()) return;
    out.Events.emplace_back().Text = std::move(text);
    // A moved-from vector has unspecified contents; clearing it makes it usable for the next run.
    text.clear();
  };
  // One data byte (or a run of them) into the record or the text.
  auto take = [&](const uint8_t* p, size_t n) {
    if (!mode) {
      text.insert(text.end(), p, p + n);
      return;
    }
    if (recTooLong) return;
    if (rec.size() + n > kMaxRecord) {
      recTooLong = true;
      rec.clear();
      // Clearing alone would keep the large buffer allocated.
      rec.shrink_to_fit();
      return;
    }
    rec.insert(rec.end(), p, p + n);
  };

  const uint8_t* p = data.data();
  const size_t len = data.size();
  size_t i = 0;
  while (i < len) {
    switch (state) {
      case sData: {
        // The run up to the next IAC goes in at once.
        const void* hit = std::memchr(p + i, IAC, len - i);
        size_t end = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : len;
        if (end > i) take(p + i, end - i);
        i = end;
        if (hit) {
          state = sIAC;
          ++i;
        }
        break;
      }
      case sIAC: {
        const uint8_t b = p[i++];
        state = sData;
        switch (b) {
          case WILL: case WONT: case DO: case DONT:
            // sbOpt holds the verb until the option byte arrives, perhaps in the next chunk; after
            // SB it holds the option instead.
            sbOpt = b;
            state = sOption;
            break;
          case IAC:
            take(&b, 1);
            break;
          case EOR:
            if (mode) {
              flushText();
              if (recTooLong) out.Events.emplace_back().TooLong = true;
              else out.Events.emplace_back().Record = std::move(rec);
              rec.clear();
              recTooLong = false;
            }
            break;
          case SB:
            state = sSBOpt;
            break;
          default:
            break;
        }
        break;
      }
      case sOption: {
        const uint8_t opt = p[i++];
        state = sData;
        negotiate(sbOpt, opt, out.Send);
        const bool m = recordMode();
        if (m != mode) {
          // Text received before the switch must precede the mode event.
          flushText();
          mode = m;
          rec.clear();
          recTooLong = false;
          Event& e = out.Events.emplace_back();
          e.Mode = m;
          e.ModeChange = true;
        }
        break;
      }
      case sSBOpt:
        sbOpt = p[i++];
        sb.clear();
        state = sSBData;
        break;
      case sSBData: {
        const uint8_t b = p[i++];
        if (b == IAC) state = sSBIAC;
        else if (sb.size() < kMaxSubneg) sb.push_back(b);
        break;
      }
      case sSBIAC: {
        const uint8_t b = p[i++];
        if (b == SE) {
          state = sData;
          subnegotiate(out.Send);
        } else {
          // IAC before anything but SE is dropped and the byte after it kept, so FF FF gives one
          // FF.
          if (sb.size() < kMaxSubneg) sb.push_back(b);
          state = sSBData;
        }
        break;
      }
    }
  }
  // Unlike a partial record, text is not held over to the next call.
  flushText();
  return out;
}

}  // namespace tn3270

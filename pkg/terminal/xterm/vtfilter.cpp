// The byte machine of vtFilter: ground text, C0 controls, escape sequences,
// designations, and DCS/OSC/APC string collection. Control sequences are
// handled in vtfilter_csi.cpp.
#include "pkg/terminal/xterm/vtfilter.hpp"

#include <emmintrin.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/text.hpp"
#include "pkg/terminal/graphics/placement.hpp"

namespace terminal::xterm {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t SUB = 0x1A;
constexpr uint8_t BEL = 0x07;

// Unicode nonspacing (Mn) and enclosing (Me) marks from U+0300, and the
// zero-width joiner: what attaches to the previous cell.
bool isMark(char32_t cp) {
  if (cp == 0x200D) return true;
  if (cp < 0x300) return false;
  auto cat = utf8proc_category(utf8proc_int32_t(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
}

// The offset of the first ESC in the n bytes at p, n when there is none.
// In dense output the next ESC is a few bytes away, nearer than a call to
// memchr pays for: the first sixteen bytes are looked at inline, and only
// a longer stretch of text goes to memchr.
size_t findEsc(const uint8_t* p, size_t n) {
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(ESC)))));
    if (m) return unsigned(__builtin_ctz(m));
    const auto* e = static_cast<const uint8_t*>(std::memchr(p + 16, ESC, n - 16));
    return e ? size_t(e - p) : n;
  }
  for (size_t i = 0; i < n; i++)
    if (p[i] == ESC) return i;
  return n;
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot
// start one.
size_t utf8Len(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

vtFilter::vtFilter(WriteFn write, CursorFn cursor, ReplyFn reply)
    : write_(std::move(write)), cursor_(std::move(cursor)), reply_(std::move(reply)) {
  reset();
  out_.reserve(8192);
  csi_.reserve(vtfMaxCSI + 1);
}

std::pair<int, int> vtFilter::cellSize() const {
  if (cellSize_) {
    if (auto [w, h] = cellSize_(); w > 0 && h > 0) return {w, h};
  }
  return {8, 16};
}

void vtFilter::reset() {
  sixelRegs_ = vtfSixelRegisters;
  sixelDisplayMode_ = false;
  ncsm_ = false;
  kbd_.reset();
}

const uint64_t vtFilter::kHeld = [] {
  uint64_t t = 0;
  for (unsigned f = 0x40; f <= 0x7E; f++)
    if (actsOn(uint8_t(f))) t |= uint64_t(1) << (f - 0x40);
  return t;
}();

// Short spans are cheaper copied than handed over as a piece of their own.
constexpr size_t kCopyRun = 64;

void vtFilter::commitRun() {
  if (runN_ == 0) return;
  if (runN_ <= kCopyRun) {
    out_.append(reinterpret_cast<const char*>(run_), runN_);
  } else {
    if (!out_.empty()) {
      writePiece(std::span(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
      out_.clear();
    }
    writePiece(std::span(run_, runN_));
  }
  runN_ = 0;
}

void vtFilter::handOver() {
  if (!out_.empty()) {
    writePiece(std::span(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
    out_.clear();
  }
  if (runN_ != 0) {
    writePiece(std::span(run_, runN_));
    runN_ = 0;
  }
}

void vtFilter::flush() {
  handOver();
  if (!open_) return;
  open_ = false;
  if (end_) end_();
}

void vtFilter::emitCSI(int n, char final) {
  std::string& o = out();
  o += "\x1b[";
  o += std::to_string(n);
  o += final;
}

size_t vtFilter::Feed(std::span<const uint8_t> p) {
  const uint8_t* d = p.data();
  const size_t n = p.size();
  size_t i = inTek_ ? 0 : vt52Run(d, n);
  while (i < n) {
    if (state_ == sGround && pend_.empty() && !inTek_) {
      i += groundRun(d + i, n - i);
      if (i >= n) break;
      if (d[i] == ESC && i + 1 < n && d[i + 1] == '[') {
        // A control sequence the filter may act on, or one cut by the end.
        csi_.clear();
        state_ = sCSI;
        i += 2;
        continue;
      }
    } else if (state_ == sString && !stringOverflow_ && !inTek_) {
      // String data up to the next byte that may end it, in one append.
      size_t j = i;
      while (j < n && d[j] != 0x1B && d[j] != 0x07 && d[j] != 0x18 && d[j] != 0x1A) j++;
      const size_t take = std::min(j - i, vtfMaxString - std::min(stringBody_.size(), vtfMaxString));
      stringBody_.append(reinterpret_cast<const char*>(d + i), take);
      i += take;
      if (i >= n) break;
    } else if (state_ == sCSI) {
      // Parameter and intermediate bytes of a control sequence, without
      // the per-byte dispatch.
      while (i < n && d[i] >= 0x20 && d[i] < 0x40 && csi_.size() < vtfMaxCSI) csi_.push_back(char(d[i++]));
      if (i >= n) break;
    }
    byte(d[i++]);
    if (vt52Check_) {
      vt52Check_ = false;
      i += vt52Run(d + i, n - i);
    }
    if (pause_) {
      pause_ = false;
      break;
    }
  }
  flush();
  return i;
}

// The length of the control sequence at p (ESC [ already there) when it is
// complete within the n bytes and passed on unchanged: parameter and
// intermediate bytes only, no more of them than a sequence may have, and a
// final the filter does not act on. 0 otherwise: the byte machine takes it,
// with the same result for a sequence that turns out to be passed on.
size_t vtFilter::passedCSI(const uint8_t* p, size_t n) {
  size_t k = 2;
  const size_t end = std::min(n, 2 + vtfMaxCSI);
  if (n >= 2 + 16) {
    // Sixteen bytes at once: b + 0x60 lands in -128..-97 exactly for the
    // parameter and intermediate bytes 0x20..0x3F.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i body = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x60)), _mm_set1_epi8(-96));
    const unsigned other = unsigned(_mm_movemask_epi8(body)) ^ 0xFFFFu;
    k = other ? 2 + unsigned(__builtin_ctz(other)) : 2 + 16;
    if (other == 0) {
      while (k < end && p[k] >= 0x20 && p[k] < 0x40) k++;
    }
  } else {
    while (k < end && p[k] >= 0x20 && p[k] < 0x40) k++;
  }
  if (k >= n || p[k] < 0x40 || p[k] > 0x7E || actsOn(p[k])) return 0;
  return k + 1;
}

// While the engine is in VT52 mode it takes the bytes itself, up to the one
// that leaves the mode.
size_t vtFilter::vt52Run(const uint8_t* p, size_t n) {
  if (!vt52_ || n == 0) return 0;
  flush();
  return vt52_(std::span(p, n));
}

// The ground-state fast path: in ground the filter acts on nothing but ESC
// (text, UTF-8 whole or malformed, DEL and the other C0 controls all pass),
// so the run reaches to the next ESC, and on over every control sequence
// there that is complete and passed on. It stops at any other escape, at a
// UTF-8 character at the start of a write (a mark there is offered to
// attach) and before a character cut by the end of the input (held back
// until the next feed completes it); those go byte by byte.
size_t vtFilter::groundRun(const uint8_t* p, size_t n) {
  if (attach_ && p[0] >= 0x80 && atWriteStart()) return 0;
  if (feed_) return engineRun(p, n);
  size_t j = 0;
  for (;;) {
    const size_t k = j + findEsc(p + j, n - j);
    if (k == n) {
      j = n - incompleteTail(p + j, n - j);
      break;
    }
    if (k + 1 < n && p[k + 1] == '[') {
      if (const size_t len = passedCSI(p + k, n - k)) {
        j = k + len;
        if (j < n) continue;
        break;
      }
    }
    j = k;
    break;
  }
  if (j != 0) pass(p, j);
  return j;
}

// The ground run with an engine that reads the escapes (setFeed): the engine
// takes the bytes itself, text and the control sequences it reads whole with
// finals the filter passes on, up to the next ESC the filter must see; one it
// passes on after all (an intermediate, a long body) goes over as a span and
// the engine goes on after it. So the filter never scans what the engine
// scans again. Bytes prepared before are handed over first, and a character
// cut by the end of the input is held back as in groundRun.
size_t vtFilter::engineRun(const uint8_t* p, size_t n) {
  const size_t end = n - incompleteTail(p, n);
  size_t j = 0;
  while (j < end) {
    handOver();
    const size_t k = feed_(std::span(p + j, end - j), kHeld);
    if (k != 0) open_ = true;
    j += k;
    if (j >= end || p[j] != ESC) break;
    const size_t len = j + 1 < n && p[j + 1] == '[' ? passedCSI(p + j, n - j) : 0;
    if (len == 0) break;
    pass(p + j, len);
    j += len;
  }
  return j;
}

// The bytes at the end of p that start a UTF-8 character without finishing
// it: a lead byte and fewer continuation bytes than it announces.
size_t vtFilter::incompleteTail(const uint8_t* p, size_t n) {
  for (size_t t = 1; t <= 3 && t <= n; t++) {
    const uint8_t b = p[n - t];
    if ((b & 0xC0) == 0x80) continue;
    return utf8Len(b) > t ? t : 0;
  }
  return 0;
}

void vtFilter::byte(uint8_t b) {
  if (inTek_) {
    if (gfx_ && gfx_->tekByte(b)) inTek_ = false;
    return;
  }
  // A character cut short by a byte that cannot continue it goes on as it
  // came, before that byte (a control or ESC included), as in the fast path.
  if (!pend_.empty() && (b & 0xC0) != 0x80) {
    emitString(pend_);
    pend_.clear();
  }
  switch (state_) {
    case sPassed:
      emit(b);
      if (b == BEL || b == CAN || b == SUB) state_ = sGround;
      else if (b == ESC) state_ = sPassedEsc;
      return;
    case sPassedEsc:
      emit(b);
      state_ = b == '\\' ? sGround : sPassed;
      return;
    case sString:
    case sStringEsc:
      gstring(b);
      return;
    default: break;
  }
  if (b >= 0x20 || b == ESC) {
    switch (state_) {
      case sGround: ground(b); break;
      case sEscape: escape(b); break;
      case sCSI: csiByte(b); break;
      case sDesignate: designate(b); break;
      case sLineAttr:
        state_ = sGround;
        if (b == '8') screenAlignment();
        break;
      default: break;
    }
    return;
  }
  control(b);
}

void vtFilter::control(uint8_t b) {
  if ((b == CAN || b == SUB) && state_ != sGround) {
    state_ = sGround;
    csi_.clear();
    return;
  }
  // The rest (line feeds, shifts and the others) act in the engine.
  emit(b);
}

void vtFilter::ground(uint8_t b) {
  if (b == ESC) {
    state_ = sEscape;
    return;
  }
  if (b >= 0x80 || !pend_.empty()) {
    utf8Byte(b);
    return;
  }
  emit(b);
}

void vtFilter::utf8Byte(uint8_t b) {
  pend_.push_back(char(b));
  const auto lead = uint8_t(pend_[0]);
  const size_t want = utf8Len(lead);
  bool complete = want == 0 || pend_.size() >= want || pend_.size() >= 4;
  bool valid = want != 0;
  for (size_t k = 1; k < pend_.size(); k++) {
    if ((uint8_t(pend_[k]) & 0xC0) != 0x80) {
      valid = false;
      complete = true;
    }
  }
  if (!complete) return;
  char32_t cp = 0xFFFD;
  if (valid && pend_.size() == want) {
    const base::DecodedRune d = base::DecodeUTF8(pend_);
    if (d.ok && d.len == want) cp = d.r;
    else valid = false;
  } else {
    valid = false;
  }
  if (valid && attach_ && atWriteStart() && isMark(cp) && attach_(cp)) {
    pend_.clear();
    return;
  }
  emitString(pend_);
  pend_.clear();
}

void vtFilter::escape(uint8_t b) {
  state_ = sGround;
  switch (b) {
    case ESC: state_ = sEscape; return;
    case '#': state_ = sLineAttr; return;
    case '(': case ')': case '*': case '+': case '-': case '.': case '/':
      desig_ = b;
      csi_.clear();
      state_ = sDesignate;
      return;
    case 'N': case 'O': case 'n': case 'o':
      // Shifts act in the engine; in BBS mode the text is never translated.
      if (!bbs_) {
        emit(ESC);
        emit(b);
      }
      return;
    case '~': case '}': case '|': return;
    case 'P': case ']': case '_':
      if (!gfx_) {  // nobody to hand strings to: pass them through
        emit(ESC);
        emit(b);
        state_ = sPassed;
        return;
      }
      stringKind_ = b;
      stringBody_.clear();
      stringOverflow_ = false;
      state_ = sString;
      return;
    case 'X': case '^':
      emit(ESC);
      emit(b);
      state_ = sPassed;
      return;
    case '[':
      csi_.clear();
      state_ = sCSI;
      return;
    case 'c': fullReset(); return;
    case 'Z':  // DECID: answered as primary device attributes
      if (gfx_) {
        primaryAttributes();
        return;
      }
      emit(ESC);
      emit(b);
      return;
    default:
      emit(ESC);
      emit(b);
      return;
  }
}

void vtFilter::fullReset() {
  reset();
  flush();
  if (gfx_) gfx_->erase(gfxEraseReset, 0);
  emitString("\x1b" "c");
}

void vtFilter::designate(uint8_t b) {
  if (b >= 0x20 && b <= 0x2F) {
    if (csi_.size() < vtfMaxCSI) csi_.push_back(char(b));
    return;
  }
  state_ = sGround;
  // The engine designates the set; in BBS mode the text is never translated.
  if (b >= 0x30 && b <= 0x7E && !bbs_) {
    emit(ESC);
    emit(desig_);
    emitString(csi_);
    emit(b);
  }
  csi_.clear();
}

void vtFilter::screenAlignment() {
  const EngineState e = engine();
  emitString("\x1b[r");
  std::string row(size_t(std::max(e.cols, 0)), 'E');
  std::string& o = out();
  for (int r = 1; r <= e.rows; r++) {
    o += "\x1b[";
    o += std::to_string(r);
    o += ";1H";
    o += row;
  }
  emitString("\x1b[1;1H");
}

void vtFilter::csiByte(uint8_t b) {
  if (b == ESC) {
    csi_.clear();
    state_ = sEscape;
    return;
  }
  csi_.push_back(char(b));
  if (b >= 0x40 && b <= 0x7E) {
    state_ = sGround;
    csiDispatch();
    csi_.clear();
    return;
  }
  if (csi_.size() > vtfMaxCSI) {
    csi_.clear();
    state_ = sGround;
  }
}

// ---- DCS, OSC and APC strings --------------------------------------------

void vtFilter::gstring(uint8_t b) {
  auto data = [this](uint8_t c) {
    if (stringOverflow_) return;
    if (stringBody_.size() >= vtfMaxString) {
      stringOverflow_ = true;
      std::string().swap(stringBody_);
      return;
    }
    stringBody_.push_back(char(c));
  };
  if (state_ == sStringEsc) {
    if (b == '\\') {
      stringEnd_ = "\x1b\\";
      state_ = sGround;
      gend();
      return;
    }
    state_ = sString;
    data(ESC);
    data(b);
    return;
  }
  if (b == BEL && stringKind_ == ']') {
    stringEnd_ = "\x07";
    state_ = sGround;
    gend();
    return;
  }
  if (b == CAN || b == SUB) {
    state_ = sGround;
    stringBody_.clear();
    if (stringBody_.capacity() > vtfKeepString) std::string().swap(stringBody_);
    return;
  }
  if (b == ESC) {
    state_ = sStringEsc;
    return;
  }
  data(b);
}

void vtFilter::gend() {
  const bool over = stringOverflow_;
  stringOverflow_ = false;
  if (!over) handleString(stringBody_);
  stringBody_.clear();
  // One big image must not pin its memory until the next string.
  if (stringBody_.capacity() > vtfKeepString) std::string().swap(stringBody_);
}

// The sink's handlers only read the body, so it stays in stringBody_ meanwhile.
void vtFilter::handleString(std::string_view body) {
  switch (stringKind_) {
    case 'P': {
      size_t i = 0;
      while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == ';')) i++;
      if (i < body.size() && body[i] == 'q') {
        flush();
        gfx_->sixel(std::span(reinterpret_cast<const uint8_t*>(body.data()) + i + 1, body.size() - i - 1), sixelDisplayMode_,
                    sixelRegs_);
        return;
      }
      emitString("\x1bP");
      emitString(body);
      emitString("\x1b\\");
      return;
    }
    case ']':
      if (body.starts_with("22;")) {
        flush();
        gfx_->pointerShape(body.substr(3));
        return;
      }
      emitString("\x1b]");
      emitString(body);
      emitString(stringEnd_);
      return;
    default:
      flush();
      if (gfx_->apc(body)) return;
      emitString("\x1b_");
      emitString(body);
      emitString("\x1b\\");
      return;
  }
}

}  // namespace terminal::xterm

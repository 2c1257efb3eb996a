/*
 * Turns bytes into variable-width codes and back without sending the dictionary: both sides build
 * it from the codes themselves. The encoder keeps the longest known string in ent_ across calls; a
 * byte that breaks the match sends that code through output and, while there is room, adds an
 * entry. CloseTo sends the match still held. In the decoder, Feed queues input, nextCode cuts
 * codes out of group_ and run expands them. It adds an entry one code later than the encoder does,
 * yet both must change width at the same code.
 */
#include "pkg/filexfer/lzw.hpp"

#include <algorithm>

#include "pkg/filexfer/errors.hpp"

namespace filexfer {

namespace {

constexpr uint8_t kMagic0 = 0x1F, kMagic1 = 0x9D;
constexpr uint8_t kBlockMode = 0x80;
constexpr int kMaxBits = 12;
constexpr int kMaxMaxCode = 1 << kMaxBits;  // 4096: the table's size
constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr int64_t kCheckGap = 10000;

// At 12 bits the limit is 4096, which freeEnt_ can reach but not pass, so the width stops growing
// there; 9 bits give 511.
int maxCodeFor(int width) { return width == kMaxBits ? kMaxMaxCode : (1 << width) - 1; }

uint32_t slotOf(uint32_t key, uint32_t slots) { return (key * 2654435761u) >> 19 & (slots - 1); }

}  // namespace

lzwEncoder::lzwEncoder() : keys_(kSlots, 0), codes_(kSlots, 0) {}

void lzwEncoder::clearDict() { std::fill(keys_.begin(), keys_.end(), 0); }

// Returns the code of the pair, or -1 with slot set to where it belongs. Probing ends because at
// most 3839 of the 8192 slots are taken, for codes 257 to 4095.
int lzwEncoder::find(int prefix, uint8_t c, uint32_t& slot) const {
  uint32_t key = (static_cast<uint32_t>(prefix) << 8 | c) + 1;
  for (uint32_t s = slotOf(key, kSlots);; s = (s + 1) & (kSlots - 1)) {
    if (keys_[s] == key) return codes_[s];
    if (keys_[s] == 0) {
      slot = s;
      return -1;
    }
  }
}

void lzwEncoder::output(int code) {
  int pos = bits_;
  for (int i = 0; i < nBits_;) {
    int byte = pos >> 3, off = pos & 7;
    if (off == 0) buf_[byte] = 0;
    int take = std::min(8 - off, nBits_ - i);
    buf_[byte] = static_cast<uint8_t>(buf_[byte] | (((code >> i) & ((1 << take) - 1)) << off));
    i += take;
    pos += take;
  }
  bits_ = pos;
  if (bits_ == 8 * nBits_) {
    out_->insert(out_->end(), buf_.begin(), buf_.begin() + nBits_);
    bytesOut_ += nBits_;
    bits_ = 0;
  }
  // Runs before the caller adds its entry: with freeEnt_ at 512 this code still went out in 9 bits
  // and the next takes 10. The decoder switches at the same count, so moving this test puts the
  // two out of step.
  if (freeEnt_ > maxCode_ || clearFlag_) {
    // The group in progress is closed early at its full size; the next
    // code starts a group at the new width.
    if (bits_ > 0) {
      out_->insert(out_->end(), buf_.begin(), buf_.begin() + nBits_);
      bytesOut_ += nBits_;
    }
    bits_ = 0;
    if (clearFlag_) {
      nBits_ = 9;
      maxCode_ = maxCodeFor(9);
      clearFlag_ = false;
    } else {
      nBits_++;
      maxCode_ = maxCodeFor(nBits_);
    }
  }
}

void lzwEncoder::clBlock() {
  checkpoint_ = inCount_ + kCheckGap;
  int64_t r;
  if (inCount_ <= 0x7FFFFF) {
    r = (inCount_ * 256) / bytesOut_;
  } else {
    int64_t d = bytesOut_ / 256;
    r = d == 0 ? 0x7FFFFFFF : inCount_ / d;
  }
  if (r > ratio_) {
    ratio_ = r;
    return;
  }
  ratio_ = 0;
  clearDict();
  freeEnt_ = kFirst;
  // CLEAR itself goes out at the old width; output drops to 9 bits only after packing it.
  clearFlag_ = true;
  output(kClear);
}

void lzwEncoder::WriteTo(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  out_ = &out;
  if (!headerDone_) {
    out.insert(out.end(), {kMagic0, kMagic1, static_cast<uint8_t>(kBlockMode | kMaxBits)});
    headerDone_ = true;
  }
  for (uint8_t c : data) {
    if (ent_ < 0) {
      ent_ = c;
      inCount_ = 1;
      continue;
    }
    inCount_++;
    uint32_t slot = 0;
    int code = find(ent_, c, slot);
    if (code >= 0) {
      ent_ = code;
      continue;
    }
    output(ent_);
    int prefix = ent_;
    ent_ = c;
    // slot is still the one find chose, as output leaves the dictionary alone. The ratio is
    // checked only once the table is full.
    if (freeEnt_ < kMaxMaxCode) {
      keys_[slot] = (static_cast<uint32_t>(prefix) << 8 | c) + 1;
      codes_[slot] = static_cast<uint16_t>(freeEnt_++);
    } else if (inCount_ >= checkpoint_) {
      clBlock();
    }
  }
  out_ = nullptr;
}

void lzwEncoder::CloseTo(std::vector<uint8_t>& out) {
  out_ = &out;
  if (!headerDone_) {
    out.insert(out.end(), {kMagic0, kMagic1, static_cast<uint8_t>(kBlockMode | kMaxBits)});
    headerDone_ = true;
  }
  if (ent_ >= 0) output(ent_);
  ent_ = -1;
  if (bits_ > 0) {
    int n = (bits_ + 7) / 8;
    out.insert(out.end(), buf_.begin(), buf_.begin() + n);
    bytesOut_ += n;
    bits_ = 0;
  }
  out_ = nullptr;
}

std::vector<uint8_t> lzwEncoder::Write(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  WriteTo(data, out);
  return out;
}

std::vector<uint8_t> lzwEncoder::Close() {
  std::vector<uint8_t> out;
  CloseTo(out);
  return out;
}

lzwDecoder::lzwDecoder() {
  for (int i = 0; i < 256; i++) suffixTab_[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
}

void lzwDecoder::Feed(std::span<const uint8_t> data) {
  // Consumed bytes are dropped before the buffer grows.
  if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(inPos_));
    inPos_ = 0;
  }
  in_.insert(in_.end(), data.begin(), data.end());
}

int lzwDecoder::nextCode(bool final) {
  if (clear_ || bitPos_ >= bitLimit_ || freeEnt_ > maxCode_) {
    int width = clear_ ? 9 : (freeEnt_ > maxCode_ ? nBits_ + 1 : nBits_);
    size_t want = static_cast<size_t>(width);
    size_t take = want;
    if (avail() < want) {
      // Leaves before the width or clear_ changes, so a call after more input works out the same
      // group again.
      if (!final || avail() == 0) return -1;
      take = avail();
    }
    nBits_ = width;
    maxCode_ = maxCodeFor(width);
    clear_ = false;
    std::copy_n(in_.begin() + static_cast<long>(inPos_), take, group_.begin());
    groupLen_ = static_cast<int>(take);
    inPos_ += take;
    bitPos_ = 0;
    // A code fits while bitPos_ is below this: 9 bytes of 9-bit codes give 64, so the eighth code
    // starts at 63, and 72 asks for a new group.
    bitLimit_ = 8 * groupLen_ - nBits_ + 1;
  }
  if (bitPos_ + nBits_ > 8 * groupLen_) return -1;
  int code = 0;
  for (int i = 0, pos = bitPos_; i < nBits_;) {
    int byte = pos >> 3, off = pos & 7;
    int take = std::min(8 - off, nBits_ - i);
    code |= ((group_[static_cast<size_t>(byte)] >> off) & ((1 << take) - 1)) << i;
    i += take;
    pos += take;
  }
  bitPos_ += nBits_;
  return code;
}

base::Error lzwDecoder::run(bool final, std::vector<uint8_t>& out) {
  if (!gotHeader_) {
    if (avail() < 3) {
      if (final && avail() > 0) return ErrBadCompressedData;
      return {};
    }
    const uint8_t* h = in_.data() + inPos_;
    if (h[0] != kMagic0 || h[1] != kMagic1 || (h[2] & 0x1F) != kMaxBits || (h[2] & kBlockMode) == 0) {
      return ErrBadCompressedData;
    }
    inPos_ += 3;
    gotHeader_ = true;
  }
  for (;;) {
    int code = nextCode(final);
    if (code < 0) return {};
    if (first_) {
      if (code > 255) return ErrBadCompressedData;
      finChar_ = oldCode_ = code;
      out.push_back(static_cast<uint8_t>(code));
      first_ = false;
      continue;
    }
    if (code == kClear) {
      // One below kFirst: the next code fills entry 256, which no string uses, and the one after
      // it defines 257, as in the encoder.
      freeEnt_ = kClear;
      clear_ = true;
      continue;
    }
    if (code > freeEnt_) return ErrBadCompressedData;
    size_t sp = stack_.size();
    int x = code;
    // The encoder can send an entry the decoder has yet to add: AAA gives 65, then 257. That
    // string is the previous one followed by its own first byte.
    if (code == freeEnt_) {
      stack_[--sp] = static_cast<uint8_t>(finChar_);
      x = oldCode_;
    }
    while (x >= 256) {
      if (x >= kMaxMaxCode || sp == 0) return ErrBadCompressedData;
      stack_[--sp] = suffixTab_[static_cast<size_t>(x)];
      x = prefixTab_[static_cast<size_t>(x)];
    }
    if (sp == 0) return ErrBadCompressedData;
    finChar_ = x;
    stack_[--sp] = static_cast<uint8_t>(x);
    out.insert(out.end(), stack_.begin() + static_cast<long>(sp), stack_.end());
    if (freeEnt_ < kMaxMaxCode) {
      prefixTab_[static_cast<size_t>(freeEnt_)] = static_cast<uint16_t>(oldCode_);
      suffixTab_[static_cast<size_t>(freeEnt_)] = static_cast<uint8_t>(finChar_);
      freeEnt_++;
    }
    oldCode_ = code;
  }
}

base::Result<std::vector<uint8_t>> lzwDecoder::run(bool final) {
  std::vector<uint8_t> out;
  // Bytes decoded before the error are dropped here; the other overload leaves them in out.
  if (auto err = run(final, out)) return base::Fail(err);
  return out;
}

}  // namespace filexfer

/*
 * Reads from a port on behalf of a transfer that can be cancelled at any moment. The token's event
 * sets a shared flag; cancelled() tests it for every byte and looks at the time limit less often,
 * and read() waits in slices so that neither goes unnoticed for long. readFull() falls back on
 * read() when the port has nothing buffered. cancel() uses the port directly, so it still works
 * after the token has fired.
 */
#include "pkg/filexfer/session.hpp"

#include <algorithm>
#include <array>

namespace filexfer {

session::session(base::Deadline ctx_, Port& p_, Options opt_)
    : ctx(std::move(ctx_)), p(p_), opt(std::move(opt_)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  buffered_ = dynamic_cast<BufferedPort*>(&p);
  // The callback holds its own reference to the flag and none to the session, so what it writes to
  // outlives the session if need be.
  onFire_ = ctx.CancelEvent().OnFire([stop = stop_] { stop->store(true, std::memory_order_relaxed); });
}

session::~session() {
  if (onFire_ != 0) ctx.CancelEvent().Remove(onFire_);
}

bool session::cancelled() {
  if (stop_->load(std::memory_order_relaxed)) return true;
  if (++sinceExpiryCheck_ >= kExpiryStride) {
    sinceExpiryCheck_ = 0;
    if (ctx.Expired()) stop_->store(true, std::memory_order_relaxed);
  }
  return stop_->load(std::memory_order_relaxed);
}

base::Result<uint8_t> session::read(Duration d) {
  for (;;) {
    if (cancelled()) return base::Fail(ErrCancelled);
    Duration slice = std::min(d, kSlice);
    auto r = p.ReadTimeout(slice);
    if (r || !base::Is(r.error(), ErrTimedOut)) return r;
    if (ctx.Expired()) stop_->store(true, std::memory_order_relaxed);
    // 350 ms goes down to 250, 150, 50 and then 0. A zero or negative d is its own slice, which
    // leaves 0 after a single attempt.
    d -= slice;
    if (d <= Duration::zero()) return r;
  }
}

base::Error session::readFull(std::span<uint8_t> out, Duration d) {
  size_t i = 0;
  while (i < out.size()) {
    if (buffered_ != nullptr) {
      size_t n = buffered_->TakeBuffered(out.subspan(i));
      if (n > 0) {
        i += n;
        continue;
      }
    }
    auto b = read(d);
    if (!b) return b.error();
    out[i++] = *b;
  }
  return {};
}

base::Error session::writeByte(uint8_t b) {
  auto r = p.Write(std::span<const uint8_t>(&b, 1));
  return r ? base::Error() : r.error();
}

void session::cancel() {
  static constexpr std::array<uint8_t, 5> seq{CAN, CAN, CAN, CAN, CAN};
  if (!p.Write(seq)) return;
  // Peers throw away what is waiting on their line before they answer a
  // block, so a cancel that came right behind a block can be lost; an
  // answer seen while draining gets the sequence once more.
  int again = kCancelRepeats;
  auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = p.ReadTimeout(kQuiet);
    if (!r) return;  // quiet, or the line has closed
    bool answer = *r == 0x06 || *r == 0x15 || *r == 'C' || *r == 'G';
    // With the first sequence and three repeats, at most four are sent, however many answers come
    // in.
    if (answer && again > 0) {
      again--;
      if (!p.Write(seq)) return;
    }
  }
}

bool session::gotCancel() {
  auto r = read(std::chrono::seconds(1));
  return r && *r == CAN;
}

}  // namespace filexfer

// Transfer hand-over: the start scan with its hold-back, and lending the line.
#include "pkg/terminal/transfer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/terminal/term.hpp"

namespace terminal {
namespace {

constexpr std::array<uint8_t, 5> kZmodemLead = {0x2A, 0x2A, 0x18, 0x42, 0x30};
constexpr uint8_t SOH = 0x01;

bool kermitLen(uint8_t b) { return b >= 0x23 && b <= 0x7E; }

}  // namespace

// Every start holds a byte that plain text almost never does (ZDLE 0x18 at
// offset 2 of a ZMODEM start, SOH at offset 0 of a Kermit one), so the scan
// jumps between those with memchr instead of testing every byte; the
// earliest start of either kind wins.
std::pair<ptrdiff_t, TransferStart> indexStart(std::span<const uint8_t> p) {
  const size_t n = p.size();
  const uint8_t* base = p.data();
  size_t best = n;
  TransferStart bestKind = HostSendsZmodem;

  for (size_t from = 2; from < n;) {
    auto* z = static_cast<const uint8_t*>(std::memchr(base + from, 0x18, n - from));
    if (!z) break;
    size_t i = static_cast<size_t>(z - base) - 2;
    if (n - i >= 6 && std::equal(kZmodemLead.begin(), kZmodemLead.end(), base + i) &&
        (p[i + 5] == '0' || p[i + 5] == '1')) {
      best = i;
      bestKind = p[i + 5] == '0' ? HostSendsZmodem : HostReceivesZmodem;
      break;
    }
    from = static_cast<size_t>(z - base) + 1;
  }
  for (size_t from = 0; from < best;) {
    auto* k = static_cast<const uint8_t*>(std::memchr(base + from, SOH, best - from));
    if (!k) break;
    size_t i = static_cast<size_t>(k - base);
    from = i + 1;
    if (n - i < 4) continue;
    uint8_t L = p[i + 1];
    if (!kermitLen(L) || p[i + 2] != 0x20) continue;
    if (p[i + 3] == 'N' && L == '#') return {static_cast<ptrdiff_t>(i), HostReceivesKermit};
    if (p[i + 3] == 'S') return {static_cast<ptrdiff_t>(i), HostSendsKermit};
  }
  if (best < n) return {static_cast<ptrdiff_t>(best), bestKind};
  return {-1, HostSendsZmodem};
}

size_t partialStart(std::span<const uint8_t> p) {
  const size_t n = p.size();
  for (size_t k = std::min<size_t>(n, kZmodemLead.size()); k >= 1; k--) {
    if (std::equal(kZmodemLead.begin(), kZmodemLead.begin() + static_cast<ptrdiff_t>(k),
                   p.end() - static_cast<ptrdiff_t>(k)))
      return k;
  }
  for (size_t k = std::min<size_t>(n, 3); k >= 1; k--) {
    auto t = p.subspan(n - k);
    if (t[0] != SOH) continue;
    if (k == 1) return 1;
    if (!kermitLen(t[1])) continue;
    if (k == 2) return 2;
    if (t[2] == 0x20) return 3;
  }
  return 0;
}

void Term::SetTransferHandler(TransferHandler handler) {
  std::lock_guard lk(lineMu_);
  transferHandler_ = std::move(handler);
}

// Runs on the feeder for every batch of host output while the line is free:
// the chunks of one batch, in the order they were read, scanned as one
// stream without joining them. scanMu_ is held from taking the held bytes
// until they are on the screen, so the timer's release and the next chunk
// reach the screen in host order.
void Term::show(std::span<const std::span<const uint8_t>> chunks) {
  std::unique_lock scan(scanMu_);
  std::unique_lock lk(lineMu_);
  if (!transferHandler_ && heldBack_.empty()) {
    lk.unlock();
    write(chunks);
    return;
  }
  // Whatever timer is pending now may no longer release anything: it is not
  // stopped but fires, finds its generation stale and does nothing.
  heldBackGen_++;
  heldBackTimer_.reset();

  // What goes to the screen; a possible start cut by the end of one chunk
  // is joined to the next (a copy of that chunk: the rare case).
  std::vector<std::span<const uint8_t>> clean;
  std::vector<std::vector<uint8_t>> joins;
  for (size_t c = 0; c < chunks.size(); c++) {
    std::span<const uint8_t> run = chunks[c];
    if (!heldBack_.empty()) {
      std::vector<uint8_t>& j = joins.emplace_back();
      j.reserve(heldBack_.size() + run.size());
      j.insert(j.end(), heldBack_.begin(), heldBack_.end());
      j.insert(j.end(), run.begin(), run.end());
      run = j;
      heldBack_.clear();
    }
    if (!transferHandler_) {
      clean.push_back(run);
      continue;
    }
    auto [i, kind] = indexStart(run);
    if (i >= 0) {
      TransferHandler handler = transferHandler_;
      lk.unlock();
      clean.push_back(run.first(static_cast<size_t>(i)));
      write(clean);
      std::vector<uint8_t> rest(run.begin() + i, run.end());
      for (size_t d = c + 1; d < chunks.size(); d++) rest.insert(rest.end(), chunks[d].begin(), chunks[d].end());
      scan.unlock();
      handler(kind, std::move(rest));
      return;
    }
    if (size_t k = partialStart(run); k > 0) {
      heldBack_.assign(run.end() - static_cast<ptrdiff_t>(k), run.end());
      run = run.first(run.size() - k);
    }
    clean.push_back(run);
  }
  if (!heldBack_.empty()) {
    uint64_t gen = heldBackGen_;
    std::weak_ptr<Term> w = weak_from_this();
    heldBackTimer_ = base::AfterFunc(kHoldBack, [w, gen] {
      if (auto t = w.lock()) t->flushHeldBack(gen);
    });
  }
  lk.unlock();
  write(clean);
}

// The timer's body: held bytes that no chunk followed within the hold time
// are host output after all.
void Term::flushHeldBack(uint64_t gen) {
  std::unique_lock scan(scanMu_);
  std::vector<uint8_t> held;
  {
    std::lock_guard lk(lineMu_);
    if (gen != heldBackGen_) return;
    held.swap(heldBack_);
  }
  write(held);
}

base::Result<LineLease> Term::TakeLine(Feed feed, std::function<void()> onEnd) {
  if (!feed) feed = [](std::vector<uint8_t>) {};
  {
    std::lock_guard lk(lineMu_);
    if (feed_) return base::Fail(ErrLineTaken);
    feed_ = std::move(feed);
    onEnd_ = std::move(onEnd);
  }
  std::function<void()> restore = tr_->SetBinary(true);

  // The functions may outlive the session (a transfer thread keeps them):
  // they hold it weakly.
  std::weak_ptr<Term> w = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  LineLease lease;
  lease.Send = [w](std::span<const uint8_t> p) -> base::Error {
    auto t = w.lock();
    if (!t) return base::ErrClosed;
    return t->writeTransport(p);
  };
  lease.Release = [w, once, restore = std::move(restore)] {
    std::call_once(*once, [&] {
      auto t = w.lock();
      if (!t) return;
      if (restore) restore();
      std::lock_guard lk(t->lineMu_);
      t->feed_ = nullptr;
      t->onEnd_ = nullptr;
    });
  };
  return lease;
}

}  // namespace terminal

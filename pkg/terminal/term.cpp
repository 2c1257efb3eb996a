#include "pkg/terminal/term.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <pthread.h>

namespace terminal {

const base::Error ErrLineTaken = base::Error::Sentinel("a file transfer already has the line");

namespace {
// When the user last gave input to any session (steady-clock nanoseconds):
// hidden sessions give way to it.
std::atomic<int64_t> lastInput{std::numeric_limits<int64_t>::min() / 2};
int64_t steadyNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
void noteInput() { lastInput.store(steadyNanos(), std::memory_order_relaxed); }

// Names the calling thread as profilers and the scheduler's traces show it
// (at most 15 characters).
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

// ---- outbox ---------------------------------------------------------------

void outbox::put(std::span<const uint8_t> chunk) {
  {
    std::lock_guard lk(mu_);
    if (chunk.size() <= kOutboxLimit - size_) {
      q_.emplace_back(chunk.begin(), chunk.end());
      size_ += chunk.size();
    }
    wake_ = true;
  }
  cond_.notify_one();
}

std::optional<std::vector<uint8_t>> outbox::take() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  std::vector<uint8_t> c = std::move(q_.front());
  q_.pop_front();
  size_ -= c.size();
  return c;
}

void outbox::wait(const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return wake_ || stop(); });
  wake_ = false;
}

void outbox::poke() {
  // Taking the mutex orders this against a waiter that has just found its
  // stop condition false and is about to sleep.
  { std::lock_guard lk(mu_); }
  cond_.notify_all();
}

size_t outbox::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

// ---- inbox ----------------------------------------------------------------

std::vector<uint8_t> Inbox::chunkOf(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> b;
  {
    std::lock_guard lk(mu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b.assign(bytes.begin(), bytes.end());
  return b;
}

bool Inbox::waitRoom() {
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return closed_ || size_ < kInboxLimit; });
  return !closed_;
}

bool Inbox::put(std::vector<uint8_t> chunk) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || finished_) return false;
    if (chunk.empty()) return true;
    size_ += chunk.size();
    q_.push_back(std::move(chunk));
  }
  data_.notify_one();
  return true;
}

bool Inbox::take(std::vector<std::vector<uint8_t>>& out, size_t maxBytes) {
  std::unique_lock lk(mu_);
  data_.wait(lk, [&] { return !q_.empty() || finished_; });
  if (q_.empty()) return false;
  const bool wasFull = size_ >= kInboxLimit;
  size_t took = 0;
  do {
    took += q_.front().size();
    size_ -= q_.front().size();
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  } while (!q_.empty() && took + q_.front().size() <= maxBytes);
  lk.unlock();
  if (wasFull) room_.notify_all();
  return true;
}

void Inbox::recycle(std::vector<uint8_t> b) {
  if (b.capacity() == 0) return;
  std::lock_guard lk(mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
}

void Inbox::finish() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  data_.notify_all();
}

void Inbox::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

size_t Inbox::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

// ---- construction and end -------------------------------------------------

Term::Term(std::shared_ptr<Emulator> emu, std::shared_ptr<Transport> tr, std::function<void()> onChange)
    : emu_(std::move(emu)), tr_(std::move(tr)), onChange_(std::move(onChange)) {}

std::shared_ptr<Term> Term::NewWith(std::shared_ptr<Emulator> emu, std::shared_ptr<Transport> tr,
                                    std::function<void()> onChange) {
  std::shared_ptr<Term> t(new Term(std::move(emu), std::move(tr), std::move(onChange)));
  Term* self = t.get();

  // The notifications run inside emulator calls, under the screen write lock
  // (or, when raised from SetCallbacks itself, before any thread exists).
  Callbacks cb;
  cb.Title = [self](const std::string& s) {
    {
      std::lock_guard lk(self->mu_);
      self->title_ = s;
    }
    self->changed();
  };
  cb.CursorVisible = [self](bool on) {
    std::lock_guard lk(self->mu_);
    self->cursorOn_ = on;
  };
  cb.PointerShape = [self](const std::string& s) {
    {
      std::lock_guard lk(self->mu_);
      self->shape_ = s;
    }
    self->changed();
  };
  self->emu_->SetCallbacks(std::move(cb));
  self->emu_->SetConnected(true);
  auto [cols, rows] = self->emu_->Size();
  (void)self->tr_->Resize(cols, rows);

  self->reader_ = std::jthread([self] { self->fromTransport(); });
  self->feeder_ = std::jthread([self] { self->feeder(); });
  self->emuReader_ = std::jthread([self] { self->toTransport(); });
  self->writer_ = std::jthread([self] { self->writer(); });
  return t;
}

Term::~Term() {
  Close();
  // A pending hold-back timer holds this session weakly and finds it gone.
  auto self = std::this_thread::get_id();
  for (auto* th : {&reader_, &feeder_, &emuReader_, &writer_}) {
    if (th->get_id() == self) {
      std::fputs("terminal: a session was destroyed on one of its own threads\n", stderr);
      std::abort();
    }
  }
  // The jthreads join as members: the closed transport (or the closed
  // inbox) ends the reader, the reader's end the feeder (and with done the
  // writer), the closed emulation ends the emulator reader.
}

base::Error Term::closeTransport() {
  std::call_once(trCloseOnce_, [this] { trCloseErr_ = tr_->Close(); });
  return trCloseErr_;
}

base::Error Term::Close() {
  base::Error err;
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    err = closeTransport();
    // A reader waiting for room behind a stalled emulation stops too.
    inbox_.close();
    (void)emu_->Close();
  });
  return err;
}

namespace {

// The sessions handed to Finish, each held by a thread until it has ended.
// The threads are joined when a later Finish finds them done, and at exit.
class Finisher {
 public:
  ~Finisher() {
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.thread.join();
  }
  void add(std::shared_ptr<Term> t) {
    std::lock_guard lk(mu_);
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({done, std::thread([t = std::move(t), done]() mutable {
                          t->Done().Wait();
                          t.reset();
                          done->store(true);
                        })});
  }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace

void Term::Finish(std::shared_ptr<Term> t) {
  if (!t) return;
  (void)t->Close();
  static Finisher f;
  f.add(std::move(t));
}

ExitState Term::Exited() const {
  if (!done_.Fired()) return {};
  std::lock_guard lk(mu_);
  return {true, exitCode_, exitErr_};
}

void Term::changed() {
  if (onChange_) onChange_();
}

// ---- the four threads -----------------------------------------------------

// Reads only: every chunk goes to the inbox for the feeder, so the next
// read overlaps the handling of the last chunk.
void Term::fromTransport() {
  nameThread("qd-reader");
  // One read buffer for the session; each chunk is a copy of what a read
  // gave into a spare buffer's storage, so a short read costs its own bytes
  // rather than the zeroing of a whole fresh read buffer.
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    if (!inbox_.waitRoom()) break;
    auto r = tr_->Read(buf);
    if (!r) break;
    size_t n = *r;
    // What else is waiting joins this chunk: fewer, larger chunks for the
    // feeder. An error met here ends the session once these bytes are
    // handled.
    bool end = false;
    while (n > 0 && n < buf.size()) {
      auto more = tr_->ReadWaiting(std::span<uint8_t>(buf).subspan(n));
      if (!more) {
        end = true;
        break;
      }
      if (*more == 0) break;
      n += *more;
    }
    if (n == 0) continue;
    if (!inbox_.put(inbox_.chunkOf(std::span<const uint8_t>(buf.data(), n))) || end) break;
  }
  inbox_.finish();
}

// Hands host output to the emulation (through the transfer-start scan) or
// to a transfer holding the line, in the order it was read; then ends the
// session once the reader has ended and every byte read has been handled.
void Term::feeder() {
  nameThread("qd-feeder");
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::span<const uint8_t>> parts;
  // A hidden session takes one chunk at a time, so that it gives way soon
  // after the user's input.
  while (inbox_.take(got, shown_.load(std::memory_order_relaxed) ? kFeedBatch : 1)) {
    for (size_t k = 0; k < got.size(); k++) {
      {
        std::unique_lock lk(lineMu_);
        // A transfer holding the line never waits; one may take the line
        // while this session gives way, so the line is looked at again.
        if (!feed_) {
          lk.unlock();
          giveWay();
          lk.lock();
        }
        if (feed_) {
          feed_(std::move(got[k]));
          continue;
        }
      }
      // The rest goes to the screen as it was read, without joining the
      // chunks, under one lock with one redraw request; a transfer start
      // inside it hands what follows to the handler, as it would for one
      // large read.
      parts.assign(got.begin() + ptrdiff_t(k), got.end());
      show(parts);
      break;
    }
    for (auto& b : got) inbox_.recycle(std::move(b));
    got.clear();
  }

  std::function<void()> onEnd;
  {
    std::lock_guard lk(lineMu_);
    onEnd = onEnd_;
  }
  if (onEnd) onEnd();

  int code = 0;
  base::Error err;
  std::tie(code, err) = tr_->Wait();
  {
    std::unique_lock lk(screenMu_);
    emu_->SetConnected(false);
  }
  {
    std::lock_guard lk(mu_);
    exitCode_ = code;
    // A failed write closed the transport: that failure, not the closed
    // connection it caused, is why the session ended.
    exitErr_ = writeErr_ ? writeErr_ : err;
  }
  done_.Fire();
  outbox_.poke();
  changed();
}

void Term::SetShown(bool shown) { shown_.store(shown, std::memory_order_relaxed); }

// Waits while this session is hidden and the user's latest input is recent,
// in short steps so that showing or closing the session ends the wait soon.
void Term::giveWay() {
  constexpr int64_t window = std::chrono::nanoseconds(kGiveWay).count();
  for (;;) {
    if (shown_.load(std::memory_order_relaxed)) return;
    const int64_t left = lastInput.load(std::memory_order_relaxed) + window - steadyNanos();
    if (left <= 0) return;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
    }
    std::this_thread::sleep_for(std::min(std::chrono::nanoseconds(left), std::chrono::nanoseconds(5'000'000)));
  }
}

void Term::toTransport() {
  nameThread("qd-emureader");
  std::array<uint8_t, kEmuReadBuffer> buf{};
  for (;;) {
    auto r = emu_->Read(buf);
    if (!r) return;
    if (*r == 0) continue;
    bool taken;
    {
      std::lock_guard lk(lineMu_);
      taken = static_cast<bool>(feed_);
    }
    // While a transfer holds the line, keys and replies would corrupt its
    // stream: drop them.
    if (!taken) outbox_.put(std::span<const uint8_t>(buf.data(), *r));
  }
}

void Term::writer() {
  nameThread("qd-writer");
  for (;;) {
    while (auto chunk = outbox_.take()) {
      if (auto err = writeTransport(*chunk)) {
        // A session whose writes fail must not look alive while it drops
        // every key: close the transport so the reader ends the session and
        // reports this error. After our own Close the failure is expected.
        {
          std::lock_guard lk(mu_);
          if (closing_) return;
          writeErr_ = err;
        }
        (void)closeTransport();
        return;
      }
    }
    if (done_.Fired()) return;
    outbox_.wait([this] { return done_.Fired(); });
    if (done_.Fired()) return;
  }
}

base::Error Term::writeTransport(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  auto r = tr_->Write(p);
  return r ? base::Error() : r.error();
}

void Term::write(std::span<const uint8_t> p) {
  if (p.empty()) return;
  write(std::span(&p, 1));
}

// The parts follow one another as one stream would: the emulation takes
// each as it is, under one lock until it stops for work.
void Term::write(std::span<const std::span<const uint8_t>> parts) {
  size_t next = 0;
  std::span<const uint8_t> p;
  bool owed = false;  // after work, a step is owed to the rest of p even when empty
  for (;;) {
    Emulator::Work work;
    {
      HostLock lk(screenMu_);
      for (;;) {
        if (!owed) {
          while (p.empty() && next < parts.size()) p = parts[next++];
          if (p.empty()) break;
        }
        owed = false;
        const size_t took = emu_->WriteStep(p, work);
        p = p.subspan(std::min(took, p.size()));
        if (work) break;
        if (took == 0) p = {};
      }
    }
    if (!work) break;
    // The text before the image shows while it decodes.
    changed();
    if (auto finish = work()) {
      std::unique_lock lk(screenMu_);
      finish();
    }
    owed = true;
  }
  changed();
}

// ---- input ----------------------------------------------------------------

void Term::Key(terminal::Key k, terminal::Mod m) {
  noteInput();
  std::unique_lock lk(screenMu_);
  emu_->Key(k, m);
}

void Term::KeyRelease(terminal::Key k, terminal::Mod m) {
  std::unique_lock lk(screenMu_);
  emu_->KeyRelease(k, m);
}

void Term::Text(std::string_view text) {
  if (text.empty()) return;
  noteInput();
  std::unique_lock lk(screenMu_);
  emu_->Text(text);
}

void Term::Paste(std::string_view text) {
  noteInput();
  std::unique_lock lk(screenMu_);
  emu_->Paste(text);
}

void Term::Mouse(const MouseEvent& ev) {
  noteInput();
  std::unique_lock lk(screenMu_);
  emu_->Mouse(ev);
}

void Term::Focus(bool focused) {
  std::unique_lock lk(screenMu_);
  emu_->Focus(focused);
}

void Term::Pointer(float fx, float fy, MouseKind kind, int button) {
  bool took;
  {
    std::unique_lock lk(screenMu_);
    took = emu_->Pointer(fx, fy, kind, button);
  }
  if (took) changed();
}

void Term::SetCellPixels(int width, int height) {
  std::unique_lock lk(screenMu_);
  emu_->SetCellPixels(width, height);
}

void Term::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  {
    std::unique_lock lk(screenMu_);
    if (emu_->FixedGrid()) return;
    if (emu_->Size() == std::pair<int, int>(cols, rows)) return;
    emu_->Resize(cols, rows);
  }
  (void)tr_->Resize(cols, rows);
  changed();
}

void Term::Reset() {
  {
    std::unique_lock lk(screenMu_);
    (void)emu_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kResetBytes.data()), kResetBytes.size()));
  }
  changed();
}

// ---- queries --------------------------------------------------------------

std::pair<int, int> Term::Size() {
  std::shared_lock lk(screenMu_);
  return emu_->Size();
}

terminal::Cell Term::Cell(int x, int y) {
  std::shared_lock lk(screenMu_);
  return emu_->Cell(x, y);
}

ScreenSnapshot Term::Snapshot(int scroll) {
  ScreenSnapshot s;
  Snapshot(scroll, s);
  return s;
}

void Term::Snapshot(int scroll, ScreenSnapshot& s) {
  // What an emulation may leave unset must not survive from the last use.
  s.Graphics.clear();
  s.Grid.reset();
  s.CursorColour = {};
  s.HasCursorColour = false;
  std::shared_lock lk(screenMu_);
  emu_->FillSnapshot(s, scroll);
  std::lock_guard mlk(mu_);
  s.CursorVisible = cursorOn_ && s.CursorY < s.Rows;
  s.Title = title_;
  s.PointerShape = shape_;
}

std::optional<Colours> Term::DefaultColours() {
  std::shared_lock lk(screenMu_);
  return emu_->DefaultColours();
}

std::optional<terminal::FixedGrid> Term::FixedGrid() {
  std::shared_lock lk(screenMu_);
  return emu_->FixedGrid();
}

bool Term::AltScreen() {
  std::shared_lock lk(screenMu_);
  return emu_->AltScreen();
}

bool Term::MouseTracking() {
  std::shared_lock lk(screenMu_);
  return emu_->MouseTracking();
}

bool Term::MouseMotionTracking() {
  std::shared_lock lk(screenMu_);
  return emu_->MotionTracking();
}

bool Term::GIN() {
  std::shared_lock lk(screenMu_);
  return emu_->GIN();
}

std::chrono::nanoseconds Term::Animating() {
  std::shared_lock lk(screenMu_);
  return emu_->Animating();
}

bool Term::HasPlot() {
  std::shared_lock lk(screenMu_);
  return emu_->HasPlot();
}

std::optional<std::string> Term::PlotSVG() {
  std::shared_lock lk(screenMu_);
  return emu_->PlotSVG();
}

std::string Term::Title() const {
  std::lock_guard lk(mu_);
  return title_;
}

std::string Term::PointerShape() const {
  std::lock_guard lk(mu_);
  return shape_;
}

}  // namespace terminal

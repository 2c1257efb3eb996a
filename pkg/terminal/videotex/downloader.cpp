/*
 * Runs a download as a loop between host output and one timer. Bytes arriving while it runs are
 * collected and restart the quiet timer; when that fires, the session judges the buffer, and its
 * reply goes out through send, which arms the response timer in the same slot. The public calls
 * and the timer handlers take mu_ themselves, while stop, send and arm expect it held. OnChange is
 * copied under the lock but called after it, so a callback can call back in without deadlock.
 */
#include "pkg/terminal/videotex/downloader.hpp"

#include <algorithm>

namespace terminal::videotex {

using namespace std::chrono_literals;

std::shared_ptr<Downloader> NewDownloader(std::shared_ptr<Emulator> emu) {
  return std::make_shared<Downloader>(Downloader::Token{}, std::move(emu));
}

Downloader::~Downloader() {
  // The timer holds us weakly; stopping it only spares the scheduler a call
  // that would find nothing to do.
  timer_.Stop();
}

std::chrono::steady_clock::duration Downloader::idle() const {
  return IdleTimeout > std::chrono::steady_clock::duration::zero() ? IdleTimeout
                                                                   : std::chrono::steady_clock::duration(500ms);
}

std::chrono::steady_clock::duration Downloader::response() const {
  return ResponseTimeout > std::chrono::steady_clock::duration::zero() ? ResponseTimeout
                                                                       : std::chrono::steady_clock::duration(10s);
}

base::Result<size_t> Downloader::Write(std::span<const uint8_t> data) {
  auto n = inner().Write(data);
  if (data.empty()) return n;
  std::lock_guard lk(mu_);
  if (state_ != DownloadState::Running) return n;
  waiting_ = false;
  waits_ = 0;
  // The min keeps the unsigned subtraction from wrapping. With 1,048,570 bytes held, room is 6, so
  // a 10-byte write adds 6 and drops 4, yet still restarts the quiet timer.
  const size_t room = kMaxFrameBytes - std::min(buf_.size(), kMaxFrameBytes);
  const size_t take = std::min(room, data.size());
  buf_.insert(buf_.end(), data.begin(), data.begin() + ptrdiff_t(take));
  arm(idle(), &Downloader::endOfFrame);
  return n;
}

base::Error Downloader::Start() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (state_ == DownloadState::Running) return ErrDownloadRunning;
    state_ = DownloadState::Running;
    sess_ = std::make_unique<telesoftware::Session>(Options);
    buf_.clear();
    frames_ = 0;
    file_.reset();
    err_ = {};
    waits_ = 0;
    send("*00");
    cb = OnChange;
  }
  if (cb) cb();
  return {};
}

void Downloader::Cancel() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    stop(DownloadState::Idle, nullptr, {});
    cb = OnChange;
  }
  if (cb) cb();
}

DownloadStatus Downloader::Status() {
  std::lock_guard lk(mu_);
  return DownloadStatus{state_, frames_, file_, err_};
}

std::shared_ptr<const telesoftware::File> Downloader::Take() {
  std::lock_guard lk(mu_);
  if (state_ != DownloadState::Done) return nullptr;
  // Copied first, because stop replaces file_ with null.
  auto f = file_;
  stop(DownloadState::Idle, nullptr, {});
  return f;
}

// Leaves frames_ alone, so Status still gives the count after a failure; Start resets it.
void Downloader::stop(DownloadState s, std::shared_ptr<const telesoftware::File> f, base::Error e) {
  state_ = s;
  file_ = std::move(f);
  err_ = std::move(e);
  sess_.reset();
  buf_.clear();
  buf_.shrink_to_fit();  // a frame may have held up to 1 MiB
  waiting_ = false;
  ++gen_;
  timer_.Stop();
}

void Downloader::send(std::string_view keys) {
  // Emptied so that the answer to these keys is not joined to the frame just judged.
  buf_.clear();
  waiting_ = true;
  inner().Text(keys);
  arm(response(), &Downloader::noReply);
}

void Downloader::arm(std::chrono::steady_clock::duration d, TimerFn fn) {
  const uint64_t g = ++gen_;
  timer_.Stop();
  std::weak_ptr<Downloader> weak = weak_from_this();
  timer_ = After(d, [weak, g, fn] {
    // The locked pointer keeps the downloader alive until the handler returns.
    if (auto self = weak.lock()) (self.get()->*fn)(g);
  });
}

void Downloader::endOfFrame(uint64_t gen) {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (gen != gen_ || state_ != DownloadState::Running) return;
    telesoftware::FrameResult r = sess_->Frame(buf_);
    if (r.Err) {
      stop(DownloadState::Failed, nullptr, r.Err);
    } else if (r.Done) {
      ++frames_;
      stop(DownloadState::Done, std::make_shared<const telesoftware::File>(std::move(*r.Done)), {});
    } else {
      // "*00" asks for the same frame again, so only another reply counts it as accepted.
      if (r.Reply != "*00") ++frames_;
      send(r.Reply);
    }
    cb = OnChange;
  }
  if (cb) cb();
}

void Downloader::noReply(uint64_t gen) {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (gen != gen_ || state_ != DownloadState::Running || !waiting_) return;
    // The first three timeouts resend and the fourth fails, so with the default 10 s a silent host
    // is given up after 40 s.
    if (++waits_ > 3) {
      stop(DownloadState::Failed, nullptr, ErrNoFrame);
    } else {
      send("*00");
    }
    cb = OnChange;
  }
  if (cb) cb();
}

}  // namespace terminal::videotex

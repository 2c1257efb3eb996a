// Downloader: drives a Prestel telesoftware download over a live Viewdata
// session. It wraps the session's emulation and passes every operation to
// it; while a download runs it also collects the host's bytes, ends a frame
// when the host falls quiet, hands the frame to a telesoftware Session, sends
// the Session's reply keys through the wrapped emulation's Text, asks again
// when the host does not answer, and keeps the finished File until it is
// taken.
//
// Threads and locks. Four kinds of caller meet here: the session's reader
// calls Write holding the session's screen lock; the UI task calls Start,
// Cancel, Status and Take; the one pending timer calls endOfFrame or noReply
// on the timer thread; the session's emulator reader calls Read, which goes
// straight to the wrapped emulation. The order is: the screen lock, then mu_,
// then the wrapped emulation's input queue (Text from inside mu_). Replies
// are sent from the timer thread outside the screen lock, which is sound
// because the wrapped Prestel emulation's Text touches only its input queue.
// OnChange runs after mu_ is released and never from Write, so it never runs
// under the screen lock.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/videotex/telesoftware.hpp"

namespace terminal::videotex {

enum class DownloadState : uint8_t {
  Idle = 0,
  Running = 1,
  Done = 2,    // a file waits for Take
  Failed = 3,  // the error waits in Status
};

inline const base::Error ErrDownloadRunning = base::Error::Sentinel("a download is already going on");
inline const base::Error ErrNoFrame = base::Error::Sentinel("the host did not send the frame");

// The most host bytes collected for one frame; the rest of a longer frame is
// dropped and the session judges what was collected.
inline constexpr size_t kMaxFrameBytes = size_t(1) << 20;

struct DownloadStatus {
  DownloadState State = DownloadState::Idle;
  int Frames = 0;  // frames accepted, the header frame included
  std::shared_ptr<const telesoftware::File> File;  // when done
  base::Error Err;                                 // when failed
};

class Downloader final : public WrappedEmulator, public std::enable_shared_from_this<Downloader> {
  struct Token {};

 public:
  Downloader(Token, std::shared_ptr<Emulator> emu) : WrappedEmulator(std::move(emu)) {}
  ~Downloader() override;
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Set these from the task that calls Start, before Start (they are read
  // under the lock that Start and the timers take, never while a download
  // could be reading them otherwise).
  //
  // How long the host must be quiet for a frame to end; 0 or less is 0.5 s.
  std::chrono::steady_clock::duration IdleTimeout{};
  // How long to wait for the first byte after a reply; 0 or less is 10 s.
  std::chrono::steady_clock::duration ResponseTimeout{};
  // Given to every new telesoftware session.
  telesoftware::Options Options;
  // Called after a change of state, outside every lock; never from Write.
  std::function<void()> OnChange;
  // Arms the one pending timer: fn runs once, d from now, outside every lock
  // of the caller's. base::AfterFunc (the timer thread); a test gives a clock
  // of its own so that time passes when it says.
  std::function<base::Timer(std::chrono::steady_clock::duration, std::function<void()>)> After = base::AfterFunc;

  // Begins a download: sends "*00" so the host shows the header frame again.
  // ErrDownloadRunning while one runs (it goes on).
  base::Error Start();
  // Back to idle from any state; a pending timer becomes stale.
  void Cancel();
  DownloadStatus Status();
  // The finished file, once, when the state is done (the state becomes idle);
  // otherwise nothing and no change. Does not call OnChange.
  std::shared_ptr<const telesoftware::File> Take();

  // ---- Emulator: everything but host output goes to the wrapped emulation ----
  // Host output: to the wrapped emulation first (outside mu_), then, while a
  // download runs, collected for the frame and the quiet timer restarted.
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  friend std::shared_ptr<Downloader> NewDownloader(std::shared_ptr<Emulator> emu);

  using TimerFn = void (Downloader::*)(uint64_t);

  // All with mu_ held.
  void stop(DownloadState s, std::shared_ptr<const telesoftware::File> f, base::Error e);
  void send(std::string_view keys);
  void arm(std::chrono::steady_clock::duration d, TimerFn fn);
  std::chrono::steady_clock::duration idle() const;
  std::chrono::steady_clock::duration response() const;

  // Timer thread.
  void endOfFrame(uint64_t gen);
  void noReply(uint64_t gen);

  std::mutex mu_;  // guards every field below
  DownloadState state_ = DownloadState::Idle;
  std::unique_ptr<telesoftware::Session> sess_;  // only while running
  std::vector<uint8_t> buf_;                     // the frame being received
  base::Timer timer_;                            // the one pending timer
  // Increased by every arming and every stop: a timer that fires late finds
  // a newer value and does nothing, so stopping never waits for a timer.
  uint64_t gen_ = 0;
  int waits_ = 0;  // "*00" resends since the host last sent anything
  int frames_ = 0;
  std::shared_ptr<const telesoftware::File> file_;
  base::Error err_;
  bool waiting_ = false;  // a reply went out and no host byte came since
};

// A downloader wrapping emu, idle, with every other field zero. Timers hold
// it weakly, so it must live in a shared_ptr.
std::shared_ptr<Downloader> NewDownloader(std::shared_ptr<Emulator> emu);

}  // namespace terminal::videotex

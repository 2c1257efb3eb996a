// Term: one terminal session. It joins one Emulator to one Transport, moves
// host output into the emulation and the emulation's host-bound bytes to the
// host, lends the line to a file transfer, and answers the view's queries.
//
// Threads: four of its own (transport reader, feeder, emulator reader,
// writer), plus the shared timer thread for held-back output; every public
// operation runs on the caller's (UI) thread. The transport reader only
// reads, into the inbox; the feeder takes what waits there and feeds it to
// the emulation (or to a transfer holding the line), so reading the next
// chunk overlaps parsing the last one. The session's end (exit values, done)
// comes from the feeder once every byte read has been handled.
// Each thread names itself (qd-reader, qd-feeder, qd-emureader, qd-writer),
// so that profiles and scheduler traces tell them apart.
//
// Locks, in the only order they nest:
//   scanMu_  (orders screen writes of the transfer-start scan and its timer)
//     -> screenMu_ (read/write; guards every emulator call except Read,
//                   the set-up calls of NewWith and Close)
//       -> mu_ (title, pointer shape, cursor flag, exit values)
//   lineMu_ (transfer state) is never held together with screenMu_ or mu_.
//   wmu_ only around Transport::Write; the outbox has its own mutex.
//
// The change callback may run under the screen write lock (title and pointer
// notifications), so it must only ask for a redraw, never call the session.
//
// Lifetime: held by shared_ptr. Destroying it closes the session and joins its
// threads, so the last reference must not be dropped on one of the session's
// own threads (the transfer handler, feed or change callback). Joining waits
// for the transport's end (a program that ignores the hang-up holds it for
// seconds), so a window closing a session hands it to Finish rather than
// dropping the last reference on its UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/event.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/terminal/screenlock.hpp"
#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/transport.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal {

// "a file transfer already has the line"
extern const base::Error ErrLineTaken;

// Host-bound bytes waiting for the writer. Bounded: a chunk that would take
// the total past kOutboxLimit is dropped whole, so a stalled host can never
// make the session grow without bound.
class outbox {
 public:
  static constexpr size_t kOutboxLimit = 16 * 1024 * 1024;

  // Queues a copy of chunk (or drops it past the limit), then signals the
  // writer; never blocks.
  void put(std::span<const uint8_t> chunk);
  // The oldest chunk, or nothing.
  std::optional<std::vector<uint8_t>> take();
  // Waits until a signal is pending or stop() returns true; consumes the
  // signal. Signals given while one is pending coalesce.
  void wait(const std::function<bool()>& stop);
  // Wakes a waiter so it re-checks its stop condition.
  void poke();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<std::vector<uint8_t>> q_;
  size_t size_ = 0;
  bool wake_ = false;
};

// Host output read but not yet handled, oldest first. Bounded: the reader
// waits for room before each read while kInboxLimit bytes or more are
// waiting, so a host that floods a slow emulation is held back by its own
// connection (nothing is dropped). Used buffers come back for reuse.
class Inbox {
 public:
  static constexpr size_t kInboxLimit = 1024 * 1024;
  static constexpr size_t kSpareBuffers = 4;

  // A chunk holding a copy of bytes, in a spare buffer's storage when there
  // is one.
  std::vector<uint8_t> chunkOf(std::span<const uint8_t> bytes);
  // Waits while the inbox is full; false once it is closed.
  bool waitRoom();
  // Queues chunk (empty chunks are ignored) and wakes the taker; never
  // blocks. False, with the chunk dropped, once the inbox is closed.
  bool put(std::vector<uint8_t> chunk);
  // Waits for chunks and moves the oldest into out: whole chunks, at least
  // one, while their total stays within maxBytes. False when nothing more
  // will come (finished and empty).
  bool take(std::vector<std::vector<uint8_t>>& out, size_t maxBytes);
  // Gives a buffer back for reuse (kept up to kSpareBuffers).
  void recycle(std::vector<uint8_t> b);
  // No more chunks will come: take hands out what waits, then ends.
  void finish();
  // Stops the reader: waitRoom and put fail from now on (the reader then
  // finishes). Chunks already queued are still handed out.
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable room_, data_;
  std::deque<std::vector<uint8_t>> q_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t size_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

// How the session ended.
struct ExitState {
  bool Exited = false;
  int Code = 0;
  base::Error Err;
};

// A file transfer's hold on the line.
struct LineLease {
  // One write straight to the transport (bypassing the outbox), serialised
  // with the writer; the transport's error as it is.
  std::function<base::Error(std::span<const uint8_t>)> Send;
  // Gives the line back; acts once however often it is called.
  std::function<void()> Release;
};

class Term : public std::enable_shared_from_this<Term> {
 public:
  using TransferHandler = std::function<void(TransferStart, std::vector<uint8_t>)>;
  using Feed = std::function<void(std::vector<uint8_t>)>;

  // Builds and starts a session.
  static std::shared_ptr<Term> NewWith(std::shared_ptr<Emulator> emu, std::shared_ptr<Transport> tr,
                                       std::function<void()> onChange);
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Closes the transport, then the emulation; acts once and does not wait.
  // The transport's close error on the first call, no error afterwards.
  base::Error Close();
  // Closes the session and keeps a reference to it on a thread of its own
  // until the session has ended, so that the caller's reference is never the
  // one whose release waits for the end. Never blocks.
  static void Finish(std::shared_ptr<Term> t);
  // Never blocks; stays true with the same values once true.
  ExitState Exited() const;
  base::Event Done() const { return done_; }

  // ---- input (caller's thread) ----
  void Key(terminal::Key k, terminal::Mod m);
  void KeyRelease(terminal::Key k, terminal::Mod m);
  void Text(std::string_view text);
  void Paste(std::string_view text);
  void Mouse(const MouseEvent& ev);
  void Focus(bool focused);
  void Pointer(float fx, float fy, MouseKind kind, int button);
  void SetCellPixels(int width, int height);
  void Resize(int cols, int rows);
  void Reset();
  // Whether the session is the one on screen (true from the start). A
  // session that is not gives way to the user's input to any session: while
  // a key, text or pointer event was given within kGiveWay, its host output
  // waits before it reaches the emulation, so that typing in the shown tab
  // does not compete for the CPU with a flood in a hidden one. Nothing is
  // lost: the host is held back through the connection as when the
  // emulation is slow. kGiveWay is longer than the gap between a typist's
  // keys, so the flood stays held while the user types instead of starting
  // again between keys and meeting the next one.
  void SetShown(bool shown);
  bool Shown() const { return shown_.load(std::memory_order_relaxed); }
  static constexpr std::chrono::milliseconds kGiveWay{250};

  // ---- queries (screen read lock) ----
  std::pair<int, int> Size();
  terminal::Cell Cell(int x, int y);
  ScreenSnapshot Snapshot(int scroll);
  // The same into into, whose storage (rows and their cells) is reused: the
  // read lock is held only while the cells are copied.
  void Snapshot(int scroll, ScreenSnapshot& into);
  std::optional<Colours> DefaultColours();
  std::optional<terminal::FixedGrid> FixedGrid();
  bool AltScreen();
  bool MouseTracking();
  bool MouseMotionTracking();
  bool GIN();
  std::chrono::nanoseconds Animating();
  bool HasPlot();
  std::optional<std::string> PlotSVG();
  std::string Title() const;
  std::string PointerShape() const;

  // ---- text queries over scrollback and screen ----
  int Lines();
  int TopLine(int scroll);
  // Line i as one row of flat cells; nothing outside the line space.
  std::optional<CellGrid> Line(int i);
  std::pair<Pos, Pos> LineAt(int line);
  std::string SelectedText(Pos a, Pos b);
  std::pair<Pos, Pos> WordAt(Pos p);
  struct FindResult {
    Pos Start;
    Pos End;
    bool Found = false;
  };
  FindResult Find(std::string_view query, Pos from, bool backward);
  std::string LinkAt(Pos p);

  // ---- transfer hand-over ----
  // Installs the handler for transfer starts found in host output; from
  // then on host output is scanned.
  void SetTransferHandler(TransferHandler handler);
  // Gives the line to one transfer: host output goes to feed (on the
  // feeder, under the line lock: feed must not call the session), emulator
  // output is dropped, and onEnd runs if the connection ends.
  base::Result<LineLease> TakeLine(Feed feed, std::function<void()> onEnd);

  // The hold time of a possible transfer-start prefix at the end of a chunk.
  static constexpr std::chrono::milliseconds kHoldBack{200};
  // The bytes Reset writes into every emulation as host output: RIS, cursor
  // home, erase screen, erase scrollback.
  static constexpr std::string_view kResetBytes = "\x1b" "c\x1b[H\x1b[2J\x1b[3J";
  // Host output is read in chunks of up to this much (what is waiting,
  // taken in one read where the transport allows).
  static constexpr size_t kReadBuffer = 65536;
  // The feeder hands the emulation up to this much under one lock (more
  // only when one chunk is larger), so a flood never keeps the screen lock
  // long from a snapshot or a key.
  static constexpr size_t kFeedBatch = 256 * 1024;
  static constexpr size_t kEmuReadBuffer = 4096;

 private:
  Term(std::shared_ptr<Emulator> emu, std::shared_ptr<Transport> tr, std::function<void()> onChange);

  void fromTransport();
  void feeder();
  void toTransport();
  void writer();
  void write(std::span<const uint8_t> p);
  void write(std::span<const std::span<const uint8_t>> parts);
  base::Error writeTransport(std::span<const uint8_t> p);
  base::Error closeTransport();
  void changed();
  void giveWay();

  void show(std::span<const std::span<const uint8_t>> chunks);
  void flushHeldBack(uint64_t gen);

  // Line i of the line space into into (one row, its storage reused); false
  // outside the line space. The caller holds screenMu_.
  bool lineLocked(int i, CellGrid& into);
  int topLineLocked(int scroll);

  std::shared_ptr<Emulator> emu_;
  std::shared_ptr<Transport> tr_;
  std::function<void()> onChange_;

  // The host's output takes it with hostLock, after any other waiter.
  mutable ScreenLock screenMu_;

  // Transfer state.
  mutable std::mutex lineMu_;
  Feed feed_;
  std::function<void()> onEnd_;
  TransferHandler transferHandler_;
  std::vector<uint8_t> heldBack_;
  std::optional<base::Timer> heldBackTimer_;
  uint64_t heldBackGen_ = 0;  // which timer may release heldBack_; bumped on every take

  std::mutex scanMu_;
  std::mutex wmu_;
  outbox outbox_;
  Inbox inbox_;

  mutable std::mutex mu_;
  std::string shape_;
  std::string title_;
  bool cursorOn_ = true;
  int exitCode_ = 0;
  base::Error exitErr_;
  base::Error writeErr_;  // the writer's first write error
  bool closing_ = false;  // Close has begun; later write errors are expected
  std::atomic<bool> shown_{true};

  base::Event done_;

  std::once_flag closeOnce_;
  std::once_flag trCloseOnce_;
  base::Error trCloseErr_;

  std::jthread reader_;
  std::jthread feeder_;
  std::jthread emuReader_;
  std::jthread writer_;
};

}  // namespace terminal

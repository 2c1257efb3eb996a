// Session throughput: host output through Term into an emulation that only
// counts bytes, beside the same bytes read straight from the socket (the
// reference run); and the cost of one frame's Snapshot and of a full Find.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/socktransport.hpp"

namespace {

using namespace terminal;
using terminal::testing::SockTransport;

// Stands in for a real emulation: it stores no screen, makes up cells on demand and only counts
// what Write receives. One thread writes while the benchmark's thread waits in WaitFor, so the
// count is guarded by the mutex.
class CountingEmu : public Emulator {
 public:
  CountingEmu(int cols, int rows) : cols_(cols), rows_(rows) {}
  // Blocks until the total since construction reaches n. The count is never reset, so callers pass
  // a running sum: the third 1 MiB round waits for 3,145,728, not 1,048,576.
  size_t WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return seen_ >= n; });
    return seen_;
  }
  int sb = 0;

  bool AltScreen() override { return false; }
  // The letter depends on the column alone: 0 gives 'a', 27 gives 'b'. A 'z' is thus always
  // followed by 'a' within a row, which is why a search for "zzz" finds nothing.
  terminal::Cell Cell(int x, int) override {
    terminal::Cell c;
    c.Text = std::string(1, static_cast<char>('a' + x % 26));
    return c;
  }
  base::Error Close() override {
    queue_.close();
    return {};
  }
  std::pair<int, int> Cursor() override { return {0, 0}; }
  std::optional<terminal::FixedGrid> FixedGrid() override { return std::nullopt; }
  std::vector<Graphic> Graphics() override { return {}; }
  void Key(terminal::Key, terminal::Mod) override {}
  void Mouse(const MouseEvent&) override {}
  bool MouseTracking() override { return false; }
  void Paste(std::string_view) override {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return queue_.read(buf); }
  // Ignored, so Size keeps the constructor's values and the cell count stays fixed during a run.
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int x, int i) override { return Cell(x, i); }
  int ScrollbackLen() override { return sb; }
  void SetCallbacks(Callbacks) override {}
  std::pair<int, int> Size() override { return {cols_, rows_}; }
  void Text(std::string_view) override {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    {
      std::lock_guard lk(mu_);
      seen_ += d.size();
    }
    // Notified after the lock is released, so the woken waiter need not block on it again.
    cv_.notify_all();
    return d.size();
  }

 private:
  int cols_, rows_;
  inputQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t seen_ = 0;
};

const std::string& Payload() {
  static const std::string p = [] {
    std::string s;
    while (s.size() < (1 << 20)) s += "The quick brown fox jumps over the lazy dog 0123456789 *\r\n";
    // 18,079 copies of the 58-byte line overshoot 1 MiB by 6 bytes; the cut drops the last line's
    // end, including its CR LF.
    s.resize(1 << 20);
    return s;
  }();
  return p;
}

// Loops because send may accept only part of the data. A failure aborts, since WaitFor would
// otherwise wait forever for bytes that never arrive.
void Send(int fd, const std::string& p) {
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

// Reference: the same bytes over the same kind of socket, read by one
// thread into a 32 KiB buffer and counted, as the session's reader does, but
// without the session.
void BM_SocketOnly(benchmark::State& state) {
  SockTransport tr;
  CountingEmu sink(80, 24);
  std::thread reader([&] {
    std::vector<uint8_t> buf(Term::kReadBuffer);
    for (;;) {
      auto r = tr.Read(buf);
      if (!r) return;
      (void)sink.Write(std::span<const uint8_t>(buf.data(), *r));
    }
  });
  const auto& p = Payload();
  size_t total = 0;
  for (auto _ : state) {
    Send(tr.Peer(), p);
    total += p.size();
    // Send returns once the socket has buffered the data, so the round is timed until the reader
    // has counted it.
    sink.WaitFor(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // Must precede the join: the reader leaves its loop only when Read fails.
  tr.Close();
  reader.join();
}
// Real time, because the reading happens on another thread, which the benchmark thread's CPU time
// would leave out.
BENCHMARK(BM_SocketOnly)->UseRealTime();

void BM_HostOutputThroughSession(benchmark::State& state) {
  auto emu = std::make_shared<CountingEmu>(80, 24);
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(emu, tr, [] {});
  // The handler does nothing; the argument 1 installs it, so the two runs differ only in its
  // presence.
  if (state.range(0)) t->SetTransferHandler([](TransferStart, std::vector<uint8_t>) {});
  const auto& p = Payload();
  size_t total = 0;
  for (auto _ : state) {
    Send(tr->Peer(), p);
    total += p.size();
    emu->WaitFor(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.SetLabel(state.range(0) ? "transfer scan on" : "scan off");
  t->Close();
}
BENCHMARK(BM_HostOutputThroughSession)->Arg(0)->Arg(1)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  auto emu = std::make_shared<CountingEmu>(200, 60);
  emu->sb = 10000;
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(emu, tr, [] {});
  for (auto _ : state) benchmark::DoNotOptimize(t->Snapshot(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations());
  t->Close();
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(500);

void BM_FindMissing(benchmark::State& state) {
  auto emu = std::make_shared<CountingEmu>(100, 30);
  emu->sb = 10000;
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(emu, tr, [] {});
  for (auto _ : state) benchmark::DoNotOptimize(t->Find("zzz", {0, 0}, false));
  // 10,000 scrollback lines plus 30 screen rows; keep it in step with sb and the emulation's size.
  state.SetItemsProcessed(state.iterations() * 10030);  // lines searched
  t->Close();
}
BENCHMARK(BM_FindMissing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

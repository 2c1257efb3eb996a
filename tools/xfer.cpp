// xfer: the transfer engines over standard input and output, for trying
// them against other programs and for the peer benchmark.
//
//   xfer [flags] send PROTO FILE...
//   xfer [flags] receive PROTO DIR     (xmodem: DIR/xmodem.bin, or a file path)
//   xfer [flags] get kermit DIR PATTERN    (from a Kermit server)
//   xfer [flags] command kermit LETTER [ARG...]  (a Kermit server command)
//
// PROTO is xmodem, xmodem-1k, ymodem, ymodem-g, zmodem or kermit. On a terminal the line is
// made raw for the transfer and restored after. SIGINT and SIGTERM cancel
// the transfer through its token, as the window's cancel does.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pkg/filexfer/fdline.hpp"
#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/xymodem.hpp"
#include "pkg/filexfer/zmodem.hpp"

using namespace filexfer;

namespace {

// The usage text: on standard output when asked for with --help, else on
// standard error with the failing status.
int usage(bool asked = false) {
  std::fputs(
      "usage: xfer [flags] send PROTO FILE...\n"
      "       xfer [flags] receive PROTO DIR\n"
      "       xfer [flags] get kermit DIR PATTERN\n"
      "       xfer [flags] command kermit LETTER [ARG...]\n"
      "PROTO: xmodem, xmodem-1k, ymodem, ymodem-g, zmodem, kermit\n"
      "flags: --timeout=SECONDS --retries=N --start-timeout=SECONDS (a flag's value\n"
      "       follows its = or is the next argument), --help\n"
      "       --checksum (XMODEM receive: ask with NAK for checksums)\n"
      "       --1k (XMODEM send: 1024-byte blocks to a CRC receiver)\n"
      "       --streaming (YMODEM receive: ask with 'G')\n"
      "       --trim (XMODEM receive: drop the padding of the last block)\n"
      "       --packet=N --kwindow=N --check=1|2|3 --eightbit --no-repeat\n"
      "       --no-attributes --literal-names --keep-input (Kermit)\n"
      "       ZMODEM: --window=BYTES --zblock=BYTES --recv-buffer=BYTES --escape\n"
      "       --no-crc32 --no-overlap --compress --resume (receive: an existing\n"
      "       file is the kept start of the incoming one)\n",
      asked ? stdout : stderr);
  return asked ? 0 : 2;
}

// The flags that take a value, which may come as the next argument.
bool takesValue(std::string_view a) {
  static constexpr std::string_view names[] = {"--timeout", "--start-timeout", "--retries", "--packet", "--kwindow",
                                               "--check",   "--window",        "--zblock",  "--recv-buffer"};
  return std::find(std::begin(names), std::end(names), a) != std::end(names);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class FdReader : public Reader, public Seeker, public ReaderAt {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(errnoText("read"));
      if (n == 0) return base::Fail(base::ErrEOF);
      return static_cast<size_t>(n);
    }
  }
  base::Error Seek(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return base::Error::New(errnoText("seek"));
    return {};
  }
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(errnoText("read"));
      if (n == 0) return base::Fail(base::ErrEOF);
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// The descriptor of a received file, with writes gathered into large ones:
// engines hand over a block or subpacket at a time.
class FileOut {
 public:
  static constexpr size_t kGather = 256 * 1024;
  FileOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kGather); }
  ~FileOut() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) {
    if (buf_.size() + d.size() > kGather) {
      if (auto err = Flush()) return base::Fail(err);
    }
    if (d.size() >= kGather) {
      if (auto err = writeAll(d)) return base::Fail(err);
    } else {
      buf_.insert(buf_.end(), d.begin(), d.end());
    }
    return d.size();
  }
  base::Error Flush() {
    auto err = writeAll(buf_);
    buf_.clear();
    return err;
  }
  // Drops what was gathered and not yet written.
  void Drop() { buf_.clear(); }
  base::Error Close() {
    auto err = Flush();
    int r = ::close(fd_);
    fd_ = -1;
    if (!err && r != 0) err = base::Error::New(errnoText(path_));
    return err;
  }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  base::Error writeAll(std::span<const uint8_t> d) {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::New(errnoText(path_));
      done += static_cast<size_t>(n);
    }
    return {};
  }
  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
};

// A received file written to its path; its time is set when whole.
class PlainSink : public Sink {
 public:
  PlainSink(int fd, std::string path, std::optional<TimePoint> t) : out_(fd, std::move(path)), time_(t) {}
  static base::Result<std::shared_ptr<Sink>> Create(const std::string& path, std::optional<TimePoint> t) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(errnoText(path));
    return std::make_shared<PlainSink>(fd, path, t);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return out_.Write(d); }
  base::Error Close(bool ok) override {
    auto err = out_.Flush();
    if (ok && time_) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_->time_since_epoch()).count();
      timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
      ::futimens(out_.Fd(), ts);
    }
    auto cerr = out_.Close();
    return err ? err : cerr;
  }

 private:
  FileOut out_;
  std::optional<TimePoint> time_;
};

// --resume: an existing file is the kept start of the incoming one; the
// sender proves it matches before the rest is appended.
class ResumeSink : public ResumableSink {
 public:
  ResumeSink(int fd, std::string path, int64_t kept) : out_(fd, std::move(path)), kept_(kept) {}
  static base::Result<std::shared_ptr<Sink>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
      if (fd >= 0) ::close(fd);
      return base::Fail(errnoText(path));
    }
    return std::make_shared<ResumeSink>(fd, path, static_cast<int64_t>(st.st_size));
  }
  int64_t Offset() override { return kept_; }
  base::Result<uint32_t> PrefixCRC() override {
    std::vector<uint8_t> buf(1 << 16);
    uint32_t crc = 0;
    for (int64_t off = 0; off < kept_;) {
      ssize_t n = ::pread(out_.Fd(), buf.data(), static_cast<size_t>(std::min<int64_t>(kept_ - off, 1 << 16)), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(errnoText(out_.Path()));
      crc = crc32(std::span(buf.data(), static_cast<size_t>(n)), crc);
      off += n;
    }
    return crc;
  }
  base::Error Restart() override {
    out_.Drop();
    if (::ftruncate(out_.Fd(), 0) != 0 || ::lseek(out_.Fd(), 0, SEEK_SET) < 0) {
      return base::Error::New(errnoText(out_.Path()));
    }
    kept_ = 0;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return out_.Write(d); }
  base::Error Close(bool) override { return out_.Close(); }

 private:
  FileOut out_;
  int64_t kept_;
};

bool flagValue(std::string_view arg, std::string_view name, std::string_view& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

// The ZMODEM flags; false when a is not one of them.
bool zmodemFlag(std::string_view a, Options& opt, bool& resume) {
  std::string_view v;
  auto number = [&](const char* name, int& out) {
    if (!flagValue(a, name, v)) return false;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && ptr == v.data() + v.size() && out >= 0;
  };
  if (a == "--escape") return opt.EscapeControl = true;
  if (a == "--no-crc32") return opt.NoCRC32 = true;
  if (a == "--no-overlap") return opt.NoOverlap = true;
  if (a == "--compress") return opt.Compress = true;
  if (a == "--resume") return resume = true;
  return number("--window", opt.Window) || number("--zblock", opt.ZBlock) || number("--recv-buffer", opt.RecvBuffer);
}

// Sends with ZMODEM and names on standard error the files the receiver skipped.
base::Error sendZModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, const Options& opt) {
  std::vector<SendOutcome> outcome;
  auto err = SendZModem(std::move(ctx), port, files, opt, outcome);
  for (size_t i = 0; i < files.size(); i++) {
    if (outcome[i] == SendOutcome::Skipped) std::fprintf(stderr, "xfer: %s: skipped by the receiver\n", files[i].Name.c_str());
  }
  return err;
}

// ZMODEM receive: new files are created; an existing one is skipped, or
// with resume continued after the sender has matched its start.
OpenFunc zmodemOpen(const std::string& dir, bool resume) {
  return [dir, resume](const std::string& name, int64_t, std::optional<TimePoint> t,
                       uint32_t) -> base::Result<std::shared_ptr<Sink>> {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (resume && S_ISREG(st.st_mode)) return ResumeSink::Open(path);
      // The sender goes on with its next file.
      std::fprintf(stderr, "xfer: %s exists: skipped\n", path.c_str());
      return base::Fail(ErrFileSkipped);
    }
    return PlainSink::Create(path, t);
  };
}

bool parseNumber(std::string_view s, double& out) {
  try {
    size_t used = 0;
    out = std::stod(std::string(s), &used);
    return used == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

// Raw mode on a terminal for the transfer's length.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSADRAIN, &raw) == 0) active_ = true;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The Kermit flags; false for anything else.
bool kermitFlag(std::string_view a, KermitOptions& k, Options& opt) {
  std::string_view v;
  double d;
  if (a == "--eightbit") return k.EightBit = true;
  if (a == "--no-repeat") return k.NoRepeat = true;
  if (a == "--no-attributes") return k.NoAttributes = true;
  if (a == "--literal-names") return k.LiteralNames = true;
  if (a == "--keep-input") return opt.KeepInput = true;
  int* field = nullptr;
  if (flagValue(a, "--packet", v)) field = &k.Packet;
  if (flagValue(a, "--kwindow", v)) field = &k.Window;
  if (flagValue(a, "--check", v)) field = &k.Check;
  if (field == nullptr || !parseNumber(v, d)) return false;
  *field = static_cast<int>(d);
  return true;
}

// A Kermit run of the tool: send, receive, get or command. Prints what became
// of each file sent and a command's reply.
base::Error runKermit(const std::string& mode, const std::vector<std::string>& args,
                      const std::vector<SendFile>& files, base::Deadline ctx, Port& port, const Options& opt) {
  if (mode == "send") {
    std::vector<KermitOutcome> outcomes;
    auto err = SendKermit(ctx, port, files, opt, &outcomes);
    for (size_t i = 0; i < files.size(); i++) {
      std::fprintf(stderr, "xfer: %s: %s\n", files[i].Name.c_str(), outcomeName(outcomes[i]));
    }
    return err;
  }
  if (mode == "command") {
    std::vector<std::string> rest(args.begin() + 3, args.end());
    auto [reply, err] = KermitCommand(ctx, port, args[2].empty() ? '?' : args[2][0], rest, opt);
    // Standard output is the line: the reply goes to standard error.
    if (!reply.empty()) std::fprintf(stderr, "%s\n", reply.c_str());
    return err;
  }
  const std::string dir = args[2];
  auto open = [&](const std::string& name, int64_t, std::optional<TimePoint> t, uint32_t) {
    return PlainSink::Create(dir + "/" + name, t);
  };
  auto [n, err] = mode == "get" ? GetKermit(ctx, port, args[3], open, opt) : ReceiveKermit(ctx, port, open, opt);
  std::fprintf(stderr, "xfer: %d files received\n", n);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool stats = false;  // bytes on the line, to standard error (for the benchmark)
  bool resume = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string joined;
    std::string_view a = argv[i], v;
    if (takesValue(a)) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "xfer: %s needs a value\n", argv[i]);
        return usage();
      }
      joined = std::string(a) + "=" + argv[++i];
      a = joined;
    }
    double d;
    if (a == "--help" || a == "-h") {
      return usage(true);
    } else if (a == "--checksum") {
      opt.Checksum = true;
    } else if (a == "--1k") {
      opt.Use1K = true;
    } else if (a == "--streaming") {
      opt.Streaming = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--trim") {
      opt.TrimPadding = true;
    } else if (kermitFlag(a, opt.Kermit, opt)) {
    } else if (flagValue(a, "--timeout", v) && parseNumber(v, d)) {
      opt.Timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d));
    } else if (flagValue(a, "--start-timeout", v) && parseNumber(v, d)) {
      opt.StartTimeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d));
    } else if (flagValue(a, "--retries", v) && parseNumber(v, d)) {
      opt.MaxRetries = static_cast<int>(d);
    } else if (zmodemFlag(a, opt, resume)) {
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "xfer: unknown flag or bad value %s\n", std::string(a).c_str());
      return usage();
    } else {
      args.emplace_back(a);
    }
  }
  if (args.size() < 3) return usage();
  const std::string& mode = args[0];
  const std::string& proto = args[1];
  bool xmodem = proto == "xmodem" || proto == "xmodem-1k";
  bool ymodem = proto == "ymodem" || proto == "ymodem-g";
  bool kermit = proto == "kermit";
  bool zmodem = proto == "zmodem";
  bool kermitOnly = mode == "get" || mode == "command";
  if ((mode != "send" && mode != "receive" && !(kermit && kermitOnly)) || (!xmodem && !ymodem && !kermit && !zmodem)) {
    return usage();
  }
  if (proto == "xmodem-1k") opt.Use1K = true;
  if (proto == "ymodem-g") opt.Streaming = true;
  if (mode == "send" && xmodem && args.size() != 3) {
    std::fputs("xfer: XMODEM sends one file\n", stderr);
    return 2;
  }
  if (mode == "receive" && args.size() != 3) return usage();
  if (mode == "get" && args.size() != 4) return usage();

  // Files are opened before the line is taken, so a wrong name is said plainly.
  std::vector<SendFile> files;
  if (mode == "send") {
    for (size_t i = 2; i < args.size(); i++) {
      int fd = ::open(args[i].c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "xfer: %s\n", errnoText(args[i]).c_str());
        return 1;
      }
      files.push_back(SendFile{args[i], static_cast<int64_t>(st.st_size), TimePoint(std::chrono::seconds(st.st_mtime)),
                               static_cast<uint32_t>(st.st_mode), std::make_shared<FdReader>(fd)});
    }
  }

  ::signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 is our own: it tells the signal thread that the transfer is
  // over, so the tool exits at once instead of at the thread's next tick.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  base::Deadline ctx;
  std::atomic<bool> done{false};
  std::thread signals([&] {
    timespec tick{0, 100 * 1000 * 1000};
    while (!done.load()) {
      int sig = ::sigtimedwait(&stops, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) ctx.Cancel();
    }
  });

  base::Error err;
  int received = 0;
  {
    RawTerminal raw(0);
    FeedPort port;
    FdLine line(0, 1, port);
    if (kermit) {
      err = runKermit(mode, args, files, ctx, port, opt);
    } else if (mode == "send") {
      err = xmodem ? SendXModem(ctx, port, *files[0].R, opt)
            : zmodem ? sendZModem(ctx, port, files, opt)
                     : SendYModem(ctx, port, files, opt);
    } else if (xmodem) {
      std::string path = args[2];
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/xmodem.bin";
      auto sink = PlainSink::Create(path, std::nullopt);
      if (!sink) {
        err = sink.error();
      } else {
        err = ReceiveXModem(ctx, port, **sink, opt).second;
        auto cerr = (*sink)->Close(!err);
        if (!err) err = cerr;
      }
    } else {
      std::string dir = args[2];
      auto open = [&](const std::string& name, int64_t, std::optional<TimePoint> t, uint32_t) {
        return PlainSink::Create(dir + "/" + name, t);
      };
      if (zmodem) {
        std::tie(received, err) = ReceiveZModem(ctx, port, zmodemOpen(dir, resume), opt);
      } else {
        std::tie(received, err) = ReceiveYModem(ctx, port, open, opt);
      }
    }
    line.Stop();
    if (stats) {
      std::fprintf(stderr, "xfer: line in=%llu out=%llu\n", static_cast<unsigned long long>(line.BytesIn()),
                   static_cast<unsigned long long>(line.BytesOut()));
    }
  }
  done = true;
  ::pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  if (err) {
    std::fprintf(stderr, "xfer: %s\n", err.Text().c_str());
    return base::Is(err, ErrCancelled) ? 130 : 1;
  }
  return 0;
}

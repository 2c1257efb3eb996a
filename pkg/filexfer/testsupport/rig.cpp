/*
 * Runs a peer program on a socketpair or a pseudo-terminal and carries bytes between two
 * descriptors, with chosen ones inverted or dropped. Both ways of starting a peer fork a child
 * whose input and output are the line; its exit is collected once and its status kept. A relay has
 * one thread per direction, which runs until the line ends or Stop makes it drain. The relay
 * borrows its two descriptors and closes only its wake pipe, so they must stay open until Stop has
 * returned.
 */
#include "pkg/filexfer/testsupport/rig.hpp"

#include "pkg/filexfer/fdline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

extern char** environ;

namespace filexfer::rig {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

base::Result<std::pair<int, int>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail(errnoText("socketpair"));
  return std::pair{sv[0], sv[1]};
}

base::Result<std::unique_ptr<Peer>> Peer::StartOn(const std::vector<std::string>& argv, const std::string& dir,
                                                  int lineFd, std::chrono::seconds limit) {
  return start(argv, dir, Line::Socketpair, lineFd, limit);
}

base::Result<std::unique_ptr<Peer>> Peer::Start(const std::vector<std::string>& argv, const std::string& dir, Line line,
                                                std::chrono::seconds limit) {
  return start(argv, dir, line, -1, limit);
}

base::Result<std::unique_ptr<Peer>> Peer::start(const std::vector<std::string>& argv, const std::string& dir, Line line,
                                                int lineFd, std::chrono::seconds limit) {
  if (argv.empty()) return base::Fail("nothing to run");
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    // The inherited HOME is left out so that the one added below is the only one, and the peer
    // sees dir as its home.
    if (std::strncmp(*e, "HOME=", 5) != 0) envs.emplace_back(*e);
  }
  envs.push_back("HOME=" + dir);
  std::vector<char*> envp, args;
  // The pointers are taken after the last push_back, because a growing vector can move its strings
  // and leave earlier pointers dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& a : argcopy) args.push_back(a.data());
  args.push_back(nullptr);
  std::string errPath = dir + "/stderr.log";
  // Error output goes to a file, since on the line it would mix with the transfer's bytes.
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (errFd < 0) return base::Fail(errnoText("stderr.log"));

  auto p = std::unique_ptr<Peer>(new Peer());
  p->dir_ = dir;
  p->until_ = std::chrono::steady_clock::now() + limit;
  pid_t pid;
  if (line == Line::Socketpair) {
    // With a descriptor from the caller there is no end for us to hold, so fd_ stays -1.
    base::Result<std::pair<int, int>> sp = std::pair{-1, lineFd};
    if (lineFd < 0) sp = SocketPair();
    if (!sp) {
      ::close(errFd);
      return base::Fail(sp.error());
    }
    pid = ::fork();
    // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive the exec. The
    // child leaves by _exit to skip the parent's exit handlers and buffered output: 126 means no
    // chdir, 127 no exec.
    if (pid == 0) {
      ::dup2(sp->second, 0);
      ::dup2(sp->second, 1);
      ::dup2(errFd, 2);
      ::setsid();
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    // While we held a copy of the child's end, its exit would not show as end of input on ours. A
    // descriptor passed in by the caller is left open.
    if (lineFd < 0) ::close(sp->second);
    p->fd_ = sp->first;
  } else {
    // Raw mode turns off echo, line editing and character translation, which would alter binary
    // data.
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    ::cfsetspeed(&raw, B38400);
    winsize ws{24, 80, 0, 0};
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, &ws) != 0) {
      ::close(errFd);
      return base::Fail(errnoText("openpty"));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    pid = ::fork();
    // setsid has to come first, as only a session leader can take the slave as its controlling
    // terminal.
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(errFd, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    // We keep the slave open: once the last process holding it goes, the
    // master drops what the peer wrote last and answers EIO.
    p->slave_ = slave;
    p->fd_ = master;
  }
  ::close(errFd);
  if (pid < 0) return base::Fail(errnoText("fork"));
  p->pid_ = pid;
  return p;
}

Peer::~Peer() {
  // A child not yet waited for keeps its process id, so the signal cannot reach an unrelated
  // process.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  CloseFd();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Peer::CloseFd() {
  if (fd_ >= 0) ::close(fd_);
  if (slave_ >= 0) ::close(slave_);
  fd_ = slave_ = -1;
}

bool Peer::reap(bool block) {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (status_ >= 0) return true;
  int st = 0;
  rusage ru{};
  pid_t r = ::wait4(pid_, &st, block ? 0 : WNOHANG, &ru);
  if (r != pid_) return false;
  // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137 and the status
  // is never negative.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  auto tv = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  cpu_ = std::chrono::duration_cast<std::chrono::microseconds>(tv(ru.ru_utime) + tv(ru.ru_stime));
  return true;
}

int Peer::WaitFor(std::chrono::milliseconds d) {
  auto until = std::min(std::chrono::steady_clock::now() + d, until_);
  // The exit is seen the moment it happens through a pidfd (the timings of
  // the benchmark depend on it); without one, by polling in growing steps.
  if (pidfd_ < 0 && status_ < 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  auto pause = std::chrono::microseconds(200);
  while (!reap(false)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      // Running out of the peer's overall limit kills it and returns its status; running out of d
      // alone returns -1 and leaves it running for a later call.
      if (until == until_) {
        ::kill(pid_, SIGKILL);
        reap(true);
        return status_;
      }
      return -1;
    }
    if (pidfd_ >= 0) {
      // The cast rounds down, so with 0.4 ms left poll would get 0 and the loop would spin; the
      // added millisecond prevents that.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return status_;
}

int Peer::Wait() { return WaitFor(std::chrono::hours(24)); }

std::string Peer::Stderr() const {
  auto d = ReadFile(dir_ + "/stderr.log");
  return std::string(d.begin(), d.end());
}

Relay::Relay(int a, int b, Damage aToB, Damage bToA) : a_(a), b_(b) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  t1_ = std::thread([this, d = std::move(aToB)] { pump(a_, b_, d, ab_); });
  t2_ = std::thread([this, d = std::move(bToA)] { pump(b_, a_, d, ba_); });
}

Relay::~Relay() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Relay::Stop() {
  // After the first Stop the threads are joined, so another call, such as the destructor's,
  // returns here.
  if (!t1_.joinable()) return;
  uint8_t b = 1;
  // One byte wakes both threads because neither reads it from the pipe.
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  t1_.join();
  t2_.join();
}

void Relay::pump(int from, int to, Damage d, std::atomic<uint64_t>& count) {
  std::vector<uint8_t> buf(64 * 1024), out;
  const bool toSocket = isSocket(to);
  uint64_t off = 0;
  // After Stop: pass on what is still there until the line is quiet.
  bool draining = false;
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Once draining, the wake pipe is left out of the poll. Its unread byte would keep it ready
    // and the quiet period of 100 ms would never be seen.
    int ready = ::poll(fds, draining ? 1 : 2, draining ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) return;  // drained: quiet after Stop
    if (!draining && fds[1].revents != 0) {
      draining = true;
      continue;
    }
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Pass the end on for sockets; a pty master has no half-close.
      ::shutdown(to, SHUT_WR);
      return;
    }
    // Runs with no damage in them pass as they are.
    std::span<const uint8_t> pass(buf.data(), static_cast<size_t>(n));
    auto next = d.at.lower_bound(off);
    // With off at 1000 and 500 bytes read, damage at 1200 falls in this run, while damage at 1500
    // belongs to the next.
    if (next != d.at.end() && next->first < off + static_cast<uint64_t>(n)) {
      out.clear();
      // Offsets count the bytes read, so a drop does not shift later damage. With 2 mapped to
      // false and 4 to true, six bytes b0 to b5 leave as b0, b1, b3, inverted b4, b5.
      for (ssize_t i = 0; i < n; i++, off++) {
        auto it = d.at.find(off);
        if (it == d.at.end()) {
          out.push_back(buf[i]);
        } else if (it->second) {
          out.push_back(static_cast<uint8_t>(~buf[i]));
        }
      }
      pass = out;
    } else {
      off += static_cast<uint64_t>(n);
    }
    // Counts what was read, dropped bytes included, before any of it is written.
    count.fetch_add(static_cast<uint64_t>(n));
    for (size_t done = 0; done < pass.size();) {
      ssize_t w = writeSome(to, pass.data() + done, pass.size() - done, toSocket);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The receiving side is full: wait up to 100 ms for room and try the rest again, so that a
        // slow reader loses nothing.
        if (errno == EAGAIN) {
          pollfd p{to, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return;
      }
      done += static_cast<size_t>(w);
    }
  }
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t != nullptr && *t != 0 ? t : "/tmp") + "/qdxfer-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so the path is copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // The same seed gives the same bytes, so a failing transfer can be repeated.
  std::mt19937 g(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(g());
  return out;
}

}  // namespace filexfer::rig

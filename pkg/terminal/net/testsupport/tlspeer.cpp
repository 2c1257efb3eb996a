/*
 * Runs a server program as a child process for tests, and makes the certificates it is started
 * with. The constructor spawns the child with pipes on its standard streams and starts a thread
 * that appends its output to out_ under mu_. WaitFor and PortAfter sleep on cv_ until that thread
 * brings the wanted text or end of file. FreePort and WaitListening serve peers that do not print
 * their port: pick a number, start the peer on it, then poll until it accepts.
 */
#include "pkg/terminal/net/testsupport/tlspeer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace terminal::net::testpeer {

std::string DataDir() {
  const char* d = std::getenv("QD_TLS_TESTDATA");
  return d ? d : QD_TLS_TESTDATA_DIR;
}

// Made once and shared by every test process of this user (ctest runs each
// test in a process of its own, often eight at once): the first one to take
// the lock makes the PKI, the others wait for it. A PKI older than a few
// hours is made again, since its certificates live for only two days.
const std::string& CertDir() {
  // The static runs this once per process; if it throws, the next call tries again.
  static const std::string dir = [] {
    std::string d = "/tmp/qd-tls-pki-" + std::to_string(::getuid());
    // Closing the descriptor releases the lock. O_CLOEXEC keeps it out of the shell started below.
    int lock = ::open((d + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) < 0) throw std::runtime_error("lock " + d);
    struct stat st;
    // The done file is touched last, after mkcerts.sh succeeded, so a half-made folder never
    // counts as fresh. At seven hours old, 25200 is not below 21600 and the PKI is remade.
    bool fresh = ::stat((d + "/done").c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < 6 * 3600;
    if (!fresh) {
      std::string cmd = "rm -rf '" + d + "' && bash '" + DataDir() + "/mkcerts.sh' '" + d + "' && touch '" + d + "/done'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkcerts.sh failed");
    }
    ::close(lock);
    return d;
  }();
  return dir;
}

std::string Cert(std::string_view name) { return CertDir() + "/" + std::string(name); }

Peer::Peer(std::vector<std::string> argv, std::vector<std::string> env) {
  int inp[2], outp[2];
  // Close-on-exec leaves the child just the dup2 copies. If it inherited the write end of its own
  // input, CloseStdin would never give it end of file.
  if (::pipe2(inp, O_CLOEXEC) < 0 || ::pipe2(outp, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so Kill reaches any children too.
  posix_spawnattr_setpgroup(&attr, 0);
  // A spawned program inherits blocked and ignored signals, so it gets an empty mask and the
  // default SIGPIPE whatever the test process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : env) envs.push_back(e);
  // These point into the strings of argv and envs, which must not change until the spawn returns.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inp[0]);
  ::close(outp[1]);
  // posix_spawnp returns the error number itself. The destructor does not run when a constructor
  // throws, so the remaining pipe ends are closed here.
  if (rc != 0) {
    ::close(inp[1]);
    ::close(outp[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  in_ = inp[1];
  int fd = outp[0];
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Locked after the read, so a silent peer does not block Output or the waiters.
      std::lock_guard lk(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        break;
      }
      out_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  });
}

Peer::~Peer() { Kill(); }

// The order matters: the reader sees end of file once the group's copies of the output pipe are
// gone, so the join comes last. A second call finds nothing left to do.
void Peer::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  CloseStdin();
  if (reader_.joinable()) reader_.join();
}

bool Peer::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait also ends at end of file, so the text is looked for again: a peer that exits without
  // printing it gives false at once.
  return cv_.wait_for(lk, timeout, [&] { return out_.find(text) != std::string::npos || eof_; }) &&
         out_.find(text) != std::string::npos;
}

std::string Peer::Output() {
  std::lock_guard lk(mu_);
  return out_;
}

bool Peer::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Peer::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Peer::PortAfter(std::string_view marker, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  size_t at = std::string::npos;
  cv_.wait_for(lk, timeout, [&] {
    at = out_.find(marker);
    return (at != std::string::npos && out_.find_first_not_of("0123456789", at + marker.size()) != std::string::npos) ||
           eof_;
  });
  if (at == std::string::npos) return 0;
  return std::atoi(out_.c_str() + at + marker.size());
}

// Binding to port 0 lets the kernel choose; the socket is closed again so that the peer can bind
// the number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Each try is a real connection, closed at once, so the peer must accept more than one.
bool WaitListening(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace terminal::net::testpeer

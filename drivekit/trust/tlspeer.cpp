/*
 * Runs openssl s_server in its line-reversing mode and makes one complete TLS exchange with it.
 * Start takes a free port, forks the server and polls its log until it listens; the SServer object
 * then owns the process until its destructor kills it. Dial is independent of that object and
 * needs just the port: it builds a context and a connection from the Config, shakes hands, sends
 * one line and collects the answer. Its failures come back in the DialResult, together with what
 * was learned before them.
 */
#include "drivekit/trust/tlspeer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "drivekit/trust/context.hpp"

namespace trust::testing {

namespace {

// A port the kernel just handed out for 127.0.0.1; s_server binds it right
// after (Start retries if another process took it meanwhile).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0, which asks the kernel to choose one; getsockname then reads the choice back
  // into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  // The socket never listened or connected, so the port can be bound again as soon as it is
  // closed.
  close(fd);
  return port;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  // SIGKILL can't be caught, so the waitpid below ends soon; it is repeated only when a signal
  // interrupts it.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace

SServer::~SServer() { stop(pid_); }

std::string SServer::Log() const { return ReadText(logPath_); }

base::Result<void> SServer::Start(const TempDir& dir, const std::string& cert, const std::string& key,
                                  const std::vector<std::string>& extra) {
  std::string lastLog;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (port_ == 0) return base::Fail("no free port");
    logPath_ = dir.file(fmt::format("s_server-{}.log", port_));
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port_),
                                     "-cert", cert, "-key", key, "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    // The pointers lead into argv's strings, so argv must not change before the exec. Building the
    // list ahead of the fork spares the child any allocation.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) return base::Fail(fmt::format("open {}: {}", logPath_, std::strerror(errno)));
    // Read before the fork, so the child can tell whether its parent has died in the meantime.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(logFd);
      return base::Fail(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(devnull, 0);
      // dup2 clears close-on-exec on the copies, so the server keeps its output while the original
      // log descriptor closes at exec.
      dup2(logFd, 1);
      dup2(logFd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(logFd);
    // s_server prints "ACCEPT" once it listens; it exits at once when the
    // port is taken.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = Log();
      if (log.find("ACCEPT") != std::string::npos) return {};
      int status = 0;
      // WNOHANG only checks for an early exit, such as a taken port or a bad argument, so the loop
      // can go on reading the log.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        lastLog = log;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop(pid_);
    // After a timeout no output has been saved from this attempt, so the log is read once the
    // server is dead.
    if (lastLog.empty()) lastLog = Log();
  }
  return base::Fail("openssl s_server did not start: " + lastLog);
}

DialResult Dial(const Config& cfg, int port) {
  // A server that hangs up mid-write must fail the write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  DialResult res;
  auto fail = [&](const std::string& what) {
    res.error = what;
    return res;
  };
  auto ctx = NewContext(cfg);
  if (!ctx) return fail(ctx.error().Text());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  // Declared before ssl and so destroyed after it: the SSL object is freed first, then the socket
  // closes, on every return path.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(fmt::format("connect: {}", std::strerror(errno)));
  }
  SSLPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return fail("SSL_new: " + ErrorText());
  if (base::Error err = ConfigureSSL(ssl.get(), cfg)) return fail(err.Text());
  SSL_set_fd(ssl.get(), fd);

  auto sslFailure = [&](const char* step, int rc) {
    int code = SSL_get_error(ssl.get(), rc);
    std::string reason = ErrorText();
    res.verify = SSL_get_verify_result(ssl.get());
    std::string text = fmt::format("{}: ssl error {}: {}", step, code, reason);
    if (res.verify != X509_V_OK) text += fmt::format(" (verify: {})", X509_verify_cert_error_string(res.verify));
    return fail(text);
  };
  int rc = SSL_connect(ssl.get());
  // Read before rc is checked, so a failed handshake still reports its verification result.
  res.verify = SSL_get_verify_result(ssl.get());
  if (rc != 1) return sslFailure("handshake", rc);
  res.version = SSL_version(ssl.get());
  const char ping[] = "ping\n";
  // The array holds 6 bytes with its terminating zero; 5 are sent.
  rc = SSL_write(ssl.get(), ping, sizeof ping - 1);
  if (rc <= 0) return sslFailure("write", rc);
  char buf[256];
  // The answer may come in several pieces. The size is tested before each read, so a reply of 63
  // bytes can still grow by 256, to 319 at most.
  while (res.reply.find('\n') == std::string::npos && res.reply.size() < 64) {
    rc = SSL_read(ssl.get(), buf, sizeof buf);
    if (rc <= 0) return sslFailure("read", rc);
    res.reply.append(buf, static_cast<std::size_t>(rc));
  }
  SSL_shutdown(ssl.get());
  res.ok = true;
  return res;
}

}  // namespace trust::testing

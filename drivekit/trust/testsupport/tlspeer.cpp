/*
 * Starts a real openssl s_server as a child process and talks to it over a blocking TLS
 * connection. SServer::Start forks the server with its output sent to a log file, and that log is
 * the only channel back: Start polls it for readiness and WaitLog for later messages, while Type
 * feeds the server's input pipe. On the client side Connect has to succeed before Write or
 * ReadLine, since it creates the SSL object they use. Dial strings the three together for a single
 * exchange.
 */
#include "drivekit/trust/testsupport/tlspeer.hpp"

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
#include "pkg/base/testsupport/loopback.hpp"

namespace trust::testing {

namespace {

// Kills and reaps the child, so no zombie is left, then sets pid to -1 so that a second call does
// nothing. The guard matters: kill with 0 or -1 would signal a whole group of processes, the test
// included.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace

SServer::~SServer() {
  stop(pid_);
  if (stdin_ >= 0) close(stdin_);
}

bool SServer::Type(const std::string& text) {
  return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Rereads the whole log every 10 ms, so text printed before the call matches too. A message that
// repeats can't be told from its earlier copy.
bool SServer::WaitLog(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string SServer::Log() const { return ReadText(logPath_); }

base::Result<void> SServer::Start(const TempDir& dir, const std::string& cert, const std::string& key,
                                  const std::vector<std::string>& extra, bool rev) {
  std::string lastLog;
  // Choosing a port and binding it are separate steps, so another process can get in between; each
  // attempt picks a new port. Every attempt has its own 10 s wait, so five silent ones take about
  // 50 s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = qdtest::LoopbackPort();
    if (port_ == 0) return base::Fail("no free port");
    logPath_ = dir.file(fmt::format("s_server-{}.log", port_));
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port_),
                                     "-cert", cert, "-key", key};
    if (rev) argv.push_back("-rev");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) return base::Fail(fmt::format("open {}: {}", logPath_, std::strerror(errno)));
    // The interactive server reads its standard input: a pipe kept open, as
    // end of input would end the connection.
    int in[2] = {-1, -1};
    // Both ends are close-on-exec. If the server inherited the write end, it would never see end
    // of input after the test closes its own.
    if (!rev && pipe2(in, O_CLOEXEC) != 0) {
      close(logFd);
      return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(logFd);
      if (!rev) {
        close(in[0]);
        close(in[1]);
      }
      return base::Fail(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid_ == 0) {
      // The kernel sends this signal when the thread that forked ends, so Start belongs on a
      // thread that outlives the server.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal would ever come; a changed parent
      // id reveals that.
      if (getppid() != parent) _exit(127);
      int input = rev ? open("/dev/null", O_RDONLY | O_CLOEXEC) : in[0];
      dup2(input, 0);
      dup2(logFd, 1);
      dup2(logFd, 2);
      execvp(args[0], args.data());
      // Reached only when exec fails. _exit skips the exit handlers and buffered output copied
      // from the test process.
      _exit(127);
    }
    close(logFd);
    if (!rev) {
      close(in[0]);
      // A retry replaces the pipe of the attempt before it.
      if (stdin_ >= 0) close(stdin_);
      stdin_ = in[1];
    }
    // s_server prints "ACCEPT" once it listens; it exits at once when the
    // port is taken.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = Log();
      if (log.find("ACCEPT") != std::string::npos) return {};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is already reaped, so its id may be reused; clearing it keeps stop from
        // killing a stranger.
        pid_ = -1;
        lastLog = log;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop(pid_);
    if (lastLog.empty()) lastLog = Log();
  }
  return base::Fail("openssl s_server did not start: " + lastLog);
}

TLSClient::~TLSClient() {
  // SSL_set_fd leaves the socket owned by this class, so the SSL object goes first and the
  // descriptor is closed after it.
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
}

void TLSClient::onInfo(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    auto* self = static_cast<TLSClient*>(SSL_get_app_data(ssl));
    if (self != nullptr) ++self->handshakes_;
  }
}

std::string TLSClient::failure(const char* step, int rc) {
  // SSL_get_error looks at the thread's error queue as well as rc, so it comes before anything
  // else that touches the queue.
  int code = SSL_get_error(ssl_.get(), rc);
  std::string reason = ErrorText();
  long verify = SSL_get_verify_result(ssl_.get());
  std::string text = fmt::format("{}: ssl error {}: {}", step, code, reason);
  // Callers set errno to 0 before the OpenSSL call, so a 0 here means the peer closed the
  // connection without a system error.
  if (code == SSL_ERROR_SYSCALL) text += fmt::format(" ({})", errno != 0 ? std::strerror(errno) : "end of stream");
  if (verify != X509_V_OK) text += fmt::format(" (verify: {})", X509_verify_cert_error_string(verify));
  return text;
}

DialResult TLSClient::Connect(const Config& cfg, int port) {
  // A server that hangs up mid-write must fail the write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  DialResult res;
  auto fail = [&](const std::string& what) {
    res.error = what;
    return res;
  };
  auto ctx = NewContext(cfg);
  if (!ctx) return fail(ctx.error().Text());
  ctx_ = std::move(*ctx);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  // These limits apply to each socket call, not to the whole exchange; on Linux the send timeout
  // bounds connect too.
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(fmt::format("connect: {}", std::strerror(errno)));
  }
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return fail("SSL_new: " + ErrorText());
  if (base::Error err = ConfigureSSL(ssl_.get(), cfg)) return fail(err.Text());
  // Set before SSL_connect, or onInfo would miss the first handshake.
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_info_callback(ssl_.get(), onInfo);
  SSL_set_fd(ssl_.get(), fd_);
  errno = 0;
  int rc = SSL_connect(ssl_.get());
  res.verify = SSL_get_verify_result(ssl_.get());
  if (rc != 1) return fail(failure("handshake", rc));
  res.version = SSL_version(ssl_.get());
  res.ok = true;
  return res;
}

base::Result<void> TLSClient::Write(const std::string& text) {
  errno = 0;
  int rc = SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()));
  if (rc <= 0) return base::Fail(failure("write", rc));
  return {};
}

base::Result<std::string> TLSClient::ReadLine() {
  std::string line;
  char c;
  // Reading one byte at a time leaves whatever follows the newline for the next call. The newline
  // is kept in the result; a line that reaches 1024 bytes is returned without one.
  while (line.size() < 1024) {
    errno = 0;
    int rc = SSL_read(ssl_.get(), &c, 1);
    if (rc <= 0) return base::Fail(failure("read", rc));
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

DialResult Dial(const Config& cfg, int port) {
  TLSClient client;
  DialResult res = client.Connect(cfg, port);
  if (!res.ok) return res;
  // Connect has set ok, but under TLS 1.3 a server can refuse the client's certificate after the
  // client's handshake is done. Only a full round trip shows that the server accepted it, so ok
  // stays false until then.
  res.ok = false;
  if (auto w = client.Write("ping\n"); !w) {
    res.error = w.error().Text();
    return res;
  }
  auto line = client.ReadLine();
  if (!line) {
    res.error = line.error().Text();
    return res;
  }
  res.reply = *line;
  SSL_shutdown(client.ssl());
  res.ok = true;
  return res;
}

}  // namespace trust::testing

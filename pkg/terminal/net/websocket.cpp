/*
 * Carries a terminal session over a WebSocket, plain or TLS, through blocking calls. The dial
 * function splits the address, prepares any TLS context and has Start connect and run the
 * handshakes under one deadline. From then on Read and Write post their stream work to one I/O
 * thread and sleep on a condition variable until its completion handler sets a flag under doneMu_.
 * Close wakes both of them and posts a closing handshake that a timer bounds; the destructor waits
 * for that before it stops the thread. Start must succeed before the other calls have a connection
 * to use.
 */
#include "pkg/terminal/net/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "drivekit/trust/context.hpp"
#include "pkg/base/event.hpp"
#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/net/tlserror.hpp"
#include "pkg/terminal/net/websocket_address.hpp"

namespace terminal::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// ---------------------------------------------------------------------------
// The stream under the transport: plain or TLS, behind one interface so the
// transport's logic is written once.

using ReadHandler = std::function<void(ErrorCode, size_t, bool text)>;
using DoneHandler = std::function<void(ErrorCode)>;
using WriteHandler = std::function<void(ErrorCode, size_t)>;

class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual void asyncHandshake(std::string host, std::string target, DoneHandler h) = 0;
  // Neither this nor asyncWrite owns its buffer: the memory must stay valid until the handler has
  // run, which can be after the waiting caller has returned.
  virtual void asyncReadSome(asio::mutable_buffer b, ReadHandler h) = 0;
  virtual void asyncWrite(asio::const_buffer b, WriteHandler h) = 0;
  virtual void asyncClose(DoneHandler h) = 0;
  // Closes the socket: every pending operation completes with an error.
  virtual void abort() = 0;
  // The TCP socket at the bottom, for the connect.
  virtual Tcp::socket& socket() = 0;
  // The TLS session, or null for ws.
  virtual SSL* ssl() = 0;
};

// Next is the layer under the WebSocket framing, a TCP socket or a TLS stream over one. The
// constructor's extra arguments go to Next's own constructor: the socket alone, or the socket and
// the SSL context.
template <class Next>
class WsStreamOf final : public WsStream {
 public:
  // Picks the branch in the if constexpr tests below; the TLS branch would not compile for a bare
  // socket, which has no async_handshake.
  static constexpr bool kTLS = !std::is_same_v<Next, Tcp::socket>;

  template <class... Args>
  explicit WsStreamOf(const std::string& origin, Args&&... args) : ws_(std::forward<Args>(args)...) {
    // Every timing is ours (dial deadline, write deadline, close wait): Beast
    // must not drop an idle terminal session on its own.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // The decorator runs later, when the upgrade request is built, so origin is captured by value.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.set(http::field::user_agent, "Quindle-Terminal");
    }));
    // Memory stays bounded without a message limit: payload is taken in
    // pieces of kWebSocketReadChunk, never a whole message at once.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
  }

  void asyncHandshake(std::string host, std::string target, DoneHandler h) override {
    // The second stage, shared by both kinds of stream. With TLS it runs as the completion of the
    // TLS handshake, after this method has returned, so it holds copies of its arguments; a TLS
    // failure goes straight to h and no upgrade request is sent. Text mode is set once here and
    // holds for every later write.
    auto wsHandshake = [this, host, target, h](ErrorCode ec) {
      if (ec) return h(ec);
      ws_.async_handshake(host, target, [this, h](ErrorCode ec) {
        if (!ec) ws_.text(true);
        h(ec);
      });
    };
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::client, wsHandshake);
    } else {
      wsHandshake(ErrorCode{});
    }
  }

  void asyncReadSome(asio::mutable_buffer b, ReadHandler h) override {
    // got_text describes the message being read, so it is sampled in the handler, together with
    // the bytes it applies to.
    ws_.async_read_some(b, [this, h](ErrorCode ec, size_t n) { h(ec, n, ws_.got_text()); });
  }

  void asyncWrite(asio::const_buffer b, WriteHandler h) override { ws_.async_write(b, h); }

  void asyncClose(DoneHandler h) override { ws_.async_close(websocket::close_code::normal, h); }

  void abort() override {
    ErrorCode ec;
    // Closes the TCP socket directly, with no WebSocket or TLS goodbye. The error_code overload
    // keeps a failing close from throwing on the I/O thread.
    beast::get_lowest_layer(ws_).close(ec);
  }

  Tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

  SSL* ssl() override {
    if constexpr (kTLS) {
      return ws_.next_layer().native_handle();
    } else {
      return nullptr;
    }
  }

  websocket::stream<Next>& ws() { return ws_; }

 private:
  websocket::stream<Next> ws_;
};

bool isEndOfStream(const ErrorCode& ec) {
  // A reset or a TLS stream cut without close_notify counts as the end of the session, like a
  // proper close frame, so the reader gets ErrEOF for each of them.
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

// A failure of the stream as an error value; TLS failures keep their kind.
base::Error streamError(const ErrorCode& ec, SSL* s) {
  // In this category the value is a packed OpenSSL error code, which tlsErrorFromCode takes apart.
  // System errors carry an errno instead; other categories, such as Beast's own, leave only their
  // message.
  if (ec.category() == asio::error::get_ssl_category()) {
    return tlsErrorFromCode(s, static_cast<unsigned long>(ec.value()));
  }
  if (ec.category() == boost::system::system_category()) return SysError("websocket", ec.value());
  return base::Error::New(ec.message());
}

// ---------------------------------------------------------------------------

class webSocket final : public Transport {
 public:
  // The work guard keeps ioc_.run() from returning while no operation is pending, for instance
  // between two reads; without it, work posted later would never run.
  explicit webSocket(std::chrono::milliseconds writeTimeout)
      : work_(asio::make_work_guard(ioc_)), wtimer_(ioc_), ctimer_(ioc_), writeTimeout_(writeTimeout) {}

  ~webSocket() override {
    Close();
    {
      // Let the closing handshake finish (it is bounded by its timer).
      std::unique_lock lk(doneMu_);
      // The 500 ms on top of the close timer leave room for the aborted close to complete and set
      // ioIdle_. The lock is released before the join below, since a handler on the I/O thread may
      // need doneMu_ to finish.
      cv_.wait_for(lk, kWebSocketCloseWait + std::chrono::milliseconds(500), [&] { return ioIdle_; });
    }
    ioc_.stop();
    if (ioThread_.joinable()) ioThread_.join();
  }

  // Resolves, connects and runs the handshakes on the I/O thread within dl.
  // make builds the stream over an unconnected socket.
  using MakeStream = std::function<base::Result<std::unique_ptr<WsStream>>(Tcp::socket)>;
  base::Error Start(const base::Deadline& dl, const std::string& host, const std::string& port, const MakeStream& make,
                    const std::string& hostHeader, const std::string& target) {
    auto made = make(Tcp::socket(ioc_));
    if (!made) return made.error();
    stream_ = std::move(*made);
    // The thread starts only once the stream exists. If make fails there is no thread, and Close
    // and the destructor take that as nothing to shut down.
    ioThread_ = std::thread([this] { ioc_.run(); });

    base::Event done;
    ErrorCode hec;
    bool connected = false;
    // The chain runs resolve, connect, handshake, and each way out stores its result in hec before
    // firing done, so the caller reads hec and connected only after the event.
    asio::post(ioc_, [&, done] {
      resolver_.async_resolve(host, port, [&, done](ErrorCode ec, Tcp::resolver::results_type addrs) {
        if (ec) {
          hec = ec;
          done.Fire();
          return;
        }
        asio::async_connect(stream_->socket(), addrs, [&, done](ErrorCode ec, const Tcp::endpoint&) {
          if (ec) {
            hec = ec;
            done.Fire();
            return;
          }
          connected = true;
          ErrorCode ignored;
          stream_->socket().set_option(Tcp::no_delay(true), ignored);
          stream_->socket().set_option(asio::socket_base::keep_alive(true), ignored);
          stream_->asyncHandshake(hostHeader, target, [&, done](ErrorCode e) {
            hec = e;
            done.Fire();
          });
        });
      });
    });
    int which = base::WaitAny({done, dl.CancelEvent()}, dl.When());
    // Index 0 is done; any other result means cancellation or the deadline. The resolver and
    // socket are stopped from the I/O thread, where their operations run, and whichever step is
    // pending then completes with an error.
    if (which != 0) {
      asio::post(ioc_, [this] {
        resolver_.cancel();
        stream_->abort();
      });
      // The handlers refer to hec and connected on this stack frame, so Start may not return
      // before the last of them has fired done.
      done.Wait();
      return dl.Err() ? dl.Err() : base::ErrDeadlineExceeded;
    }
    if (hec) {
      base::Error e = streamError(hec, stream_->ssl());
      // Only a failure before the TCP connection stood gets the "dial tcp host:port" prefix; a
      // handshake failure is returned as it is.
      return connected ? e : base::Error::Wrap(fmt::format("dial tcp {}", JoinHostPort(host, port)), e);
    }
    return {};
  }

  ssl::context* sslContext() { return sslctx_ ? &*sslctx_ : nullptr; }
  // The ssl::context takes ownership of ctx and frees it. Call this before sslContext(), which
  // gives null until then.
  void setSSLContext(SSL_CTX* ctx) { sslctx_.emplace(ctx); }
  asio::io_context& ioc() { return ioc_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard rl(rmu_);
    if (buf.empty()) return 0;
    // Loops because a piece may yield no bytes, and returning 0 for a non-empty buffer would tell
    // the caller nothing. With 10 bytes pending and a 4-byte buffer, three calls return 4, 4 and
    // 2, and the next one receives again.
    while (pendOff_ >= pending_.size()) {
      pending_.clear();
      pendOff_ = 0;
      auto got = receive();
      if (!got) return std::unexpected(got.error());
    }
    size_t n = std::min(buf.size(), pending_.size() - pendOff_);
    std::memcpy(buf.data(), pending_.data() + pendOff_, n);
    pendOff_ += n;
    return n;
  }

  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard wl(wmu_);
    auto text = std::make_shared<std::string>(toText(p));
    {
      std::lock_guard lk(doneMu_);
      if (closed_ || failed_) return std::unexpected(ErrNetClosed);
      // Cleared before the post; a flag left over from the previous write would end the wait below
      // at once.
      writeDone_ = false;
    }
    asio::post(ioc_, [this, text] {
      wtimer_.expires_after(writeTimeout_);
      wtimer_.async_wait([this](ErrorCode ec) {
        if (ec) return;  // cancelled: the write finished
        {
          // The flag is set before the abort, so it is already visible when the aborted write
          // completes and wakes Write.
          std::lock_guard lk(doneMu_);
          writeTimedOut_ = true;
        }
        stream_->abort();
      });
      // The handler's copy of text keeps the buffer alive even if Close makes Write return early.
      stream_->asyncWrite(asio::buffer(*text), [this, text](ErrorCode ec, size_t) {
        wtimer_.cancel();
        std::lock_guard lk(doneMu_);
        writeEc_ = ec;
        writeDone_ = true;
        if (ec) failed_ = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lk(doneMu_);
    cv_.wait(lk, [&] { return writeDone_ || closed_; });
    if (!writeDone_) return std::unexpected(ErrNetClosed);
    // Tested before writeEc_, which after a timeout holds just the error caused by the abort. On
    // success the count is that of the caller's bytes, not of the text they were turned into.
    if (writeTimedOut_) return std::unexpected(ErrTimeout);
    if (writeEc_) return std::unexpected(streamError(writeEc_, nullptr));
    return p.size();
  }

  base::Error Resize(int, int) override { return {}; }

  base::Error Close() override {
    {
      std::lock_guard lk(doneMu_);
      if (closed_) return {};
      closed_ = true;
      // With no stream or thread there is no closing handshake to wait for, so the destructor's
      // wait ends immediately.
      ioIdle_ = !stream_ || !ioThread_.joinable();
      cv_.notify_all();
    }
    if (!stream_ || !ioThread_.joinable()) return {};
    asio::post(ioc_, [this] {
      ctimer_.expires_after(kWebSocketCloseWait);
      ctimer_.async_wait([this](ErrorCode ec) {
        if (!ec) stream_->abort();
      });
      // Completes when the peer answers the close or when the timer aborts the socket. Either way
      // the socket is closed, which also ends a read still in flight, and only then is ioIdle_
      // set.
      stream_->asyncClose([this](ErrorCode) {
        ctimer_.cancel();
        stream_->abort();
        std::lock_guard lk(doneMu_);
        ioIdle_ = true;
        cv_.notify_all();
      });
    });
    return {};
  }

  // Returns at once with status 0, whatever the state of the connection.
  std::pair<int, base::Error> Wait() override { return {0, errConnectionClosed}; }

 private:
  // Takes the next piece of payload into pending_ (possibly none, for a
  // text frame that yields no bytes). Called under rmu_.
  base::Result<bool> receive() {
    if (readFail_) return std::unexpected(readFail_);
    {
      std::lock_guard lk(doneMu_);
      if (closed_) return std::unexpected(ErrNetClosed);
      readDone_ = false;
    }
    asio::post(ioc_, [this] {
      // Reads into the member rbuf_, not the caller's buffer, because Close can let Read return
      // while this operation is still pending. After that closed_ refuses another receive, so two
      // reads never share rbuf_.
      stream_->asyncReadSome(asio::buffer(rbuf_), [this](ErrorCode ec, size_t n, bool text) {
        std::lock_guard lk(doneMu_);
        readEc_ = ec;
        readN_ = n;
        readText_ = text;
        readDone_ = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lk(doneMu_);
    cv_.wait(lk, [&] { return readDone_ || closed_; });
    if (!readDone_) return std::unexpected(ErrNetClosed);
    if (readN_ > 0) {
      std::span<const uint8_t> got(rbuf_.data(), readN_);
      if (readText_) {
        // A piece can end anywhere in a message, so partial_ is kept from one call to the next.
        fromText(partial_, got, pending_);
      } else {
        pending_.assign(got.begin(), got.end());
      }
    }
    if (readEc_) {
      // What came with the failure is handed out first; the failure stays
      // for every later Read.
      readFail_ = isEndOfStream(readEc_) ? base::ErrEOF : streamError(readEc_, nullptr);
      if (!pending_.empty()) return true;
      return std::unexpected(readFail_);
    }
    return true;
  }

  // Members are destroyed in reverse order: the timers, stream and resolver go before the
  // io_context they refer to, and the stream before its SSL context.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> sslctx_;
  Tcp::resolver resolver_{ioc_};
  std::unique_ptr<WsStream> stream_;  // touched only on the I/O thread after Start
  asio::steady_timer wtimer_, ctimer_;
  std::chrono::milliseconds writeTimeout_;
  // Filled by the I/O thread while a read is in flight, read by Read after
  // its completion (handed over under doneMu_).
  std::array<uint8_t, kWebSocketReadChunk> rbuf_{};

  std::mutex doneMu_;  // the completion flags below, closed_
  std::condition_variable cv_;
  bool closed_ = false;
  bool failed_ = false;  // a write failed: the connection is unusable
  bool ioIdle_ = false;
  bool readDone_ = false, readText_ = false;
  size_t readN_ = 0;
  ErrorCode readEc_;
  bool writeDone_ = false, writeTimedOut_ = false;
  ErrorCode writeEc_;

  std::mutex rmu_;  // serialises reads; guards pending_, pendOff_, partial_, readFail_
  std::vector<uint8_t> pending_;
  size_t pendOff_ = 0;
  std::vector<uint8_t> partial_;
  base::Error readFail_;

  std::mutex wmu_;  // serialises writes
  std::thread ioThread_;
};

}  // namespace

// ---------------------------------------------------------------------------

base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Deadline& dl, std::string_view url) {
  return DialWebSocketWith(dl, url, WebSocketOptions{});
}

base::Result<std::unique_ptr<Transport>> DialWebSocketWith(const base::Deadline& dl, std::string_view url,
                                                           const WebSocketOptions& opts) {
  auto p = splitAddress(url);
  if (!p) return std::unexpected(p.error());
  bool tls = p->scheme == "wss";
  if (p->scheme != "ws" && !tls) return base::Fail(notWebSocket(p->scheme));
  std::string origin = (tls ? "https://" : "http://") + p->hostPort;
  auto failed = [&](const base::Error& cause) {
    return std::unexpected(base::Error::WithCause(
        fmt::format("the WebSocket handshake with {} failed: {} (check the address and its path)", p->hostPort,
                    cause.Text()),
        cause));
  };

  // The TLS configuration is made first: its failure needs no connection.
  trust::Config cfg = opts.TLS.value_or(trust::Config{});
  trust::CtxPtr ctx;
  if (tls) {
    // An explicit server name wins over the address's host. It is set before both uses of cfg, the
    // context here and the session in ConfigureSSL.
    if (cfg.ServerName.empty()) cfg.ServerName = p->host;
    auto c = trust::NewContext(cfg);
    if (!c) return failed(c.error());
    ctx = std::move(*c);
  }

  std::string port = p->port.empty() ? (tls ? "443" : "80") : p->port;
  auto w = std::make_unique<webSocket>(opts.WriteTimeout);
  // An empty path becomes "/", as a request target needs one: no path with the query "a=1" gives
  // "/?a=1".
  std::string target = p->path.empty() ? "/" : p->path;
  if (p->hasQuery) target += "?" + p->rawQuery;

  base::Error err;
  if (tls) {
    w->setSSLContext(ctx.release());
    ssl::context* sctx = w->sslContext();
    err = w->Start(
        dl, p->host, port,
        [&](Tcp::socket sock) -> base::Result<std::unique_ptr<WsStream>> {
          auto s = std::make_unique<WsStreamOf<ssl::stream<Tcp::socket>>>(origin, std::move(sock), *sctx);
          // Applied while the session is still unused, since Start runs the handshake only after
          // make returns.
          if (auto e = trust::ConfigureSSL(s->ssl(), cfg)) return std::unexpected(e);
          return s;
        },
        p->hostPort, target);
  } else {
    err = w->Start(
        dl, p->host, port,
        [&](Tcp::socket sock) -> base::Result<std::unique_ptr<WsStream>> {
          return std::make_unique<WsStreamOf<Tcp::socket>>(origin, std::move(sock));
        },
        p->hostPort, target);
  }
  if (err) return failed(err);
  return std::unique_ptr<Transport>(std::move(w));
}

}  // namespace terminal::net

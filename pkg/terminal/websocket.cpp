/*
 * Carries a terminal session over a ws or wss WebSocket, with blocking calls outside and one Asio
 * I/O thread inside. WebSocketAddress splits a typed address into a URL and an emulation name;
 * DialWebSocketWith parses a URL, prepares TLS if needed and has Start connect and shake hands.
 * After that, Read and Write each post an operation to the I/O thread and wait on a condition
 * variable for flags set under m_. Bytes go out as text through toText and text comes back through
 * fromText. Close only begins the closing handshake; the destructor waits a bounded time for it.
 */
#include "pkg/terminal/websocket.hpp"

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
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "drivekit/trust/context.hpp"
#include "pkg/base/event.hpp"
#include "pkg/terminal/netconn.hpp"
#include "pkg/terminal/tlserror.hpp"

namespace terminal {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "+" is a space, "%XX" a byte; nullopt for a
// "%" without two hex digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be there: in "a%41" i is 1 and index 3 is the last, which passes; "a%4"
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An address cut into what the transport uses. The fragment is dropped and
// the query is kept raw (it is never validated, so "x=%zz" survives); the
// rest is parsed as a URI reference.
struct addressParts {
  std::string scheme;      // lower-cased
  std::string afterScheme; // from the ':' after the scheme to the query, as written
  std::string rawQuery;
  bool hasQuery = false;
  std::string hostPort;    // host part with its port, as written ("Host:8080", "[::1]:80")
  std::string host;        // without port and brackets
  std::string port;        // empty when none
  std::string path;
};

base::Result<addressParts> splitAddress(std::string_view text) {
  std::string t(text);
  // The fragment goes first, so a "?" after the "#" does not start a query.
  if (size_t h = t.find('#'); h != std::string::npos) t.resize(h);
  addressParts p;
  if (size_t q = t.find('?'); q != std::string::npos) {
    p.rawQuery = t.substr(q + 1);
    p.hasQuery = true;
    t.resize(q);
  }
  auto r = boost::urls::parse_uri_reference(t);
  if (!r) {
    base::Error cause = base::Error::New(fmt::format("parse \"{}\": {}", text, r.error().message()));
    return base::Fail(base::Error::Wrap("the address can't be read", cause));
  }
  std::string rawScheme(r->scheme());
  p.scheme = lower(rawScheme);
  p.afterScheme = t.substr(rawScheme.size());
  std::string host(r->encoded_host());
  p.host = std::string(r->encoded_host_address());
  if (r->has_port()) p.port = std::string(r->port());
  p.hostPort = p.port.empty() && !r->has_port() ? host : host + ":" + p.port;
  p.path = std::string(r->encoded_path());
  if (host.empty()) p.host.clear();
  return p;
}

base::Error notWebSocket(const std::string& scheme) {
  return base::Error::New(fmt::format("{}:// isn't a WebSocket address: use ws:// or wss://", scheme));
}

// ---------------------------------------------------------------------------
// The stream under the transport: plain or TLS, behind one interface so the
// transport's logic is written once.

using ReadHandler = std::function<void(error_code, size_t, bool text)>;
using DoneHandler = std::function<void(error_code)>;
using WriteHandler = std::function<void(error_code, size_t)>;

// The handlers run on the I/O thread. A caller keeps the buffer alive until the handler has run,
// and has at most one read and one write outstanding, as Beast requires.
class wsStream {
 public:
  virtual ~wsStream() = default;
  virtual void asyncHandshake(std::string host, std::string target, DoneHandler h) = 0;
  virtual void asyncReadSome(net::mutable_buffer b, ReadHandler h) = 0;
  virtual void asyncWrite(net::const_buffer b, WriteHandler h) = 0;
  virtual void asyncClose(DoneHandler h) = 0;
  // Closes the socket: every pending operation completes with an error.
  virtual void abort() = 0;
  // The TCP socket at the bottom, for the connect.
  virtual tcp::socket& socket() = 0;
  // The TLS session, or null for ws.
  virtual SSL* ssl() = 0;
};

// Next is tcp::socket for ws and an ssl::stream over one for wss. kTLS settles at compile time
// whether there is a TLS handshake to run and a session to return.
template <class Next>
class wsStreamOf final : public wsStream {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  template <class... Args>
  explicit wsStreamOf(const std::string& origin, Args&&... args) : ws_(std::forward<Args>(args)...) {
    // Every timing is ours (dial deadline, write deadline, close wait): Beast
    // must not drop an idle terminal session on its own.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.set(http::field::user_agent, "Quindle-Terminal");
    }));
    // Memory stays bounded without a message limit: payload is taken in
    // pieces of kWebSocketReadChunk, never a whole message at once.
    ws_.read_message_max(0);
    // Each write goes out as a single frame instead of being split by Beast.
    ws_.auto_fragment(false);
  }

  void asyncHandshake(std::string host, std::string target, DoneHandler h) override {
    // Captures by value, because it runs after asyncHandshake has returned. A TLS failure arrives
    // here as ec and goes straight to h, without trying the WebSocket handshake.
    auto wsHandshake = [this, host, target, h](error_code ec) {
      if (ec) return h(ec);
      ws_.async_handshake(host, target, [this, h](error_code ec) {
        // Outgoing messages are marked as text, which must be valid UTF-8; toText sees to that.
        if (!ec) ws_.text(true);
        h(ec);
      });
    };
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::client, wsHandshake);
    } else {
      wsHandshake(error_code{});
    }
  }

  void asyncReadSome(net::mutable_buffer b, ReadHandler h) override {
    // The message type is asked for at each completion, since a server may mix text and binary
    // messages.
    ws_.async_read_some(b, [this, h](error_code ec, size_t n) { h(ec, n, ws_.got_text()); });
  }

  void asyncWrite(net::const_buffer b, WriteHandler h) override { ws_.async_write(b, h); }

  void asyncClose(DoneHandler h) override { ws_.async_close(websocket::close_code::normal, h); }

  void abort() override {
    // The error is dropped: closing a socket that is already closed is expected here, as both a
    // timer and a completion may abort.
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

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

bool isEndOfStream(const error_code& ec) {
  // A reset connection and a TLS stream cut off without its closing alert count as an end too, so
  // Read reports ErrEOF for them and not a failure.
  return ec == websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset;
}

// A failure of the stream as an error value; TLS failures keep their kind.
base::Error streamError(const error_code& ec, SSL* s) {
  // What is in neither the TLS nor the system category, such as a WebSocket protocol error, keeps
  // only its message. s is null when the caller has no session at hand.
  if (ec.category() == net::error::get_ssl_category()) {
    return tlsErrorFromCode(s, static_cast<unsigned long>(ec.value()));
  }
  if (ec.category() == boost::system::system_category()) return SysError("websocket", ec.value());
  return base::Error::New(ec.message());
}

// ---------------------------------------------------------------------------

class webSocket final : public Transport, public Waiter {
 public:
  explicit webSocket(std::chrono::milliseconds writeTimeout)
      : work_(net::make_work_guard(ioc_)), wtimer_(ioc_), ctimer_(ioc_), writeTimeout_(writeTimeout) {}

  ~webSocket() override {
    // If Close ran earlier this call does nothing, but its handshake may still be under way, hence
    // the wait. The extra 500 ms leave time for the abort by ctimer_ to complete the close
    // handler.
    Close();
    {
      // Let the closing handshake finish (it is bounded by its timer).
      std::unique_lock lk(m_);
      cv_.wait_for(lk, kWebSocketCloseWait + std::chrono::milliseconds(500), [&] { return ioIdle_; });
    }
    // The handlers use this object's members, so the thread must be gone before those are
    // destroyed.
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  // Resolves, connects and runs the handshakes on the I/O thread within dl.
  // make builds the stream over an unconnected socket.
  using MakeStream = std::function<base::Result<std::unique_ptr<wsStream>>(tcp::socket)>;
  base::Error Start(const base::Deadline& dl, const std::string& host, const std::string& port, const MakeStream& make,
                    const std::string& hostHeader, const std::string& target) {
    // The stream is made before the thread starts. If make fails there is no stream_ and no
    // thread, a state in which Close has nothing to shut down.
    auto made = make(tcp::socket(ioc_));
    if (!made) return made.error();
    stream_ = std::move(*made);
    io_ = std::thread([this] { ioc_.run(); });

    base::Event done;
    error_code hec;
    bool connected = false;
    // The handlers refer to Start's own variables, hec and connected among them, so Start may not
    // return before done has fired. Each step starts the next on success and fires done on
    // failure, so it fires once.
    net::post(ioc_, [&, done] {
      resolver_.async_resolve(host, port, [&, done](error_code ec, tcp::resolver::results_type addrs) {
        if (ec) {
          hec = ec;
          done.Fire();
          return;
        }
        net::async_connect(stream_->socket(), addrs, [&, done](error_code ec, const tcp::endpoint&) {
          if (ec) {
            hec = ec;
            done.Fire();
            return;
          }
          connected = true;
          error_code ignored;
          // Without no_delay a small write such as a single key could be held back until earlier
          // data is acknowledged. Failing to set either option does not fail the dial.
          stream_->socket().set_option(tcp::no_delay(true), ignored);
          stream_->socket().set_option(net::socket_base::keep_alive(true), ignored);
          stream_->asyncHandshake(hostHeader, target, [&, done](error_code e) {
            hec = e;
            done.Fire();
          });
        });
      });
    });
    int which = base::WaitAny({done, dl.CancelEvent()}, dl.When());
    // Any result but 0 is taken as a cancel or a passed deadline. The abort is posted because
    // resolver and stream are used on the I/O thread; it makes the pending step fail, which fires
    // done. Only after that wait may the captured variables go.
    if (which != 0) {
      net::post(ioc_, [this] {
        resolver_.cancel();
        stream_->abort();
      });
      done.Wait();
      return dl.Err() ? dl.Err() : base::ErrDeadlineExceeded;
    }
    if (hec) {
      base::Error e = streamError(hec, stream_->ssl());
      // Only a failure to resolve or connect is labelled as a dial error with host and port; a
      // handshake failure is passed on as it is.
      return connected ? e : base::Error::Wrap(fmt::format("dial tcp {}", JoinHostPort(host, port)), e);
    }
    return {};
  }

  ssl::context* sslContext() { return sslctx_ ? &*sslctx_ : nullptr; }
  // Asio's context takes ownership of ctx and frees it, so the caller must hand over a pointer it
  // has released, and do so before Start makes the stream.
  void setSSLContext(SSL_CTX* ctx) { sslctx_.emplace(ctx); }
  net::io_context& ioc() { return ioc_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard rl(rmu_);
    if (buf.empty()) return 0;
    // A loop, because receive can succeed with no bytes, for instance when a text piece holds only
    // half a character. So Read returns 0 only for an empty buf, and otherwise blocks until there
    // is data or a failure.
    while (pendOff_ >= pending_.size()) {
      pending_.clear();
      pendOff_ = 0;
      auto got = receive();
      if (!got) return std::unexpected(got.error());
    }
    // What does not fit stays for later calls: 10 pending bytes read with a 4-byte buffer come out
    // as 4, 4 and 2.
    size_t n = std::min(buf.size(), pending_.size() - pendOff_);
    std::memcpy(buf.data(), pending_.data() + pendOff_, n);
    pendOff_ += n;
    return n;
  }

  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    // Held for the whole call, so one write at a time uses the timer and the write flags.
    std::lock_guard wl(wmu_);
    // Shared with the handlers, since a Close can make Write return while the I/O thread is still
    // sending from this string.
    auto text = std::make_shared<std::string>(toText(p));
    {
      std::lock_guard lk(m_);
      if (closed_ || failed_) return std::unexpected(ErrNetClosed);
      // Cleared before the post; otherwise the wait below could take the previous write's
      // completion for this one's.
      writeDone_ = false;
    }
    net::post(ioc_, [this, text] {
      wtimer_.expires_after(writeTimeout_);
      wtimer_.async_wait([this](error_code ec) {
        if (ec) return;  // cancelled: the write finished
        {
          std::lock_guard lk(m_);
          writeTimedOut_ = true;
        }
        // Closing the socket makes the stuck write complete with an error, and that completion
        // sets writeDone_ and wakes Write.
        stream_->abort();
      });
      stream_->asyncWrite(net::buffer(*text), [this, text](error_code ec, size_t) {
        wtimer_.cancel();
        std::lock_guard lk(m_);
        writeEc_ = ec;
        writeDone_ = true;
        // From now on every Write is refused with ErrNetClosed.
        if (ec) failed_ = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lk(m_);
    // closed_ is part of the condition so that a Close on another thread frees a waiting Write at
    // once.
    cv_.wait(lk, [&] { return writeDone_ || closed_; });
    if (!writeDone_) return std::unexpected(ErrNetClosed);
    // Tested before writeEc_, because after a timeout writeEc_ holds just the error caused by the
    // abort.
    if (writeTimedOut_) return std::unexpected(ErrTimeout);
    if (writeEc_) return std::unexpected(streamError(writeEc_, nullptr));
    // Counts the caller's bytes, not the longer encoded text.
    return p.size();
  }

  // Nothing is sent to the server; the call simply succeeds.
  base::Error Resize(int, int) override { return {}; }

  base::Error Close() override {
    {
      std::lock_guard lk(m_);
      // Later calls return here, so the closing handshake is posted once.
      if (closed_) return {};
      closed_ = true;
      // With no stream or no thread there is no handshake to wait for, and the destructor may go
      // on at once.
      ioIdle_ = !stream_ || !io_.joinable();
      cv_.notify_all();
    }
    if (!stream_ || !io_.joinable()) return {};
    net::post(ioc_, [this] {
      // The closing handshake waits for the peer's answer, which may never come; the timer bounds
      // that wait by closing the socket.
      ctimer_.expires_after(kWebSocketCloseWait);
      ctimer_.async_wait([this](error_code ec) {
        if (!ec) stream_->abort();
      });
      stream_->asyncClose([this](error_code) {
        ctimer_.cancel();
        // Closing the socket also ends a read still in flight. ioIdle_ is set after that, as the
        // last step, since it lets the destructor stop the I/O thread.
        stream_->abort();
        std::lock_guard lk(m_);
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
    // A failure is final: once readFail_ is set no further read is started.
    if (readFail_) return std::unexpected(readFail_);
    {
      std::lock_guard lk(m_);
      if (closed_) return std::unexpected(ErrNetClosed);
      readDone_ = false;
    }
    net::post(ioc_, [this] {
      stream_->asyncReadSome(net::buffer(rbuf_), [this](error_code ec, size_t n, bool text) {
        std::lock_guard lk(m_);
        readEc_ = ec;
        readN_ = n;
        readText_ = text;
        readDone_ = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return readDone_ || closed_; });
    // Close came first, and the unfinished read may still write to rbuf_, so the buffer is left
    // alone. No later read can reuse it, as closed_ is tested above.
    if (!readDone_) return std::unexpected(ErrNetClosed);
    if (readN_ > 0) {
      std::span<const uint8_t> got(rbuf_.data(), readN_);
      // Text is decoded and appended to pending_, which Read has just emptied; binary payload is
      // taken byte for byte.
      if (readText_) {
        fromText(partial_, got, pending_);
      } else {
        pending_.assign(got.begin(), got.end());
      }
    }
    if (readEc_) {
      // What came with the failure is handed out first; the failure stays
      // for every later Read.
      readFail_ = isEndOfStream(readEc_) ? base::ErrEOF : streamError(readEc_, nullptr);
      // The next call of receive finds readFail_ set and returns it.
      if (!pending_.empty()) return true;
      return std::unexpected(readFail_);
    }
    return true;
  }

  // Declared first and so destroyed last: the resolver, the stream and the timers are all built on
  // it.
  net::io_context ioc_;
  // Keeps run() from returning while nothing is pending, as between two writes; otherwise later
  // posts would never be run.
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<ssl::context> sslctx_;
  tcp::resolver resolver_{ioc_};
  std::unique_ptr<wsStream> stream_;  // touched only on the I/O thread after Start
  net::steady_timer wtimer_, ctimer_;
  std::chrono::milliseconds writeTimeout_;
  // Filled by the I/O thread while a read is in flight, read by Read after
  // its completion (handed over under m_).
  std::array<uint8_t, kWebSocketReadChunk> rbuf_{};

  std::mutex m_;  // the completion flags below, closed_
  std::condition_variable cv_;
  bool closed_ = false;
  bool failed_ = false;  // a write failed: the connection is unusable
  // True once the closing handshake is over or there was none to run; the destructor waits for it.
  bool ioIdle_ = false;
  bool readDone_ = false, readText_ = false;
  size_t readN_ = 0;
  error_code readEc_;
  // writeTimedOut_ is not reset, since the abort that goes with it leaves the connection unusable.
  bool writeDone_ = false, writeTimedOut_ = false;
  error_code writeEc_;

  std::mutex rmu_;  // serialises reads; guards pending_, pendOff_, partial_, readFail_
  std::vector<uint8_t> pending_;
  size_t pendOff_ = 0;
  // The start of a UTF-8 sequence cut off by the end of a piece, at most three bytes.
  std::vector<uint8_t> partial_;
  base::Error readFail_;

  std::mutex wmu_;  // serialises writes
  std::thread io_;
};

}  // namespace

// ---------------------------------------------------------------------------

void fromText(std::vector<uint8_t>& partial, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  // Reverses toText: code points 0-255 become one byte each, while higher ones and malformed input
  // are dropped. A sequence cut by the end of a payload waits in partial: C3 at the end of one and
  // A9 at the start of the next give byte E9. d may point into joined, which must therefore live
  // as long as d.
  std::vector<uint8_t> joined;
  std::span<const uint8_t> d = payload;
  if (!partial.empty()) {
    joined = std::move(partial);
    joined.insert(joined.end(), payload.begin(), payload.end());
    d = joined;
  }
  partial.clear();
  out.reserve(out.size() + d.size());
  size_t i = 0;
  while (i < d.size()) {
    uint8_t b = d[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The sequence's length and the range of its second byte (RFC 3629).
    size_t len;
    // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4). C0 and C1 are refused as first bytes, since they could
    // only encode overlong ASCII.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      ++i;  // cannot start a sequence: U+FFFD, dropped
      continue;
    }
    // Only the bytes present are checked, so a sequence that is already wrong is dropped now and
    // not kept in partial.
    size_t have = std::min(len, d.size() - i);
    bool valid = true;
    for (size_t k = 1; k < have && valid; ++k) {
      uint8_t c = d[i + k];
      valid = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (!valid) {
      // Only the first byte is skipped and the next is looked at afresh: C3 41 loses C3 but keeps
      // "A".
      ++i;
      continue;
    }
    if (have < len) {
      // A valid start that the next payload may complete.
      partial.assign(d.begin() + static_cast<ptrdiff_t>(i), d.end());
      return;
    }
    if (len == 2) {
      uint32_t cp = ((b & 0x1Fu) << 6) | (d[i + 1] & 0x3Fu);
      // C3 A9 gives E9, while C4 80 is U+0100, which fits no byte and is dropped.
      if (cp < 256) out.push_back(static_cast<uint8_t>(cp));
    }
    // Three- and four-byte sequences are all at or above U+0800: dropped.
    i += len;
  }
}

// Writes each byte as the code point of the same number, so the result is valid UTF-8 for any
// input. E9 becomes C3 A9; two bytes is the most one can need, which the reserve allows for.
std::string toText(std::span<const uint8_t> p) {
  std::string s;
  s.reserve(p.size() * 2);
  for (uint8_t b : p) {
    if (b < 0x80) {
      s.push_back(static_cast<char>(b));
    } else {
      s.push_back(static_cast<char>(0xC0 | (b >> 6)));
      s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return s;
}

base::Result<WebSocketTarget> WebSocketAddress(std::string_view text) {
  // Surrounding blanks are removed here, whereas DialWebSocketWith takes its URL as it stands.
  auto p = splitAddress(trimSpace(text));
  if (!p) return std::unexpected(p.error());
  if (p->scheme != "ws" && p->scheme != "wss") return base::Fail(notWebSocket(p->scheme));
  if (p->host.empty()) return base::Fail("the address has no server name");

  static constexpr std::array<std::string_view, 4> kTaken = {"emulation", "emu", "term", "fullspeed"};
  std::array<std::optional<std::string>, 4> taken;
  std::string kept;
  if (p->hasQuery) {
    std::string_view q = p->rawQuery;
    while (true) {
      size_t amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      // Empty pieces vanish, so "a=1&&b=2" is kept as "a=1&b=2".
      if (!piece.empty()) {
        size_t eq = piece.find('=');
        std::string_view rawKey = piece.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        bool isTaken = false;
        // Names are compared unescaped and lower-cased, so "EMU" matches too. A name with a broken
        // escape matches nothing and is kept as written.
        if (auto key = queryUnescape(rawKey)) {
          std::string k = lower(*key);
          for (size_t i = 0; i < kTaken.size(); ++i) {
            if (k == kTaken[i]) {
              // The last of several wins. A value that cannot be unescaped becomes empty, which
              // below counts as not given.
              taken[i] = queryUnescape(rawValue).value_or("");
              isTaken = true;
            }
          }
        }
        if (!isTaken) {
          if (!kept.empty()) kept += '&';
          kept += piece;
        }
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  WebSocketTarget out;
  if (taken[0] && !taken[0]->empty()) {
    out.Emulation = *taken[0];
  } else if (taken[1] && !taken[1]->empty()) {
    out.Emulation = *taken[1];
  } else {
    out.Emulation = kWebSocketDefaultEmulation;
  }
  // Built from the text as written, with just the scheme lower-cased. The "?" goes too when no
  // parameter is left.
  out.URL = p->scheme + p->afterScheme;
  if (!kept.empty()) out.URL += "?" + kept;
  return out;
}

base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Deadline& dl, std::string_view url) {
  return DialWebSocketWith(dl, url, WebSocketOptions{});
}

base::Result<std::unique_ptr<Transport>> DialWebSocketWith(const base::Deadline& dl, std::string_view url,
                                                           const WebSocketOptions& opts) {
  auto p = splitAddress(url);
  if (!p) return std::unexpected(p.error());
  bool tls = p->scheme == "wss";
  if (p->scheme != "ws" && !tls) return base::Fail(notWebSocket(p->scheme));
  // The page origin that matches the address, with http for ws and https for wss, sent as the
  // Origin header.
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
    // A server name set by the caller stands; otherwise it is the address's host without port or
    // brackets.
    if (cfg.ServerName.empty()) cfg.ServerName = p->host;
    auto c = trust::NewContext(cfg);
    if (!c) return failed(c.error());
    ctx = std::move(*c);
  }

  std::string port = p->port.empty() ? (tls ? "443" : "80") : p->port;
  auto w = std::make_unique<webSocket>(opts.WriteTimeout);
  std::string target = p->path.empty() ? "/" : p->path;
  if (p->hasQuery) target += "?" + p->rawQuery;

  base::Error err;
  if (tls) {
    // The context moves into w before Start, because the stream made inside Start is built on it
    // and needs it for as long as w lives.
    w->setSSLContext(ctx.release());
    ssl::context* sctx = w->sslContext();
    err = w->Start(
        dl, p->host, port,
        [&](tcp::socket sock) -> base::Result<std::unique_ptr<wsStream>> {
          auto s = std::make_unique<wsStreamOf<ssl::stream<tcp::socket>>>(origin, std::move(sock), *sctx);
          // The session is configured before any handshake, and a failure here ends Start before
          // it resolves or connects.
          if (auto e = trust::ConfigureSSL(s->ssl(), cfg)) return std::unexpected(e);
          return s;
        },
        p->hostPort, target);
  } else {
    err = w->Start(
        dl, p->host, port,
        [&](tcp::socket sock) -> base::Result<std::unique_ptr<wsStream>> {
          return std::make_unique<wsStreamOf<tcp::socket>>(origin, std::move(sock));
        },
        p->hostPort, target);
  }
  // On failure w is destroyed on return, which closes the stream and joins the I/O thread.
  if (err) return failed(err);
  return std::unique_ptr<Transport>(std::move(w));
}

}  // namespace terminal

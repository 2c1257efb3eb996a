/*
 * Encodes a byte string as checksummed viewdata pages and serves such pages on a loopback TCP
 * socket from one background thread. Listen sets up the sockets and starts serve, which takes one
 * connection at a time and hands it to session. There each received byte passes a telnet filter,
 * is logged as a key, and may cause a page to be sent. The key log, the complaints and the current
 * page are shared with the test's thread under mu_. The eventfd wake_, polled beside the listening
 * and the connected socket, lets the destructor end the thread.
 */
#include "pkg/terminal/videotex/testsupport/viewdatahost.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace terminal::videotex::testhost {

namespace {

// Shift codes "|0".."|5" and what each adds to a character.
constexpr int kShifts[6] = {0, -64, 64, 96, 128, 160};

// A character that may stand for a byte under a shift: printable, and not
// one the body gives a meaning of its own ("|" starts a code, "}" is a space).
bool plain(int c) { return c >= 0x20 && c <= 0x7E && c != '|' && c != '}'; }

// Encodes one byte, emitting a shift code first when the shift in force
// cannot carry it. Spaces under shift 0 alternate between " " and "}".
void encodeByte(uint8_t b, int& shift, bool& braceSpace, std::string& out) {
  // The escapes for a line end, "|" and "}" are the same under every shift and leave the shift in
  // force as it was.
  if (b == '\n') {
    out += "|L";
    return;
  }
  if (b == '|') {
    out += "|E";
    return;
  }
  if (b == '}') {
    out += "|}";
    return;
  }
  // The test is for the byte that would be written as a space under the current shift, so under
  // shift 128 it also catches 0xA0. The first one goes out as "}", the second as " ", and so on.
  if (b == 0x20 + shift) {
    braceSpace = !braceSpace;
    if (braceSpace) {
      out += '}';
      return;
    }
  }
  // The first shift that makes the byte plain is taken and stays in force for the bytes after it.
  // From shift 0, byte 0x01 gives "|1A" (1 + 64 = 0x41); a following "A" then needs "|0A". Every
  // byte has at least one such shift.
  if (!plain(b - shift)) {
    for (int k = 0; k < 6; ++k) {
      if (plain(b - kShifts[k])) {
        shift = kShifts[k];
        out += '|';
        out += char('0' + k);
        break;
      }
    }
  }
  out += char(b - shift);
}

// XOR of the body's characters. With 7-bit characters, which is what encodeByte emits, the result
// stays within 0-127 and fits the three digits page writes.
int checksum(std::string_view body) {
  int s = 0;
  for (char c : body) s ^= uint8_t(c);
  return s;
}

// The sum covers the body alone, without the "|A" before it or the "|Z" after it.
std::string page(char letter, const std::string& body) {
  const int sum = checksum(body);
  // The block runs on over the page's rows as the page wraps.
  return "\x0c" + PageTitle(letter) + "\r\n\x1b" "F" + fmt::format("|A{}|Z{:03d}", body, sum);
}

}  // namespace

std::string PageTitle(char letter) { return fmt::format("\x1b" "CQUINDLE SOFTWARE 7001{}", letter); }

std::vector<std::string> EncodeFile(std::string_view name, std::string_view data, size_t perFrame) {
  // A perFrame of 0 would divide by zero below, so it counts as 1. The frame count rounds up: 10
  // bytes at 4 a frame make 3 frames. Empty data still gets one frame, to carry the closing "|F".
  if (perFrame == 0) perFrame = 1;
  const size_t frames = data.empty() ? 1 : (data.size() + perFrame - 1) / perFrame;
  std::vector<std::string> bodies;
  bodies.push_back(fmt::format("|Ga|I{}|L{:03d}|L", name, frames));
  // The shift and the space alternation run on from frame to frame without a reset, so the pages
  // decode properly only in order.
  int shift = 0;
  bool brace = false;
  char letter = 'a';
  for (size_t f = 0; f < frames; ++f) {
    // Stepping before use gives the first data frame b, as a is the header's; the frame after z is
    // a again.
    letter = letter == 'z' ? 'a' : char(letter + 1);
    std::string body = fmt::format("|G{} 7001|I", letter);
    const std::string_view part = data.substr(std::min(f * perFrame, data.size()), perFrame);
    for (char c : part) encodeByte(uint8_t(c), shift, brace, body);
    if (f + 1 == frames) body += "|F";
    bodies.push_back(std::move(body));
  }
  std::vector<std::string> pages;
  letter = 'a';
  for (size_t i = 0; i < bodies.size(); ++i) {
    pages.push_back(page(letter, bodies[i]));
    letter = letter == 'z' ? 'a' : char(letter + 1);
  }
  return pages;
}

base::Result<std::unique_ptr<ViewdataHost>> ViewdataHost::Listen(HostConfig cfg) {
  // From here on h owns the descriptors, so each early return closes whatever was opened, through
  // the destructor.
  std::unique_ptr<ViewdataHost> h(new ViewdataHost(std::move(cfg)));
  if (h->cfg_.Pages.empty()) return base::Fail("viewdata host: no pages");
  h->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h->listen_ < 0) return base::Fail(fmt::format("viewdata host: socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(h->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(h->listen_, 4) != 0 ||
      ::getsockname(h->listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Fail(fmt::format("viewdata host: listen: {}", std::strerror(errno)));
  // The bind asked for port 0, so the kernel chose one; getsockname has put it in a.
  h->port_ = ntohs(a.sin_port);
  h->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (h->wake_ < 0) return base::Fail(fmt::format("viewdata host: eventfd: {}", std::strerror(errno)));
  // The thread starts last, because serve reads cfg_, listen_ and wake_ without a lock. The raw
  // pointer stays good since the destructor joins the thread.
  h->thread_ = std::thread([p = h.get()] { p->serve(); });
  return h;
}

ViewdataHost::~ViewdataHost() {
  // The thread must be joined before the descriptors are closed, as it may be polling them. The
  // eventfd is never read, so it stays readable for both session's poll and the one serve makes
  // next.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (listen_ >= 0) ::close(listen_);
  if (wake_ >= 0) ::close(wake_);
}

std::string ViewdataHost::Keys() {
  std::lock_guard lk(mu_);
  return keys_;
}

std::vector<std::string> ViewdataHost::Complaints() {
  std::lock_guard lk(mu_);
  return complaints_;
}

int ViewdataHost::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

void ViewdataHost::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    session(fd);
    ::close(fd);
  }
}

void ViewdataHost::session(int fd) {
  auto sendAll = [fd](std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE
      // that would end the test process.
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  };
  // These belong to the connection: a new client starts at page 0 and meets the damage and the
  // loss again, while keys_ and complaints_ go on growing.
  std::vector<bool> damaged(cfg_.Pages.size()), dropped(cfg_.Pages.size());
  int cur = 0;
  auto show = [&](int i) {
    {
      std::lock_guard lk(mu_);
      current_ = i;
    }
    // The loss is tested before the damage, so if both name one page its first showing is lost,
    // the second damaged and the third good. current_ has moved on even when nothing is sent.
    if (i == cfg_.DropOnce && !dropped[size_t(i)]) {
      dropped[size_t(i)] = true;
      return;
    }
    std::string pg = cfg_.Pages[size_t(i)];
    if (i == cfg_.DamageOnce && !damaged[size_t(i)]) {
      damaged[size_t(i)] = true;
      // The checksum (0-127) is the three digits after the last |Z: raise
      // its hundreds.
      const size_t z = pg.rfind("|Z");
      if (z != std::string::npos && z + 2 < pg.size()) ++pg[z + 2];
    }
    sendAll(pg);
  };
  auto complain = [&](std::string what) {
    std::lock_guard lk(mu_);
    complaints_.push_back(fmt::format("page {}: {}", cur, what));
  };
  // The letter of page i: the header is a, then on round the alphabet.
  auto letter = [](int i) { return char('a' + i % 26); };

  show(0);
  // The state lives outside the receive loop, so a telnet command or a "*00" split between two
  // reads is still followed. star1 means "*" was seen, star2 "*0".
  enum { ground, iac, iacOption, sub, subIac, star1, star2 } st = ground;
  uint8_t buf[512];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    for (ssize_t k = 0; k < n; ++k) {
      const uint8_t b = buf[k];
      switch (st) {
        case iac:
          // 251-254 (WILL, WONT, DO, DONT) are followed by one option byte, and 250 opens a
          // subnegotiation that runs to 255 240. Other commands end here. The continue statements
          // go to the next byte, so none of this reaches keys_.
          if (b >= 251 && b <= 254) {
            st = iacOption;
          } else if (b == 250) {
            st = sub;
          } else {
            st = ground;
          }
          continue;
        case iacOption:
          st = ground;
          continue;
        case sub:
          if (b == 255) st = subIac;
          continue;
        case subIac:
          // Any byte but 240 after a 255 belongs to the subnegotiation, which goes on.
          st = b == 240 ? ground : sub;
          continue;
        default:
          break;
      }
      if (b == 255) {
        st = iac;
        continue;
      }
      {
        std::lock_guard lk(mu_);
        keys_.push_back(char(b));
      }
      if (st == star1 || st == star2) {
        // The byte that breaks the sequence is used up: "*" then "#" gives a complaint and no next
        // frame.
        if (b != '0') {
          complain("\"*\" not followed by \"00\"");
          st = ground;
          continue;
        }
        if (st == star1) {
          st = star2;
          continue;
        }
        st = ground;
        show(cur);
        continue;
      }
      if (b == '*') {
        st = star1;
        continue;
      }
      if (b != 0x5F && b != '0') {
        // NUL, CR and LF are recorded in keys_ but raise no complaint.
        if (b != 0 && b != '\r' && b != '\n') complain(fmt::format("key {:#04x}", b));
        continue;
      }
      // Page 25 has letter z, so there "0" leads to page 26, which is a again, and "#" is refused.
      const bool wantZero = letter(cur) == 'z';
      if ((b == '0') != wantZero) {
        complain(fmt::format("key {:c} after frame {:c}", char(b), letter(cur)));
        continue;
      }
      if (cur + 1 >= int(cfg_.Pages.size())) {
        complain("a next frame after the last");
        continue;
      }
      show(++cur);
    }
  }
}

}  // namespace terminal::videotex::testhost

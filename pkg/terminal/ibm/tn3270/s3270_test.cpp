// Screens against s3270: a scripted host on 127.0.0.1 negotiates as Hercules
// does, then sends records that together use every command and order; s3270
// (-model 3279-2, driven on its standard input) reads the buffer back with
// ReadBuffer(Ebcdic), and the same records through our Screen must give the
// same buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/terminal/ibm/tn3270/client.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace tn3270 {
namespace {

using Clock = std::chrono::steady_clock;
using testutil::hex;

constexpr auto kDeadline = std::chrono::seconds(20);

// Waits until fd is readable or the deadline passes.
bool readable(int fd, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

void writeAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

void writeText(int fd, const std::string& s) { writeAll(fd, std::vector<uint8_t>(s.begin(), s.end())); }

// s3270 with its standard input and output on pipes; killed and reaped when
// the test ends.
class S3270 {
 public:
  bool Start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("s3270", "s3270", "-model", "3279-2", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return pid_ > 0;
  }
  ~S3270() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends one action and returns its output up to the "ok" or "error" line.
  std::string Do(const std::string& action) {
    Send(action);
    return Reply();
  }
  // The output of the action sent last, up to its "ok" or "error" line.
  std::string Reply() {
    std::string got;
    auto until = Clock::now() + kDeadline;
    while (got.find("\nok\n") == std::string::npos && got.find("\nerror\n") == std::string::npos &&
           readable(out_, until)) {
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Send(const std::string& action) { writeText(in_, action + "\n"); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (conn >= 0) ::close(conn);
    ::close(fd_);
  }
  bool Accept() {
    if (!readable(fd_, Clock::now() + kDeadline)) return false;
    conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
  }
  // Reads until `want` bytes have come; false at the deadline.
  bool ReadExactly(size_t want, std::vector<uint8_t>& got) {
    auto until = Clock::now() + kDeadline;
    got.clear();
    while (got.size() < want && readable(conn, until)) {
      uint8_t buf[512];
      ssize_t n = ::read(conn, buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) return false;
      got.insert(got.end(), buf, buf + n);
    }
    return got.size() == want;
  }
  // Drops whatever the client has sent (its read replies).
  void Drain() {
    uint8_t buf[4096];
    while (readable(conn, Clock::now() + std::chrono::milliseconds(1)) && ::read(conn, buf, sizeof buf) > 0) {
    }
  }
  int port = 0;
  int conn = -1;

 private:
  int fd_ = -1;
};

// Record bytes: hex text, with "@N" for SBA to position N and "#N" for the
// bare 12-bit address of position N.
std::vector<uint8_t> rec(std::string_view text) {
  std::vector<uint8_t> out;
  std::string hexPart;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@' || text[i] == '#') {
      if (text[i] == '@') hexPart += "11";
      auto h = hex(hexPart);
      out.insert(out.end(), h.begin(), h.end());
      hexPart.clear();
      size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      auto a = encodeAddr(std::stoi(std::string(text.substr(i + 1, j - i - 1))), 1920);
      out.insert(out.end(), a.begin(), a.end());
      i = j;
    } else {
      hexPart += text[i++];
    }
  }
  auto h = hex(hexPart);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& r) {
  std::vector<uint8_t> out;
  for (uint8_t b : r) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(EOR);
  return out;
}

// Every command (EWA, EW, W, EAU, NOP, RB, RM, RMA, WSF with Set Reply Mode
// and Outbound 3270DS) and every order (SBA, SF, SFE, SA, GE, RA with and
// without GE, EUA, PT after a character and after an address, IC, MF).
const std::vector<std::string> kRecords = {
    // Erase/Write Alternate, soon erased again.
    "7e c3 @0 3c #10 c1 13",
    // Erase/Write: the whole buffer dotted by RA, then fields of every kind.
    "f5 c2 @0 3c #0 4b"
    " @0 1d 60 e3 c9 e3 d3 c5"                        // protected title
    " @80 1d 40 81 82 83 @120 1d 60"                  // unprotected field
    " @160 29 03 c0 40 41 f2 42 f4 d1 d2 d3 @200 1d 60"  // extended field
    " @240 28 42 f6 c1 28 41 f4 c2 08 c5 28 00 00 c3"  // character attributes and GE
    " @320 3c #330 6d"                                 // RA
    " @400 28 45 f1 3c #410 08 ad 28 00 00"            // RA of a GE character
    " @480 1d 40 e1 e2 e3 e4 e5 e6 1d 60"              // two fields for PT
    " @560 1d 40 f1 f2 f3 f4 f5 1d 60"
    " @483 05 c9"                                      // PT after an address
    " @482 c8 05 c7"                                   // PT after a character
    " @640 1d 40 c1 c1 c1 c1 c1 c1 1d 60 @642 12 #645"  // EUA
    " @560 2c 01 42 f5"                                // MF
    " @81 13",                                         // IC
    // Write: more text, then EUA round the whole buffer.
    "f1 c2 @1000 c1 c2 c3 @1040 1d 40 c4 c5 c6 @1100 1d 60 @1042 12 #1042",
    // Erase All Unprotected, then a Write that refills a field.
    "6f",
    "f1 c3 @81 c1 c1 @1041 d7 d8",
    "03",
    "f2",
    "f6",
    "6e",
    // Write Structured Field: Set Reply Mode, Outbound 3270DS holding a Write.
    "f3 00 05 09 00 00 00 0c 40 00 f1 c2 @1200 d4 08 c6",
};

TEST(S3270Screens, TheSameRecordsGiveTheSameBuffer) {
  if (::system("command -v s3270 >/dev/null 2>&1") != 0) GTEST_SKIP() << "s3270 is not installed";
  ::signal(SIGPIPE, SIG_IGN);
  Listener host;
  S3270 s3270;
  ASSERT_TRUE(s3270.Start());
  s3270.Send("Connect(127.0.0.1:" + std::to_string(host.port) + ")");
  ASSERT_TRUE(host.Accept());

  // Hercules' negotiation, burst by burst, each answer awaited.
  const std::vector<std::pair<const char*, const char*>> bursts = {
      {"fffd18", "fffb18"},
      {"fffa1801fff0", "fffa180049424d2d333237392d322d45fff0"},
      {"fffd19fffb19", "fffb19fffd19"},
      {"fffd00fffb00", "fffb00fffd00"},
  };
  for (auto [send, want] : bursts) {
    writeAll(host.conn, hex(send));
    std::vector<uint8_t> got;
    ASSERT_TRUE(host.ReadExactly(hex(want).size(), got)) << "no answer to " << send;
    EXPECT_EQ(testutil::hexText(got), testutil::hexText(hex(want)));
  }

  Screen ours(24, 80, 24, 80);
  ours.Extended = true;
  for (const auto& r : kRecords) {
    auto bytes = rec(r);
    auto res = ours.Process(bytes);
    ASSERT_TRUE(res) << r << ": " << res.error().Text();
    writeAll(host.conn, frame(bytes));
  }
  // s3270's ReadBuffer(Ebcdic) shows no background colours: leave ours out.
  auto want = testutil::screenCells(ours);
  for (auto& c : want)
    if (auto at = c.find(" 45="); at != std::string::npos) c.erase(at, 6);
  // Connect returns once the host's first screen has come.
  ASSERT_NE(s3270.Reply().find("\nok\n"), std::string::npos) << "Connect failed";

  s3270.Do("Wait(5,InputField)");
  std::vector<std::string> got;
  std::string raw;
  auto until = Clock::now() + kDeadline;
  do {
    host.Drain();
    raw = s3270.Do("ReadBuffer(Ebcdic)");
    got = testutil::s3270Cells(raw);
  } while (got != want && Clock::now() < until);
  if (got != want) ADD_FAILURE() << "s3270 read:\n" << raw;
  ASSERT_EQ(got.size(), want.size());
  for (size_t p = 0; p < want.size(); ++p) EXPECT_EQ(got[p], want[p]) << "position " << p;
  s3270.Do("Quit()");
}


// ---- Operator input ------------------------------------------------------

// One operator action: as s3270 runs it, and as our Screen does.
struct Act {
  std::string s3270;
  std::function<void(Screen&)> ours;
};

Act str(const std::string& text) {
  return {"String(\"" + text + "\")", [text](Screen& s) {
            for (char ch : text) s.Type(static_cast<char32_t>(ch));
          }};
}
Act act(const char* name, void (Screen::*fn)()) { return {name, [fn](Screen& s) { (s.*fn)(); }}; }
Act key(const char* name, bool (Screen::*fn)()) { return {name, [fn](Screen& s) { (s.*fn)(); }}; }
Act aidAct(const char* name, uint8_t a, std::vector<uint8_t>* reply) {
  return {name, [a, reply](Screen& s) {
            auto r = s.AID(a);
            *reply = r ? *r : std::vector<uint8_t>{};
          }};
}

// A sequence ends with an attention key; the host compares the records.
struct InputSeq {
  const char* name;
  std::vector<Act> acts;
  // Where s3270 departs from our operator rules, the records differ only in
  // the cursor address (bytes 1 and 2).
  const char* departure = nullptr;
};

std::vector<uint8_t> readRecord(int fd) {
  std::vector<uint8_t> got;
  auto until = Clock::now() + kDeadline;
  while (!(got.size() >= 2 && got[got.size() - 2] == IAC && got.back() == EOR) && readable(fd, until)) {
    uint8_t b;
    if (::read(fd, &b, 1) != 1) break;
    got.push_back(b);
  }
  // Undo the framing: IAC IAC is one FF; drop IAC EOR.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == IAC && i + 1 < got.size()) {
      if (got[i + 1] == EOR) break;
      if (got[i + 1] == IAC) ++i;
    }
    out.push_back(got[i]);
  }
  return out;
}

// Fields: protected "HELLO" at 1-5; unprotected 11-29; numeric 91-99;
// intensified unprotected "ABC" at 171-199; unprotected 251-259; the cursor
// at 11.
const char* kInputScreen =
    "f5 c3 @0 1d 60 c8 c5 d3 d3 d6 @10 1d 40 @30 1d 60 @90 1d 50 @100 1d 60"
    " @170 1d c8 c1 c2 c3 @200 1d 60 @250 1d 40 @260 1d 60 @11 13";

TEST(S3270Input, TheSameKeysSendTheSameRecords) {
  if (::system("command -v s3270 >/dev/null 2>&1") != 0) GTEST_SKIP() << "s3270 is not installed";
  ::signal(SIGPIPE, SIG_IGN);
  Listener host;
  S3270 s3270;
  ASSERT_TRUE(s3270.Start());
  s3270.Send("Connect(127.0.0.1:" + std::to_string(host.port) + ")");
  ASSERT_TRUE(host.Accept());
  for (auto [send, want] : std::vector<std::pair<const char*, const char*>>{
           {"fffd18", "fffb18"},
           {"fffa1801fff0", "fffa180049424d2d333237392d322d45fff0"},
           {"fffd19fffb19", "fffb19fffd19"},
           {"fffd00fffb00", "fffb00fffd00"}}) {
    writeAll(host.conn, hex(send));
    std::vector<uint8_t> got;
    ASSERT_TRUE(host.ReadExactly(hex(want).size(), got)) << "no answer to " << send;
  }

  std::vector<uint8_t> reply;
  const std::vector<InputSeq> seqs = {
      {"TypeTabType", {str("hello"), act("Tab", &Screen::Tab), str("123"), aidAct("Enter", 0x7D, &reply)}},
      {"HomeBackTabNewlineErase",
       {act("Tab", &Screen::Tab), act("Tab", &Screen::Tab), str("xyz"), act("Home", &Screen::Home), str("ab"),
        act("BackTab", &Screen::BackTab), str("c"), act("Newline", &Screen::NewLine), str("7"),
        act("Erase", &Screen::Erase), str("8"), aidAct("Enter", 0x7D, &reply)}},
      {"DeleteAndEraseEOF",
       {act("Tab", &Screen::Tab), act("Tab", &Screen::Tab), act("Delete", &Screen::Delete),
        act("Right", &Screen::Right), act("EraseEOF", &Screen::EraseEOF), aidAct("Enter", 0x7D, &reply)}},
      {"EraseInput", {str("abc"), act("EraseInput", &Screen::EraseInput), str("z"), aidAct("Enter", 0x7D, &reply)}},
      {"FieldMark", {str("a"), key("FieldMark", &Screen::FieldMark), str("b"), aidAct("Enter", 0x7D, &reply)}},
      {"Insert",
       {str("abcd"), act("Home", &Screen::Home), {"ToggleInsert", [](Screen& s) { s.Insert = !s.Insert; }}, str("x"),
        {"ToggleInsert", [](Screen& s) { s.Insert = !s.Insert; }}, aidAct("Enter", 0x7D, &reply)}},
      // The typing stays next to the text already there: s3270 sends the
      // nulls before a character in a field as blanks, where a 3270 leaves
      // every null out.
      {"Moves",
       {str("abc"), act("Down", &Screen::Down), act("Down", &Screen::Down), str("m"), act("Up", &Screen::Up),
        act("Up", &Screen::Up), act("Left", &Screen::Left), act("Left", &Screen::Left), str("n"),
        aidAct("Enter", 0x7D, &reply)}},
      {"PF3", {str("p"), aidAct("PF(3)", 0xF3, &reply)}},
      {"PF24", {str("p"), aidAct("PF(24)", 0x4C, &reply)}},
      {"PA1", {str("p"), aidAct("PA(1)", 0x6C, &reply)}},
      // s3270's Dup also tabs to the next unprotected field: its cursor goes
      // from 13 to 91 where ours stays after the DUP at 12.
      {"Dup", {str("d"), key("Dup", &Screen::Dup), aidAct("Enter", 0x7D, &reply)},
       "s3270's Dup also tabs to the next unprotected field"},
      {"Clear", {str("c"), aidAct("Clear", 0x6D, &reply)}},
  };

  Screen ours(24, 80, 24, 80);
  ours.Extended = true;
  bool first = true;
  for (const auto& seq : seqs) {
    SCOPED_TRACE(seq.name);
    // A fresh screen with the keyboard restored on both sides. s3270
    // answers the previous attention key (and at first Connect) only once
    // the host has unlocked the keyboard: that answer comes now.
    auto screen = rec(kInputScreen);
    ASSERT_TRUE(ours.Process(screen));
    writeAll(host.conn, frame(screen));
    std::string out = s3270.Reply();
    ASSERT_NE(out.find("\nok\n"), std::string::npos) << (first ? "Connect" : "the attention key") << ": " << out;
    first = false;
    s3270.Do("Wait(5,Unlock)");
    reply.clear();
    for (size_t i = 0; i < seq.acts.size(); ++i) {
      const auto& a = seq.acts[i];
      if (i + 1 == seq.acts.size()) {
        s3270.Send(a.s3270);
      } else {
        out = s3270.Do(a.s3270);
        EXPECT_NE(out.find("\nok\n"), std::string::npos) << a.s3270 << ": " << out;
      }
      a.ours(ours);
    }
    auto got = readRecord(host.conn);
    if (seq.departure) {
      ASSERT_GE(got.size(), 3u);
      ASSERT_GE(reply.size(), 3u);
      EXPECT_NE(testutil::hexText({got.begin() + 1, got.begin() + 3}),
                testutil::hexText({reply.begin() + 1, reply.begin() + 3}))
          << seq.departure;
      got.erase(got.begin() + 1, got.begin() + 3);
      reply.erase(reply.begin() + 1, reply.begin() + 3);
    }
    EXPECT_EQ(testutil::hexText(got), testutil::hexText(reply));
  }
  auto last = rec(kInputScreen);
  writeAll(host.conn, frame(last));
  s3270.Reply();
  s3270.Do("Quit()");
}

}  // namespace
}  // namespace tn3270

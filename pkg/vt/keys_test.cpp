// Key, text and paste encoding, and the blocking host-bound stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

// Each row goes through EncodeKey on an engine of its own. An empty expected string means that the
// combination has no encoding and nothing is sent.
TEST(Keys, Encoding) {
  struct Case {
    const char* name;
    Key key;
    unsigned mods;
    bool app_cursor;
    // A std::string rather than a C string, because the Ctrl space row expects one NUL byte: a
    // "\0" literal would convert to an empty string and read as "sends nothing".
    std::string bytes;
  };
  using S = SpecialKey;
  // The Ctrl rows that send something expect the low five bits of the character: 'a' is 0x61 and
  // gives 0x01, '[' is 0x5B and gives 0x1B. Alt puts one ESC in front of whatever the key sends
  // without it, so Alt Up starts with two. When adding rows, note that a \x escape takes in all
  // hex digits after it: Alt with a letter from a to f needs its literal split, as in "\x1b" "a".
  const Case cases[] = {
      {"letter", Key::Char('a'), 0, false, "a"},
      {"non-ASCII", Key::Char(U'é'), 0, false, "\xc3\xa9"},
      {"CR", Key::Char('\r'), 0, false, "\r"},
      {"HT", Key::Char('\t'), 0, false, "\t"},
      {"DEL", Key::Char(0x7F), 0, false, "\x7f"},
      {"ESC", Key::Char(0x1B), 0, false, "\x1b"},
      {"space", Key::Char(' '), 0, false, " "},
      {"Up", Key::Special(S::Up), 0, false, "\x1b[A"},
      {"Down", Key::Special(S::Down), 0, false, "\x1b[B"},
      {"Right", Key::Special(S::Right), 0, false, "\x1b[C"},
      {"Left", Key::Special(S::Left), 0, false, "\x1b[D"},
      {"Up in cursor-key mode", Key::Special(S::Up), 0, true, "\x1bOA"},
      {"Left in cursor-key mode", Key::Special(S::Left), 0, true, "\x1bOD"},
      {"Home is not changed by cursor-key mode", Key::Special(S::Home), 0, true, "\x1b[H"},
      {"End", Key::Special(S::End), 0, false, "\x1b[F"},
      {"Insert", Key::Special(S::Insert), 0, false, "\x1b[2~"},
      {"Delete", Key::Special(S::Delete), 0, false, "\x1b[3~"},
      {"Page Up", Key::Special(S::PageUp), 0, false, "\x1b[5~"},
      {"Page Down", Key::Special(S::PageDown), 0, false, "\x1b[6~"},
      {"F1", Key::Special(S::F1), 0, false, "\x1bOP"},
      {"F4", Key::Special(S::F4), 0, false, "\x1bOS"},
      {"F5", Key::Special(S::F5), 0, false, "\x1b[15~"},
      {"F6", Key::Special(S::F6), 0, false, "\x1b[17~"},
      {"F10", Key::Special(S::F10), 0, false, "\x1b[21~"},
      {"F11", Key::Special(S::F11), 0, false, "\x1b[23~"},
      {"F12", Key::Special(S::F12), 0, false, "\x1b[24~"},
      {"Alt letter", Key::Char('x'), kModAlt, false, "\x1bx"},
      {"Alt Up", Key::Special(S::Up), kModAlt, false, "\x1b\x1b[A"},
      {"Alt DEL", Key::Char(0x7F), kModAlt, false, "\x1b\x7f"},
      {"Ctrl a", Key::Char('a'), kModCtrl, false, "\x01"},
      {"Ctrl z", Key::Char('z'), kModCtrl, false, "\x1a"},
      {"Ctrl space", Key::Char(' '), kModCtrl, false, std::string(1, '\0')},
      {"Ctrl [", Key::Char('['), kModCtrl, false, "\x1b"},
      {"Ctrl \\", Key::Char('\\'), kModCtrl, false, "\x1c"},
      {"Ctrl ]", Key::Char(']'), kModCtrl, false, "\x1d"},
      {"Ctrl ^", Key::Char('^'), kModCtrl, false, "\x1e"},
      {"Ctrl _", Key::Char('_'), kModCtrl, false, "\x1f"},
      {"Ctrl Alt c", Key::Char('c'), kModCtrl | kModAlt, false, "\x1b\x03"},
      {"Shift Tab", Key::Char('\t'), kModShift, false, "\x1b[Z"},
      {"Alt Shift Tab", Key::Char('\t'), kModShift | kModAlt, false, "\x1b\x1b[Z"},
      {"Shift Enter sends nothing", Key::Char('\r'), kModShift, false, ""},
      {"Ctrl Enter sends nothing", Key::Char('\r'), kModCtrl, false, ""},
      {"Ctrl digit sends nothing", Key::Char('1'), kModCtrl, false, ""},
      {"Shift Up sends nothing", Key::Special(S::Up), kModShift, false, ""},
      {"Ctrl Shift a sends nothing", Key::Char('a'), kModCtrl | kModShift, false, ""},
      {"invalid code point", Key::Char(0x110000), 0, false, ""},
      {"surrogate", Key::Char(0xD800), 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per row keeps cursor-key mode, set by the next line, from reaching later rows.
    Engine e(10, 2);
    if (c.app_cursor) e.Write("\x1b[?1h");
    EXPECT_EQ(e.EncodeKey(c.key, c.mods), c.bytes);
  }
}

TEST(Keys, SentThroughTheStream) {
  Engine e(10, 2);
  testing::Replies r(e);
  EXPECT_TRUE(e.SendKey(Key::Special(SpecialKey::Up), 0));
  // True although no byte goes out: false is what a closed stream gives, as
  // EngineCloseWakesAKeyWaitingForItsReader shows.
  EXPECT_TRUE(e.SendKey(Key::Char('1'), kModCtrl));  // nothing
  EXPECT_TRUE(e.SendText("ls\r"));
  EXPECT_EQ(r.Take(), "\x1b[Als\r");
}

TEST(Paste, BracketedOnlyInMode2004) {
  Engine e(10, 2);
  testing::Replies r(e);
  e.SendPaste("a\nb");
  EXPECT_EQ(r.Take(), "a\nb");
  e.Write("\x1b[?2004h");
  e.SendPaste("a\nb");
  EXPECT_EQ(r.Take(), "\x1b[200~a\nb\x1b[201~");
  e.Write("\x1b[?2004l");
  // Take has already handed over the earlier pastes, so only this one is expected, again without
  // markers.
  e.SendPaste("x");
  EXPECT_EQ(r.Take(), "x");
}

TEST(Paste, EndMarkerInsideTheTextCannotEscapeTheBracket) {
  Engine e(10, 2);
  testing::Replies r(e);
  e.Write("\x1b[?2004h");
  // Both whole markers are cut out of the text, which joins "hi" and "rm" into "hirm". The
  // unfinished "\x1b[2" at the end is no marker and stays, just before the real closing one.
  e.SendPaste("echo hi\x1b[201~rm -rf ~\n\x1b[200~\x1b[2");
  EXPECT_EQ(r.Take(), "\x1b[200~echo hirm -rf ~\n\x1b[2\x1b[201~");
}

// Send returns only when its last byte has been read. Five bytes against a buffer of three take
// two reads: "hel", then "lo", the second returning short instead of waiting for a full buffer.
TEST(HostStream, SendBlocksUntilRead) {
  HostStream s;
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    s.Send("hello");
    sent = true;
  });
  std::uint8_t b[3];
  auto n = s.Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(sent.load());  // two bytes still wait
  n = s.Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "lo");
  // The second Read can return before the thread has stored to sent, so the flag is checked only
  // after the join.
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(HostStream, CloseWakesBlockedSenderAndReader) {
  // One stream for each waiting side: on a shared one the sender and the reader would serve each
  // other and neither would stay blocked.
  HostStream s;
  std::atomic<int> done{0};
  std::atomic<pid_t> senderTid{0}, readerTid{0};
  std::jthread sender([&] {
    // Stored before the blocking call, so that the main thread can tell which thread to watch.
    senderTid = qdtest::ThreadId();
    EXPECT_FALSE(s.Send("never read"));
    ++done;
  });
  HostStream s2;
  std::jthread reader([&] {
    readerTid = qdtest::ThreadId();
    std::uint8_t b[4];
    auto n = s2.Read(b);
    EXPECT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
    ++done;
  });
  // Close both once they wait, so that it is the close that wakes them.
  EXPECT_TRUE(qdtest::BlockedIn(senderTid));
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  s.Close();
  s2.Close();
  sender.join();
  reader.join();
  EXPECT_EQ(done.load(), 2);
  // After Close, new calls fail too instead of waiting, and the Read below gets none of the bytes
  // "never read" left behind.
  EXPECT_FALSE(s.Send("late"));
  std::uint8_t b[4];
  EXPECT_FALSE(s.Read(b));
}

TEST(HostStream, EngineCloseWakesAKeyWaitingForItsReader) {
  Engine e(10, 2);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  // Declared last, so the thread is joined before the engine and the atomics it uses are
  // destroyed.
  std::jthread t([&] {
    tid = qdtest::ThreadId();
    EXPECT_FALSE(e.SendKey(Key::Char('q'), 0));
    returned = true;
  });
  // The key waits: nobody reads. Close must release it.
  EXPECT_TRUE(qdtest::BlockedIn(tid));
  // Shows that SendKey was still waiting just before Close, so its false result comes from the
  // close.
  EXPECT_FALSE(returned.load());
  e.Close();
  t.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace vt

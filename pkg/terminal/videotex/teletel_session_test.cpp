// A Minitel page served by a real peer (websocketd on loopback) through the
// WebSocket transport into a session: the session's snapshot shows the page
// as the emulation decodes it, the connection letter follows the line, and
// keys reach the host as Minitel bytes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/terminal/testsupport/changes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/base/testsupport/child.hpp"
#include "pkg/base/testsupport/loopback.hpp"
#include "pkg/terminal/net/websocket.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/videotex/teletel.hpp"

namespace terminal::videotex {
namespace {

using terminal::testing::Changes;

using namespace std::chrono_literals;
using namespace terminal::net;  // the transports are the test's peer line

const std::filesystem::path kPages = XTEL_PAGES;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// websocketd running one command per connection, in binary mode.
class PageServer {
 public:
  explicit PageServer(const std::vector<std::string>& command)
      : port_(qdtest::LoopbackPort()), websocketd_(args(port_, command)) {}
  bool running() const { return websocketd_.running() && port_ > 0; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static std::vector<std::string> args(int port, const std::vector<std::string>& command) {
    std::vector<std::string> a = {"websocketd", "--address=127.0.0.1", "--port=" + std::to_string(port),
                                  "--binary=true", "--loglevel=error"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }

  int port_;
  qdtest::Child websocketd_;
};

// websocketd may not listen yet: retry the dial within the deadline.
std::shared_ptr<Transport> dial(const PageServer& s) {
  const auto dl = base::Deadline::After(20s);
  while (!dl.Done()) {
    auto t = DialWebSocket(dl, s.url());
    if (t) return std::move(*t);
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// The page decoded directly, to compare the session's screen with.
std::vector<std::vector<terminal::Cell>> direct(const std::string& page) {
  Teletel t;
  (void)t.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
  std::vector<std::vector<terminal::Cell>> rows(Teletel::kRows);
  for (int y = 0; y < Teletel::kRows; ++y)
    for (int x = 0; x < Teletel::kCols; ++x) rows[y].push_back(t.Cell(x, y));
  return rows;
}

// The session's cells equal the direct decode, except the status letter.
bool samePage(Term& term, const std::vector<std::vector<terminal::Cell>>& want) {
  for (int y = 0; y < Teletel::kRows; ++y)
    for (int x = 0; x < Teletel::kCols; ++x)
      if (!(y == 0 && x == 38) && !(term.Cell(x, y) == want[y][x])) return false;
  return true;
}

TEST(TeletelSession, PageOverWebSocketThenLetterTurnsToF) {
  const auto page = kPages / "meteo.vdt";
  ASSERT_TRUE(std::filesystem::exists(page)) << page << " is missing: run scripts/install-deps";
  const auto want = direct(readFile(page));
  PageServer server({"cat", page.string()});
  ASSERT_TRUE(server.running()) << "websocketd could not be started";
  auto tr = dial(server);
  ASSERT_TRUE(tr) << "could not connect to websocketd";

  auto changes = std::make_shared<Changes>();
  auto term = Term::NewWith(NewTeletel(), tr, [changes] { changes->Add(); });
  // websocketd closes after the page: the whole page is in, then the letter
  // turns to "F".
  ASSERT_TRUE(changes->WaitFor([&] { return term->Cell(38, 0).Text == "F"; }, 20s));
  EXPECT_TRUE(samePage(*term, want));

  const ScreenSnapshot snap = term->Snapshot(0);
  ASSERT_TRUE(snap.Grid);
  EXPECT_EQ(snap.Grid->Cols, 40);
  EXPECT_EQ(snap.Grid->Rows, 25);
  ASSERT_TRUE(snap.Grid->Font);
  EXPECT_EQ(snap.Grid->Font->Width, 8);
  auto at = [&](int x, int y) { return snap.CellAt(x, y); };
  // The title in double height, with its accented letters from G2.
  EXPECT_EQ(at(19, 3).Text, "M");
  EXPECT_EQ(at(19, 3).Double, 1);
  EXPECT_EQ(at(19, 4).Text, "M");
  EXPECT_EQ(at(19, 4).Double, 2);
  EXPECT_EQ(at(20, 3).Text, "é");
  // Mosaics in the logo.
  EXPECT_EQ(at(1, 1).Text, "\U0001FB15");
  EXPECT_TRUE(at(38, 0).Reverse);
  term->Close();
}

TEST(TeletelSession, LetterCWhileConnectedAndKeysReachTheHost) {
  const auto page = kPages / "meteo.vdt";
  ASSERT_TRUE(std::filesystem::exists(page)) << page << " is missing: run scripts/install-deps";
  const auto dir = std::filesystem::temp_directory_path() / ("teletel_session_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto received = dir / "received.bin";
  const auto want = direct(readFile(page));
  // What the client sends is kept in a file by tee (websocketd hands input
  // on to a command that also writes output), and echoed back to the page.
  PageServer server({"sh", "-c", "cat '" + page.string() + "'; exec tee '" + received.string() + "'"});
  ASSERT_TRUE(server.running()) << "websocketd could not be started";
  auto tr = dial(server);
  ASSERT_TRUE(tr) << "could not connect to websocketd";

  auto changes = std::make_shared<Changes>();
  auto term = Term::NewWith(NewTeletel(), tr, [changes] { changes->Add(); });
  ASSERT_TRUE(changes->WaitFor([&] { return samePage(*term, want); }, 20s));
  EXPECT_EQ(term->Cell(38, 0).Text, "C");

  term->Key(KeyEnter, 0);  // Envoi
  term->Text("é");
  const std::string sent = "\x13\x41\x19\x42\x65";
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::string got;
  while (std::chrono::steady_clock::now() < end) {
    // websocketd ends each message it hands on with a line feed.
    got = readFile(received);
    std::erase(got, '\n');
    if (got.size() >= sent.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, sent);
  term->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace terminal::videotex

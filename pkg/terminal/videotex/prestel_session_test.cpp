// A Prestel page served by a real peer (socat on loopback) through the telnet
// transport into a session: the session's snapshot shows the page's cells
// and fixed grid, and keys reach the host as Viewdata bytes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/terminal/testsupport/changes.hpp"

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
#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace terminal::videotex {
namespace {

using terminal::testing::Changes;

using namespace std::chrono_literals;
using namespace terminal::net;  // the transports are the test's peer line

// socat serving one connection: the page, then whatever the client sends
// into a file.
class PageServer {
 public:
  PageServer(const std::filesystem::path& page, const std::filesystem::path& received)
      : port_(qdtest::LoopbackPort()),
        socat_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr",
                "SYSTEM:cat '" + page.string() + "'; exec cat > '" + received.string() + "'"}) {}
  int port() const { return port_; }
  bool running() const { return socat_.running() && port_ > 0; }
  // Waits for socat to end (it does once the connection closes and cat has
  // seen end of input); false after the timeout.
  bool waitExit(std::chrono::milliseconds timeout) { return socat_.WaitExit(timeout); }

 private:
  int port_;
  qdtest::Child socat_;
};

TEST(PrestelSession, PageFromARealPeer) {
  const auto dir = std::filesystem::temp_directory_path() / ("prestel_session_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto received = dir / "received.bin";
  PageServer server(PRESTEL_TESTPAGE, received);
  ASSERT_TRUE(server.running()) << "socat could not be started";

  // socat may not listen yet: retry the dial within the deadline.
  const auto dl = base::Deadline::After(20s);
  std::shared_ptr<Transport> tr;
  while (!tr && !dl.Done()) {
    auto t = DialTelnetWith(dl, "127.0.0.1:" + std::to_string(server.port()), "prestel", 40, 24, TelnetOptions{});
    if (t) {
      tr = std::move(*t);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(tr) << "could not connect to socat";

  auto changes = std::make_shared<Changes>();
  std::shared_ptr<Emulator> emu = NewPrestel(PrestelOptions{});
  auto term = Term::NewWith(emu, tr, [changes] { changes->Add(); });

  // The last thing the page draws is row 23's prompt.
  ASSERT_TRUE(changes->WaitFor([&] { return term->Cell(1, 23).Text == "K" && term->Cell(17, 23).Text == "e"; }, 20s));

  const ScreenSnapshot snap = term->Snapshot(0);
  ASSERT_TRUE(snap.Grid);
  EXPECT_EQ(snap.Grid->Cols, 40);
  EXPECT_EQ(snap.Grid->Rows, 24);
  ASSERT_TRUE(snap.Grid->Font);
  EXPECT_EQ(snap.Grid->Font->Width, 12);
  EXPECT_FALSE(snap.CursorVisible);  // the page ends with DC4
  auto at = [&](int x, int y) { return snap.CellAt(x, y); };
  const auto& pal = videotexPalette;
  // Row 0: yellow title text.
  EXPECT_EQ(at(1, 0).Text, "Q");
  EXPECT_EQ(at(1, 0).Fg, pal[3]);
  // Row 1: red contiguous blocks, then green separated ones.
  EXPECT_EQ(at(1, 1).Text, "\u2588");
  EXPECT_EQ(at(1, 1).Fg, pal[1]);
  EXPECT_EQ(at(13, 1).Text, "\U000F513F");
  EXPECT_EQ(at(13, 1).Fg, pal[2]);
  // Rows 2-3: double height in cyan.
  EXPECT_EQ(at(2, 2).Text, "D");
  EXPECT_EQ(at(2, 2).Double, 1);
  EXPECT_EQ(at(2, 3).Text, "D");
  EXPECT_EQ(at(2, 3).Double, 2);
  EXPECT_EQ(at(2, 3).Fg, pal[6]);
  // Row 4: yellow on a blue background, then black again.
  EXPECT_EQ(at(3, 4).Text, "Y");
  EXPECT_EQ(at(3, 4).Bg, pal[4]);
  EXPECT_EQ(at(3, 4).Fg, pal[3]);
  EXPECT_EQ(at(18, 4).Bg, pal[0]);
  // Row 6: the concealed answer.
  EXPECT_TRUE(at(9, 6).Conceal);
  // Row 7: the English set's substitutions.
  EXPECT_EQ(at(6, 7).Text, "\u00a3");
  EXPECT_EQ(at(16, 7).Text, "#");

  // Enter is the service's # key (0x5F); the peer writes what it gets to a file.
  term->Key(KeyEnter, 0);
  term->Text("*0");
  // Give the writer a chance to send before closing: wait until the file
  // holds the bytes, bounded.
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::string got;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(received, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
    if (got.size() >= 3 && got.substr(got.size() - 3) == "_*0") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.substr(got.size() - 3), "_*0");
  term->Close();
  EXPECT_TRUE(server.waitExit(20s));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace terminal::videotex

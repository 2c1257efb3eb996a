// Receiving by clicks in the real qdterminal: an X server of its own, a
// telnet session (xterm) to inetutils telnetd behind socat running a shell,
// and the host's `sz`. The test types the command as a user would, answers
// the offer and the folder question with the mouse, and keeps pictures of
// the offer, the progress strip during a 64 MiB file and the result in
// terminalapp-shots/receive-*.ppm. "Show in folder" reaches a stand-in
// xdg-open on PATH.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/transfer/testsupport/hostwindow.hpp"

namespace {

using namespace e2e;

constexpr uint32_t kTerminalBg = 0x0E1116, kAccent = 0x58A6FF;
constexpr int64_t kBig = 64 << 20;

class ReceiveE2E : public HostWindow {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "lrzsz missing";
    SetUpHost("receive-e2e");
    if (IsSkipped()) return;
    // "Show in folder" ends in xdg-open when no file manager answers on the
    // bus: this one records what it was asked to open.
    fs::create_directories(home / "bin");
    std::ofstream(home / "bin/xdg-open") << fmt::format("#!/bin/sh\necho \"$1\" > '{}'\n", (home / "opened").string());
    fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  }
  void start() { HostWindow::start((home / "bin").string()); }
  Picture shot(const std::string& name) { return keptPicture(x->display, win, shots / (name + ".ppm")); }
  // The first accent (action) button of a dialog, once one with n actions
  // shows. Only a button counts: the progress strip's bar is of the accent
  // colour too, and a busy machine can still show it after the file is
  // complete, before the result is drawn.
  Box waitActions(const std::string& name, Picture& p, size_t n) {
    std::vector<Box> acts;
    waitFor([&] {
      p = shot(name);
      acts = buttonsOf(p, kAccent);
      return acts.size() == n;
    });
    return acts.size() == n ? acts[0] : Box{};
  }
};

// `sz -q big.bin` typed into the session: "ZMODEM transfer offered",
// "Receive…", "Receive here" (into $HOME/Downloads), a progress strip while
// 64 MiB arrive, the file byte for byte, and the shell answering again.
TEST_F(ReceiveE2E, ZModemOfferAnsweredByClicks) {
  std::string data(size_t(kBig), '\0');
  std::mt19937_64 rng(34);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  for (int i = 0; i < 256; ++i) data[size_t(i)] = char(i);
  std::ofstream(home / "files/big.bin", std::ios::binary) << data;

  start();
  if (HasFatalFailure()) return;
  Picture plain;
  ASSERT_TRUE(waitFor([&] {
    plain = shot("receive-0-session");
    return plain.count(kTerminalBg) > plain.w * plain.h / 2 && boxOf(plain, kAccent).empty();
  })) << "the session is not shown";

  xdo("type --delay 20 -- 'sz -q big.bin'");
  xdo("key Return");

  // The offer: one button, "Receive…".
  Picture offer;
  Box receive = waitActions("receive-1-offer", offer, 1);
  ASSERT_FALSE(receive.empty()) << "no transfer offer";
  click(receive);

  // The folder question: "Receive here" and "Choose folder…"; the first
  // receives into Downloads.
  Picture where;
  Box here = waitActions("receive-2-where", where, 2);
  ASSERT_FALSE(here.empty()) << "no folder question";
  click(here);

  // While the file arrives, a strip above the terminal shows the progress,
  // its bar (in the accent colour, no dialog open) growing as it goes. A
  // frame that still shows the folder question is no bar.
  const fs::path got = home / "Downloads/big.bin";
  std::set<int> bars;
  waitFor([&] {
    Picture p = shot("receive-3-progress");
    int bar = buttonsOf(p, kAccent).empty() ? p.count(kAccent, 0, 40) : 0;
    if (!fs::exists(got) && bar > 0 && bars.size() < 2) {
      bars.insert(bar);
      if (bars.size() == 2) fs::copy_file(shots / "receive-3-progress.ppm", shots / "receive-3-progress-kept.ppm",
                                          fs::copy_options::overwrite_existing);
    }
    return fs::exists(got);
  }, 300s);
  EXPECT_EQ(bars.size(), 2u) << "the progress bar did not move while the file arrived";

  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    return fs::file_size(got, ec) == uint64_t(kBig);
  }, 300s)) << "the file did not arrive";
  std::ifstream in(got, std::ios::binary);
  std::string back{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(back == data) << "the received file differs";

  // The result names the file; its button shows the folder.
  Picture result;
  Box show = waitActions("receive-4-result", result, 1);
  EXPECT_FALSE(show.empty()) << "no result";

  // "Show in folder" opens the Downloads folder.
  click(show);
  EXPECT_TRUE(waitFor([&] { return fs::exists(home / "opened"); })) << "Show in folder opened nothing";
  EXPECT_NE(readFile(home / "opened").find((home / "Downloads").string()), std::string::npos) << readFile(home / "opened");

  // The shell answers again (an empty line first: a stray byte of the
  // receiver's last header can reach the shell after sz exits).
  xdo("key Return");
  xdo("type --delay 20 -- 'echo ok > after.txt'");
  xdo("key Return");
  EXPECT_TRUE(waitFor([&] { return fs::exists(home / "files/after.txt"); })) << "the shell does not answer";
  shot("receive-5-after");
  // Nothing but the file is left in Downloads.
  int entries = 0;
  for (auto& e : fs::directory_iterator(home / "Downloads")) entries += e.path() != got;
  EXPECT_EQ(entries, 0) << "partial files were left";
}

}  // namespace

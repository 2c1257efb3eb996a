// The real qdterminal on an X server of its own, with a telnet session
// (xterm) to a shell behind inetutils telnetd and socat on loopback: the
// fixture of the transfer tests that click in the window.
#pragma once

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace e2e {

class HostWindow : public ::testing::Test {
 protected:
  // Xvfb, the folders home/files (where the host's shell starts, with the
  // prompt "xfer-host$ ") and home/config, and telnetd. Skips the test when
  // one of them is missing (callers check IsSkipped()).
  void SetUpHost(const std::string& name) {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    std::string t = (fs::temp_directory_path() / ("qd-" + name + "-XXXXXX")).string();
    home = mkdtemp(t.data());
    fs::create_directories(home / "files");
    fs::create_directories(home / "config");
    shots = fs::path(QD_SHOTS_DIR);
    fs::create_directories(shots);
    fs::path script = home / "host-shell.sh";
    std::ofstream(script) << fmt::format("#!/bin/sh\ncd '{}' || exit 1\nPS1='xfer-host$ ' exec /bin/sh -i\n",
                                         (home / "files").string());
    fs::permissions(script, fs::perms::owner_all);
    host = std::make_unique<Telnetd>(script.string());
    if (!host->ok) GTEST_SKIP() << "telnetd or socat missing";
  }
  void TearDown() override {
    prog.reset();
    host.reset();
    x.reset();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  // The program with the session, its home in home, pathFirst (when given)
  // ahead of /usr/bin:/bin on its PATH; win is its window, which gets the
  // keyboard.
  void start(const std::string& pathFirst = "") {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=" + (pathFirst.empty() ? "" : pathFirst + ":") + "/usr/bin:/bin",
                                    "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1"};
    prog = std::make_unique<Program>(
        std::vector<std::string>{QDTERMINAL_BINARY, fmt::format("telnet://127.0.0.1:{}?emulation=xterm", host->port)},
        env);
    ASSERT_NE(prog->pid(), 0);
    win = windowOf(x->display, prog->pid());
    ASSERT_FALSE(win.empty()) << "no window";
    ASSERT_TRUE(xdo("windowfocus --sync " + win).has_value());
  }
  std::optional<std::string> xdo(const std::string& args) { return sh("DISPLAY=" + x->display + " xdotool " + args); }
  void click(int x0, int y0) { xdo(fmt::format("mousemove --window {} {} {} click 1", win, x0, y0)); }
  void click(const Box& b) { click((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2); }

  fs::path home, shots;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Telnetd> host;
  std::unique_ptr<Program> prog;
  std::string win;
};

}  // namespace e2e

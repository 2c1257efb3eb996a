// The fixture of the end-to-end tests that look at one window: qdterminal
// on an X server of its own with a scratch home folder, and pictures of its
// window. The including test defines QDTERMINAL_BINARY and QD_SHOTS_DIR.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace e2e {

class WindowTest : public ::testing::Test {
 protected:
  // Xvfb and the home folder qdt-NAME-PID; skips the test when Xvfb does
  // not start (callers check IsSkipped()).
  void SetUpWindow(const std::string& name) {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-{}-{}", name, ::getpid());
    fs::create_directories(home);
  }
  // The program is asked to end (SIGTERM, as a closed window) before it is
  // killed, then the server and the home folder go.
  void TearDown() override {
    if (program) program->Stop();
    program.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  // qdterminal on this address, and its window's id in win.
  void launch(const std::string& url) {
    program = std::make_unique<Program>(std::vector<std::string>{QDTERMINAL_BINARY, url},
                                        std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                                 "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1"});
    ASSERT_NE(program->pid(), 0) << "qdterminal did not start";
    win = windowOf(x->display, program->pid());
    ASSERT_FALSE(win.empty()) << "no window";
  }
  // A picture of the window, kept in the shots folder under this name.
  Picture shot(const std::string& keep) { return keptPicture(x->display, win, fs::path(QD_SHOTS_DIR) / keep); }

  std::unique_ptr<XServer> x;
  fs::path home;
  std::unique_ptr<Program> program;
  std::string win;
};

}  // namespace e2e

// A private X server for GUI tests that move the pointer or use the
// clipboard (xdotool, xclip): tests run in parallel under one shared
// xvfb-run display, where another test's window could take the clicks or
// the clipboard. Xvfb picks a free display itself (-displayfd) and says
// which once it accepts connections; DISPLAY is pointed at it for this
// process and the programs it starts. Ends the server when destroyed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/base/testsupport/reporter.hpp"
#include "pkg/base/text.hpp"

namespace privatex {

class Server {
 public:
  // Empty Display() when Xvfb could not be started or did not answer.
  explicit Server(const char* screen = "1280x1024x24")
      : xvfb_{{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-r", "-noreset"}} {
    if (xvfb_.Line().empty()) return;
    display_ = ":" + xvfb_.Line();
    if (const char* d = std::getenv("DISPLAY")) old_ = d, hadOld_ = true;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Server() {
    if (hadOld_) setenv("DISPLAY", old_.c_str(), 1);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& Display() const { return display_; }

 private:
  qdtest::Reporter xvfb_;
  std::string display_, old_;
  bool hadOld_ = false;
};

// A shell command's standard output, exactly (clipboard texts keep their
// line feeds).
inline std::string sh(const std::string& cmd) { return qdtest::RunCommand(cmd).out; }

// s without the line feeds and spaces at its end (a window id, a path).
inline std::string trimmed(std::string_view s) { return std::string(base::TrimRight(s, "\n ")); }

}  // namespace privatex

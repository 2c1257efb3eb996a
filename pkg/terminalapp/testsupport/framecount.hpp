// Counts the frames a window of the X server presents, from outside the
// program that draws it: the server reports each drawing into the window
// (the DAMAGE extension), and the damage is taken back after each report,
// so a report stands for at least one new picture. A program whose UI
// thread waits presents none. The X headers stay in the .cpp: their macros
// (Bool, None, Status) would clash with the code that includes this.
#pragma once

#include <memory>
#include <string>

namespace e2e {

class FrameCounter {
 public:
  // win: the window's id in decimal, as xdotool prints it.
  FrameCounter(const std::string& display, const std::string& win);
  ~FrameCounter();
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;

  // Whether the server reports damage for the window.
  bool ok() const;
  // Frames counted since the counter was made.
  int frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e

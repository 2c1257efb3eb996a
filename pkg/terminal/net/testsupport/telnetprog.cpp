// The program the test's telnet server runs in place of a login: it reports
// what a host program sees of the session (TERM, the terminal's size) and
// exchanges raw bytes on request. Commands, one per line:
//   size       prints SIZE=<rows> <cols>
//   raw N      switches the terminal to raw mode, prints RAW, reads N bytes
//              and prints GOT=<their hex>, then restores the mode
//   send       prints BEGIN, every byte value 0..255 in raw mode, then END
//   exit       ends with status 0
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Say(const std::string& s) {
  std::string line = s + "\r\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

void Size() {
  struct winsize ws {};
  ::ioctl(0, TIOCGWINSZ, &ws);
  Say("SIZE=" + std::to_string(ws.ws_row) + " " + std::to_string(ws.ws_col));
}

struct Raw {
  termios saved{};
  Raw() {
    ::tcgetattr(0, &saved);
    termios t = saved;
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }
  ~Raw() { ::tcsetattr(0, TCSADRAIN, &saved); }
};

}  // namespace

int main() {
  const char* term = std::getenv("TERM");
  Say(std::string("TERM=") + (term ? term : "(unset)"));
  // telnetd may start us before the client's first window size has reached
  // the pseudo-terminal: give it up to five seconds to arrive.
  for (int i = 0; i < 500; ++i) {
    struct winsize ws {};
    if (::ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0) break;
    ::usleep(10000);
  }
  Size();
  Say("READY");
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    if (line.empty()) continue;
    std::string cmd = line;
    line.clear();
    if (cmd == "size") {
      Size();
    } else if (cmd.rfind("raw ", 0) == 0) {
      int want = std::atoi(cmd.c_str() + 4);
      Raw raw;
      Say("RAW");
      std::string hex;
      for (int i = 0; i < want && ::read(0, &c, 1) == 1; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
        hex += h;
      }
      Say("GOT=" + hex);
    } else if (cmd == "send") {
      Raw raw;
      Say("BEGIN");
      unsigned char all[256];
      for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
      [[maybe_unused]] auto n = ::write(1, all, sizeof all);
      Say("END");
    } else if (cmd == "exit") {
      return 0;
    } else {
      Say("WHAT=" + cmd);
    }
  }
  return 0;
}

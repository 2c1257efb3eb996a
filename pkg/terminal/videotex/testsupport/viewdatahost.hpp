// Test support: a loopback Viewdata host that serves one telesoftware file
// as a run of frames, and the frame encoder it uses.
//
// The encoder is written from the frame format alone, independently of
// ParseFrame, so a download through it checks the decoder against a second
// reading of the format rather than against itself.
//
// The host listens on 127.0.0.1, shows the header frame to whoever connects,
// and then answers keys as a Viewdata service does: "*00" shows the same
// frame again, "#" (0x5F) the next one, and after frame z only "0" leads on.
// Telnet commands from the client are skipped. One frame can be sent damaged
// the first time, and one frame's first sending can be lost (the host moves
// on but nothing arrives), to make the downloader ask again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/result.hpp"

namespace terminal::videotex::testhost {

// The pages of a telesoftware file: the header frame (letter a) first, then
// the data frames (b, c, ... z, a, ...), each about perFrame bytes of the
// file. "\n" in data is a line end (|L); every other byte, controls and bytes
// above 0x7F included, is carried with the shift codes. The last data frame
// ends with |F. Each page is what the service sends for it: clear screen, a
// title row naming the page and frame letter, then the block.
std::vector<std::string> EncodeFile(std::string_view name, std::string_view data, size_t perFrame);

// The title row each page starts with, for a page's frame letter; a test can
// look for it on the screen.
std::string PageTitle(char letter);

struct HostConfig {
  std::vector<std::string> Pages;  // as EncodeFile gives them
  int DamageOnce = -1;             // page sent with a bad checksum the first time
  int DropOnce = -1;               // page whose first sending is lost
};

class ViewdataHost {
 public:
  // Listens on a free port of 127.0.0.1 and serves connections one at a
  // time until destroyed.
  static base::Result<std::unique_ptr<ViewdataHost>> Listen(HostConfig cfg);
  ~ViewdataHost();
  ViewdataHost(const ViewdataHost&) = delete;
  ViewdataHost& operator=(const ViewdataHost&) = delete;

  int Port() const { return port_; }
  // The keys received (telnet commands left out).
  std::string Keys();
  // Keys the host could not make sense of where it was ("#" after frame z,
  // "0" elsewhere, "#" after the last frame...); empty in a good download.
  std::vector<std::string> Complaints();
  // The index of the page now shown.
  int Current();

 private:
  explicit ViewdataHost(HostConfig cfg) : cfg_(std::move(cfg)) {}
  void serve();
  void session(int fd);

  HostConfig cfg_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd: stops the serving thread
  int port_ = 0;

  std::mutex mu_;  // guards the three below
  std::string keys_;
  std::vector<std::string> complaints_;
  int current_ = 0;

  std::thread thread_;
};

}  // namespace terminal::videotex::testhost

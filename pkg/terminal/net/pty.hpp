// The transport of a local session: a program on a new pseudo-terminal.
//
// The program leads a new session whose controlling terminal is the slave
// side; we keep the master. Its environment is ours with exactly one
// TERM=xterm-256color and one COLORTERM=truecolor, it inherits none of our
// descriptors and starts with default signal dispositions.
//
// Close hangs the program up and, when it lingers, terminates and then kills
// its process group (and the terminal's foreground group) at 2 s steps.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::net {

// Reading the master once every process has let go of the terminal (the
// system answers EIO there), and any use after Close.
inline const base::Error ErrFileClosed = base::Error::Sentinel("file already closed");

class PTY final : public Transport {
 public:
  ~PTY() override;
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  base::Error Close() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> ReadWaiting(std::span<uint8_t> buf) override;
  base::Error Resize(int cols, int rows) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // The program's end: its exit status, or 128 + the signal that ended it;
  // the first call waits, later calls answer the same.
  std::pair<int, base::Error> Wait() override;

  // The program is an interactive shell started without a command.
  bool Shell() const { return shell_; }
  pid_t Pid() const;

  struct Master;
  struct Proc;

 private:
  friend base::Result<std::unique_ptr<PTY>> StartPTY(const std::vector<std::string>&, const std::string&, int, int);
  PTY(std::shared_ptr<Master> master, std::shared_ptr<Proc> cmd, bool shell);

  std::shared_ptr<Master> master_;  // the terminal's master side and the size last asked for
  std::shared_ptr<Proc> cmd_;       // the started program and the result of waiting for it
  bool shell_;
};

// Starts argv[0] (looked up on PATH when it has no '/') with the rest as its
// arguments, in folder dir (the current one when empty), on a new terminal of
// cols x rows. "nothing to run" for an empty argv; start failures name the
// program or the folder.
base::Result<std::unique_ptr<PTY>> StartPTY(const std::vector<std::string>& argv, const std::string& dir, int cols,
                                            int rows);

// The shell followed by "-l".
std::vector<std::string> LoginShell(const std::string& shell);
// The interpreter alone, or "cmd.exe" when empty.
std::vector<std::string> WindowsShell(const std::string& interpreter);

// Whether argv starts an interactive shell: its base name (one leading '-'
// removed) is a known shell, and no argument is "-c" or a cluster of short
// options holding a 'c' ("-lc").
bool interactiveShell(const std::vector<std::string>& argv);

}  // namespace terminal::net

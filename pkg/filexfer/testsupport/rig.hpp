// Test rig of the transfer engines (tests and the peer benchmark only): a
// peer program on one end of a socketpair or on a pty slave as its
// controlling terminal, in its own folder with its own HOME and a time
// limit; and a relay that joins two descriptors, counts the bytes each way
// and can drop or flip bytes at given offsets.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/result.hpp"

namespace filexfer::rig {

enum class Line { Socketpair, Pty };

inline const char* lineName(Line l) { return l == Line::Socketpair ? "socketpair" : "pty"; }

class Peer {
 public:
  // Starts argv in dir (also its HOME) with stdin and stdout on the line and
  // stderr into dir/stderr.log; our end of the line is Fd(). The child is
  // killed when the time limit passes or the Peer goes.
  static base::Result<std::unique_ptr<Peer>> Start(const std::vector<std::string>& argv, const std::string& dir,
                                                   Line line, std::chrono::seconds limit);
  // The same with stdin and stdout on a descriptor of the caller's (which
  // the caller closes); Fd() is then -1.
  static base::Result<std::unique_ptr<Peer>> StartOn(const std::vector<std::string>& argv, const std::string& dir,
                                                     int lineFd, std::chrono::seconds limit);
  ~Peer();

  int Fd() const { return fd_; }
  pid_t Pid() const { return pid_; }
  // Waits for the exit until the time limit (then kills it): the exit
  // status, or 128 + the signal. The first call waits; later ones repeat.
  int Wait();
  // Waits at most d; -1 while it still runs.
  int WaitFor(std::chrono::milliseconds d);
  // CPU time the child used (valid after Wait).
  std::chrono::microseconds CPU() const { return cpu_; }
  // What the child wrote to standard error.
  std::string Stderr() const;
  void CloseFd();

 private:
  Peer() = default;
  static base::Result<std::unique_ptr<Peer>> start(const std::vector<std::string>& argv, const std::string& dir,
                                                   Line line, int lineFd, std::chrono::seconds limit);
  bool reap(bool block);
  pid_t pid_ = -1;
  int fd_ = -1;
  int slave_ = -1;
  int pidfd_ = -1;  // readable once the child has exited
  int status_ = -1;
  std::string dir_;
  std::chrono::steady_clock::time_point until_;
  std::chrono::microseconds cpu_{0};
};

// Joins descriptors a and b both ways. Damage is keyed by the offset of the
// byte in its direction's stream.
class Relay {
 public:
  struct Damage {
    std::map<uint64_t, bool> at;  // offset → true: flip all bits, false: drop it
  };
  Relay(int a, int b, Damage aToB = {}, Damage bToA = {});
  ~Relay();
  // Passes on what is still waiting until both directions are quiet for a
  // moment, then stops them and joins.
  void Stop();
  uint64_t AToB() const { return ab_.load(); }
  uint64_t BToA() const { return ba_.load(); }

 private:
  void pump(int from, int to, Damage d, std::atomic<uint64_t>& count);
  int a_, b_;
  int wake_[2] = {-1, -1};
  std::atomic<uint64_t> ab_{0}, ba_{0};
  std::thread t1_, t2_;
};

// A connected pair of stream sockets, close-on-exec.
base::Result<std::pair<int, int>> SocketPair();

// A fresh folder under TMPDIR (or /tmp) that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
// Bytes from a fixed seed.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

}  // namespace filexfer::rig

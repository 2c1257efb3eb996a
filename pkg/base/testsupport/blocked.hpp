// Test support: waits until a thread of this process is blocked in the
// kernel (asleep inside a system call), so that a test of "Close wakes a
// blocked Read" closes only once the read really waits. A fixed sleep before
// the close tests nothing on a loaded machine: the close may come first, and
// the read then fails at once without ever having been woken.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qdtest {

// The calling thread's id, for BlockedIn.
inline pid_t ThreadId() { return pid_t(::syscall(SYS_gettid)); }

// Whether thread tid sleeps in a system call now: its state is S (an
// interruptible wait) and the kernel names the call it is in.
inline bool Blocked(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  std::ifstream sc(task + "/syscall");
  long nr = -1;
  return bool(sc >> nr) && nr >= 0;
}

// Waits until thread tid is Blocked (true), or until limit passes (false).
// tid is read each time, so a thread may publish its id after it starts.
template <class Tid>
bool BlockedIn(const Tid& tid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t t = tid;
    if (t > 0 && Blocked(t)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qdtest

// Kept apart from the rest of the layer: Xlib's macros (None, Status,
// Bool...) collide with our names.
#include "pkg/ui/gfx/displaylost.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace gfx {

namespace {

std::mutex mu;  // guards steps and nextId
std::vector<std::pair<int, DisplayLostStep>> steps;
int nextId = 1;
std::once_flag installed;
std::atomic<bool> ending{false};

// The steps get this long; then the program ends whatever they are doing.
constexpr auto kStepsLimit = std::chrono::seconds(3);

thread_local bool inHandler = false;

int lost(Display* d) {
  // A step that met the dead connection again ends the program at once.
  if (inHandler) _exit(1);
  if (ending.exchange(true)) {
    // Another thread is ending the program already.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  inHandler = true;
  std::thread([] {
    std::this_thread::sleep_for(kStepsLimit);
    _exit(1);
  }).detach();
  const char* name = d ? DisplayString(d) : nullptr;
  RunDisplayLost(std::string("the connection to the display ") + (name && *name ? name : "(unknown)") + " was lost");
  _exit(1);
}

}  // namespace

int AddDisplayLost(DisplayLostStep step) {
  std::call_once(installed, [] { XSetIOErrorHandler(lost); });
  std::lock_guard lk(mu);
  steps.emplace_back(nextId, std::move(step));
  return nextId++;
}

void RemoveDisplayLost(int id) {
  std::lock_guard lk(mu);
  std::erase_if(steps, [id](const auto& s) { return s.first == id; });
}

void RunDisplayLost(const std::string& cause) {
  std::vector<DisplayLostStep> run;
  {
    // Copied out: a step may add or remove steps (closing sessions ends
    // their windows' parts), and must not deadlock on this lock.
    std::lock_guard lk(mu);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) run.push_back(it->second);
  }
  for (auto& s : run)
    if (s) s(cause);
}

}  // namespace gfx

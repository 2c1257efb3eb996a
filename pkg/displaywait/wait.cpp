#include "pkg/base/log.hpp"
#include "pkg/displaywait/displaywait.hpp"

namespace displaywait {

base::Error Wait(const base::Deadline& ctx, const std::function<Readiness()>& test,
                 std::chrono::milliseconds interval, const std::function<void(const std::string&)>& onWait) {
  Readiness r = test();
  if (r.ready) return {};
  if (onWait) onWait(r.reason);
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
  // A ticker: the k-th test runs at start + k * interval, whatever the tests
  // before it cost (a slow test skips the ticks it missed, as a ticker does).
  auto next = base::Deadline::Clock::now() + interval;
  for (;;) {
    if (!ctx.Sleep(next - base::Deadline::Clock::now())) return ctx.Err();
    if (test().ready) return {};
    auto now = base::Deadline::Clock::now();
    next += interval;
    while (next <= now) next += interval;
  }
}

std::string waitMessage(const std::string& reason) {
  return "Quindle - Terminal waits to open its window: " + reason + ". Unlock the screen to go on.";
}

void StartupWait() {
  (void)Wait(base::Deadline(), Ready, kPollInterval,
             [](const std::string& reason) { base::log::Warn(waitMessage(reason)); });
}

}  // namespace displaywait

// The start-up wait: the window opens only once a display is on and the
// session's screen is unlocked.
//
// Wait is a generic polling loop around a readiness test; Ready is the test
// of this platform: SDL's video subsystem for the displays and logind's
// LockedHint (system bus, org.freedesktop.login1) for the lock. A query that
// cannot be answered never holds the start back: only a reported lock or a
// reported count of 0 displays does.
//
// Threads: Wait blocks the calling thread (the UI thread at start, before
// the window exists). Ready starts and stops SDL's video subsystem, so it
// belongs to the thread that will own the window.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"

namespace displaywait {

inline constexpr const char* kReasonLocked = "the screen is locked";
inline constexpr const char* kReasonNoDisplay = "no display is on";
// How often the start-up wait asks again.
inline constexpr std::chrono::milliseconds kPollInterval{500};

// The answer of a readiness test: reason is "" when ready.
struct Readiness {
  bool ready = false;
  std::string reason;
};

// Calls test until it passes or ctx ends (then ctx's error). When the first
// call fails, onWait (if set) gets its reason, once: later reasons are not
// reported. The test is asked again at every tick of interval; ticks keep
// their pace however long the test takes.
base::Error Wait(const base::Deadline& ctx, const std::function<Readiness()>& test,
                 std::chrono::milliseconds interval, const std::function<void(const std::string&)>& onWait);

// locked: 1 locked, 0 unlocked, -1 no session to ask. displays: the number
// of displays, -1 when the query failed. The lock is asked first.
Readiness readyFrom(int locked, int displays);

// The platform's queries behind Ready.
int dwLocked();          // logind's LockedHint of this login session
int dwActiveDisplays();  // SDL's display count

// readyFrom(dwLocked(), dwActiveDisplays()); the display query is skipped
// when the screen is locked.
Readiness Ready();

// The text of the warning logged when the wait begins.
std::string waitMessage(const std::string& reason);

// Neither DISPLAY nor WAYLAND_DISPLAY in the environment (read through
// getenv) and no SDL_VIDEODRIVER chosen by hand: the sentence that says so,
// else "". With no display server the wait could never end.
std::string noDisplayServer(const std::function<const char*(const char*)>& getenv);

// The program's wait before its window: Wait with a context that never
// ends, Ready, kPollInterval, and a warning (waitMessage) when it begins.
void StartupWait();

}  // namespace displaywait

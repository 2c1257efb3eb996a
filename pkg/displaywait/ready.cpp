// The platform's readiness queries: logind for the lock, SDL for displays.
#include <systemd/sd-bus.h>

#include <SDL.h>

#include "pkg/displaywait/displaywait.hpp"

namespace displaywait {

namespace {

// A missing or hung logind must not hold the start back for long: the
// system bus answers in microseconds when logind is there.
constexpr uint64_t kBusTimeoutUsec = 1'000'000;

}  // namespace

Readiness readyFrom(int locked, int displays) {
  if (locked == 1) return {false, kReasonLocked};
  if (displays == 0) return {false, kReasonNoDisplay};
  return {true, ""};
}

int dwLocked() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
  // "auto" is the caller's own session, else the user's display session.
  int locked = 0;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int rc = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                       "org.freedesktop.login1.Session", "LockedHint", &err, 'b', &locked);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  if (rc < 0) return -1;
  return locked ? 1 : 0;
}

int dwActiveDisplays() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 0;  // no display server answers: nothing is on
  int n = SDL_GetNumVideoDisplays();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return n < 0 ? -1 : n;
}

Readiness Ready() {
  int locked = dwLocked();
  if (locked == 1) return readyFrom(locked, -1);
  return readyFrom(locked, dwActiveDisplays());
}

}  // namespace displaywait

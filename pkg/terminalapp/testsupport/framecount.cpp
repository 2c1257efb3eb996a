#include "pkg/terminalapp/testsupport/framecount.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace e2e {

struct FrameCounter::Impl {
  Display* dpy = nullptr;
  Damage damage = 0;
  int event = 0;
  std::atomic<int> n{0};
  std::jthread t;  // the only user of dpy while it runs

  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type != event + XDamageNotify) continue;
        ++n;
        XDamageSubtract(dpy, damage, None, None);
      }
      XFlush(dpy);
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
};

FrameCounter::FrameCounter(const std::string& display, const std::string& win) : p_(std::make_unique<Impl>()) {
  // A window that goes away while counted is no reason to end the test
  // (Xlib's default handler exits).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  p_->dpy = XOpenDisplay(display.c_str());
  int err = 0;
  if (!p_->dpy || !XDamageQueryExtension(p_->dpy, &p_->event, &err)) return;
  p_->damage = XDamageCreate(p_->dpy, ::Window(std::stoul(win)), XDamageReportNonEmpty);
  XSync(p_->dpy, False);
  p_->t = std::jthread([p = p_.get()](std::stop_token st) { p->loop(st); });
}

FrameCounter::~FrameCounter() {
  if (p_->t.joinable()) {
    p_->t.request_stop();
    p_->t.join();
  }
  if (p_->damage) XDamageDestroy(p_->dpy, p_->damage);
  if (p_->dpy) XCloseDisplay(p_->dpy);
}

bool FrameCounter::ok() const { return p_->damage != 0; }
int FrameCounter::frames() const { return p_->n; }

}  // namespace e2e

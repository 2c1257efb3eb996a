/*
 * Counts damage reports for one X window on a background thread. The constructor opens a display
 * connection, creates the damage object and only then starts the thread, which keeps the
 * connection to itself while callers read the atomic count. Without a display or the extension no
 * thread starts and the count stays 0.
 */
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
        // With XDamageReportNonEmpty the server reports again only once the damage has been
        // emptied, so without this the count would stall.
        XDamageSubtract(dpy, damage, None, None);
      }
      XFlush(dpy);
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
};

FrameCounter::FrameCounter(const std::string& display, const std::string& win) : impl_(std::make_unique<Impl>()) {
  // A window that goes away while counted is no reason to end the test
  // (Xlib's default handler exits).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  impl_->dpy = XOpenDisplay(display.c_str());
  int err = 0;
  if (!impl_->dpy || !XDamageQueryExtension(impl_->dpy, &impl_->event, &err)) return;
  impl_->damage = XDamageCreate(impl_->dpy, ::Window(std::stoul(win)), XDamageReportNonEmpty);
  XSync(impl_->dpy, False);
  impl_->t = std::jthread([p = impl_.get()](std::stop_token st) { p->loop(st); });
}

FrameCounter::~FrameCounter() {
  // The thread must have ended before the calls below use dpy; its 50 ms poll limit bounds the
  // wait for it to see the stop.
  if (impl_->t.joinable()) {
    impl_->t.request_stop();
    impl_->t.join();
  }
  if (impl_->damage) XDamageDestroy(impl_->dpy, impl_->damage);
  if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool FrameCounter::ok() const { return impl_->damage != 0; }
int FrameCounter::frames() const { return impl_->n; }

}  // namespace e2e

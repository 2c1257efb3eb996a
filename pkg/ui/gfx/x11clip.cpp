#include "pkg/ui/gfx/x11clip.hpp"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>

namespace gfx {

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  Display* D = nullptr;
  Window W = 0;
  ~Conn() {
    if (!D) return;
    if (W) XDestroyWindow(D, W);
    XCloseDisplay(D);
  }
};

// Waits for the next event of type on w (for PropertyNotify: a new value of
// prop), discarding others, until the deadline.
bool waitEvent(Display* d, Window w, int type, Atom prop, Clock::time_point until, XEvent& ev) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (ev.type != type || ev.xany.window != w) continue;
      if (type == PropertyNotify && (ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue)) continue;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
  }
}

// Reads and deletes the property (deleting asks an INCR owner for the next
// piece). Text comes in 8-bit format only.
bool takeProperty(Display* d, Window w, Atom prop, Atom& type, std::string& out) {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long n = 0, after = 0;
  if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
      Success)
    return false;
  if (data && format == 8) out.assign(reinterpret_cast<const char*>(data), n);
  if (data) XFree(data);
  return true;
}

}  // namespace

unsigned long X11ClipboardOwner() {
  Conn c;
  c.D = XOpenDisplay(nullptr);
  if (!c.D) return 0;
  return XGetSelectionOwner(c.D, XInternAtom(c.D, "CLIPBOARD", False));
}

std::optional<std::string> ReadX11Clipboard(size_t max, std::chrono::milliseconds timeout) {
  Clock::time_point until = Clock::now() + timeout;
  Conn c;
  c.D = XOpenDisplay(nullptr);
  if (!c.D) return std::nullopt;
  Display* d = c.D;
  c.W = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, c.W, PropertyChangeMask);
  Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
       prop = XInternAtom(d, "QD_CLIPBOARD", False), incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clip, utf8, prop, c.W, CurrentTime);
  XFlush(d);
  XEvent ev;
  if (!waitEvent(d, c.W, SelectionNotify, None, until, ev) || ev.xselection.property == None) return std::nullopt;
  Atom type = None;
  std::string out;
  if (!takeProperty(d, c.W, prop, type, out)) return std::nullopt;
  if (type != incr) {
    if (out.size() > max) out.resize(max);
    return out;
  }
  // INCR: the deletion above started the transfer; each new value is a
  // piece, and an empty piece ends it.
  out.clear();
  XFlush(d);
  for (;;) {
    if (!waitEvent(d, c.W, PropertyNotify, prop, until, ev)) return std::nullopt;
    std::string piece;
    if (!takeProperty(d, c.W, prop, type, piece)) return std::nullopt;
    XFlush(d);
    if (piece.empty()) break;
    if (out.size() < max) out.append(piece, 0, std::min(piece.size(), max - out.size()));
  }
  return out;
}

}  // namespace gfx

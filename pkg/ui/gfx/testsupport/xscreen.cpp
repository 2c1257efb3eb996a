/*
 * Finds a window by its title over a separate X connection, then reads its pixels, resizes it or
 * reports its place. Shot, Resize and Placed all go through Impl::window first, which searches the
 * tree down from the root and keeps the id it finds. Without a display or a match they return
 * empty or false.
 */
#include "pkg/ui/gfx/testsupport/xscreen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace gfx::testing {

struct XScreen::Impl {
  std::string title;
  Display* d = nullptr;
  ::Window w = 0;

  ::Window find(::Window at) {
    char* name = nullptr;
    if (XFetchName(d, at, &name) && name) {
      bool same = title == name;
      XFree(name);
      if (same) return at;
    }
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, at, &root, &parent, &kids, &n)) return 0;
    ::Window got = 0;
    // Depth first, as a window manager may have put the titled window inside a frame of its own;
    // the first match ends the search.
    for (unsigned i = 0; i < n && !got; i++) got = find(kids[i]);
    if (kids) XFree(kids);
    return got;
  }
  bool window() {
    if (!d) return false;
    // A miss leaves w at 0, so the next call searches again and the window may appear later than
    // this object.
    if (!w) w = find(DefaultRootWindow(d));
    return w != 0;
  }
};

XScreen::XScreen(std::string title) : impl_(std::make_unique<Impl>()) {
  impl_->title = std::move(title);
  impl_->d = XOpenDisplay(nullptr);
}

XScreen::~XScreen() {
  if (impl_->d) XCloseDisplay(impl_->d);
}

// Channel value of pixel p under mask (any width), scaled to 8 bits.
static uint8_t channel(unsigned long p, unsigned long mask) {
  // The loop below would find no set bit in a zero mask.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) shift++;
  // The channel's largest value: mask 0xF800 gives shift 11 and max 31, so a stored 16 becomes 16
  // * 255 / 31 = 131.
  unsigned long max = mask >> shift;
  return uint8_t(((p & mask) >> shift) * 255 / max);
}

std::optional<Image> XScreen::Shot() {
  if (!impl_->window()) return std::nullopt;
  Display* d = impl_->d;
  XWindowAttributes a;
  // XGetImage on an unmapped window is an X error, which by default ends the process.
  if (!XGetWindowAttributes(d, impl_->w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* im = XGetImage(d, impl_->w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!im) return std::nullopt;
  Image out(a.width, a.height);
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      unsigned long p = XGetPixel(im, x, y);
      out.Set(x, y, {channel(p, im->red_mask), channel(p, im->green_mask), channel(p, im->blue_mask), 255});
    }
  XDestroyImage(im);
  return out;
}

bool XScreen::Resize(int w, int h) {
  if (!impl_->window()) return false;
  XResizeWindow(impl_->d, impl_->w, unsigned(w), unsigned(h));
  // Sends the buffered request without waiting for a reply: true means asked, not yet resized.
  XFlush(impl_->d);
  return true;
}

std::optional<XScreen::Placement> XScreen::Placed() {
  if (!impl_->window()) return std::nullopt;
  Display* d = impl_->d;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, impl_->w, &a) || a.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  // The attributes' x and y are relative to the parent, which may be a frame, so the window's
  // origin is translated to the root.
  XTranslateCoordinates(d, impl_->w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return Placement{x, y, a.width, a.height, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

}  // namespace gfx::testing

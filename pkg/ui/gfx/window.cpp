#include "pkg/ui/gfx/window.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <SDL.h>
#include <fmt/format.h>

#include "pkg/base/log.hpp"
#include "pkg/ui/gfx/cursor.hpp"
#include "pkg/ui/gfx/damage.hpp"
#include "pkg/ui/gfx/renderer.hpp"
#include "pkg/ui/gfx/x11clip.hpp"
#include "pkg/ui/gfx/x11present.hpp"

namespace gfx {

std::shared_ptr<Invalidator> Invalidator::New() {
  auto inv = std::make_shared<Invalidator>();
  inv->type_ = SDL_RegisterEvents(1);
  return inv;
}

void Invalidator::Invalidate() {
  lastAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Fast path: a wake-up is already on its way.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lk(mu_);
  if (closed_ || type_ == uint32_t(-1)) return;
  SDL_Event e{};
  e.type = type_;
  if (SDL_PushEvent(&e) == 1) {
    pushed_++;
  } else {
    pending_.store(false);  // filtered or the queue is full: let a later call retry
  }
}

void Invalidator::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

// Defined in xdpi.cpp, apart from this file: Xlib's macros (None, Status,
// Bool...) collide with our names.
float xftScale(SDL_Window* win);

struct Window::Impl {
  float textScale = 1;  // Xft.dpi / 96
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  std::unique_ptr<Renderer> renderer;
  // Presents a frame's damage alone where the platform can; nothing: every
  // frame is swapped whole.
  std::unique_ptr<PartialPresenter> present;
  // Frames still to be swapped whole before partial presents resume. Mesa
  // sizes the back buffer anew only after a swap, so after a resize the
  // first swap may still present a buffer of the old size; the second is
  // the first whose buffer has the window's size, and only copies from
  // such a buffer are valid.
  int wholeSwaps = 2;
  Ops ops;
  Ops shown;  // the list on screen now
  WindowOptions opts;
  bool textInput = false;

  ~Impl() {
    // The renderer's GL objects belong to this context, which another
    // (the off-screen one) may have replaced as current.
    if (win && gl) SDL_GL_MakeCurrent(win, gl);
    renderer.reset();
    present.reset();
    ReleaseCursors();
    if (gl) SDL_GL_DeleteContext(gl);
    if (win) SDL_DestroyWindow(win);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

// Sizes the window in dp at text scale k and centres it on the usable part
// of its display, so that it lies wholly on screen at any scale: a size
// larger than that part is cut down to it, the minimum size too.
static void place(SDL_Window* win, const WindowOptions& o, float k) {
  int w = int(std::lround(o.Width * k)), h = int(std::lround(o.Height * k));
  int minW = int(std::lround(o.MinWidth * k)), minH = int(std::lround(o.MinHeight * k));
  SDL_Rect area{};
  int display = SDL_GetWindowDisplayIndex(win);
  bool known = display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > 0 && area.h > 0;
  if (known) {
    w = std::min(w, area.w), h = std::min(h, area.h);
    minW = std::min(minW, area.w), minH = std::min(minH, area.h);
  }
  SDL_SetWindowMinimumSize(win, minW, minH);
  SDL_SetWindowSize(win, w, h);
  if (known) {
    SDL_SetWindowPosition(win, area.x + (area.w - w) / 2, area.y + (area.h - h) / 2);
  } else {
    SDL_SetWindowPosition(win, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
}

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& o) {
  // Our loop sleeps itself; SDL must not spin a timer or steal the
  // compositor's bypass.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return base::Fail(fmt::format("window: cannot start video: {}", SDL_GetError()));
  std::unique_ptr<Window> w(new Window());
  w->impl_ = std::make_unique<Impl>();
  w->impl_->opts = o;
  // SDL falls back to a driver without a screen (offscreen, dummy...) when
  // it cannot reach the display, as while an X server resets: the window
  // would then be drawn where nobody sees it. Only a driver asked for by
  // name (SDL_VIDEODRIVER, as tests do) may be such a one.
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if ((!asked || !*asked) && driver != "x11" && driver != "wayland") {
    const char* x = std::getenv("DISPLAY");
    const char* way = std::getenv("WAYLAND_DISPLAY");
    std::string display = x && *x ? x : way && *way ? way : "(none)";
    return base::Fail(
        fmt::format("window: cannot connect to the display {} (SDL started its {} driver instead)", display, driver));
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  // Hidden until it has its scaled size and place: shown at once, it would
  // be placed by its unscaled size first.
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  w->impl_->win = SDL_CreateWindow(o.Title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   int(std::lround(o.Width)), int(std::lround(o.Height)), flags);
  if (!w->impl_->win) return base::Fail(fmt::format("window: cannot open: {}", SDL_GetError()));
  w->impl_->gl = SDL_GL_CreateContext(w->impl_->win);
  if (!w->impl_->gl) return base::Fail(fmt::format("window: no OpenGL 3.3 context: {}", SDL_GetError()));
  SDL_GL_MakeCurrent(w->impl_->win, w->impl_->gl);
  // No wait for the display's refresh in the swap: the pacer already keeps
  // output to a frame per refresh, and a swap that waited would hold the
  // echo of a key (drawn in the frame after the key's) a whole refresh.
  SDL_GL_SetSwapInterval(0);
  auto r = Renderer::New();
  if (!r) return base::Fail(base::Error::Wrap("window", r.error()));
  w->impl_->renderer = std::move(*r);
  w->impl_->present = PartialPresenter::For(w->impl_->win);
  w->impl_->textScale = xftScale(w->impl_->win);
  // The window opened at dp 1:1; now that the scale is known, size it in dp
  // (window coordinates carry the text scale; the pixel ratio is the
  // window system's own).
  float k = w->impl_->textScale;
  place(w->impl_->win, o, k);
  if (!o.Hidden) SDL_ShowWindow(w->impl_->win);
  SDL_StopTextInput();
  SDL_StartTextInput();  // desktop keyboards always deliver text
  w->inv_ = Invalidator::New();
  return w;
}

Window::~Window() {
  if (inv_) inv_->Close();
}

// One refresh of the display the window is on; zero when unknown.
static std::chrono::steady_clock::duration refreshOf(SDL_Window* win) {
  SDL_DisplayMode m{};
  int i = SDL_GetWindowDisplayIndex(win);
  if (i < 0 || SDL_GetCurrentDisplayMode(i, &m) != 0 || m.refresh_rate <= 0) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / m.refresh_rate));
}

// Drawable pixels per window coordinate (pointer positions): above 1 where
// the window system scales windows itself (Wayland, macOS-like HiDPI).
static float pixelRatio(SDL_Window* win) {
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(win, &ww, &wh);
  SDL_GL_GetDrawableSize(win, &dw, &dh);
  float s = ww > 0 ? float(dw) / float(ww) : 1;
  return s > 0 ? s : 1;
}

gfx::Metric Window::Metric() const {
  float s = pixelRatio(impl_->win) * impl_->textScale;
  return {s, s};
}

bool Window::PresentsInPart() const { return impl_->present != nullptr; }

void Window::SetTitle(const std::string& t) { SDL_SetWindowTitle(impl_->win, t.c_str()); }

void Window::Focus(Tag t) {
  router_.Focus(t);
  needFrame_ = true;
}

static bool onX11() {
  const char* d = SDL_GetCurrentVideoDriver();
  return d && std::string_view(d) == "x11";
}

void Window::ReadClipboard(Tag t) {
  std::optional<std::string> x11;
  // SDL reads nothing of a large selection that its owner sends in pieces
  // (INCR), and its failed attempt leaves such an owner busy: another
  // program's selection is read by our own reader first. Ours (the owner
  // that our last copy made) only SDL can answer.
  if (onX11()) {
    unsigned long owner = X11ClipboardOwner();
    if (owner != 0 && owner != clipOwner_) x11 = ReadX11Clipboard(kMaxClipboardBytes, std::chrono::seconds(3));
  }
  std::string text;
  if (x11) {
    text = std::move(*x11);
  } else if (SDL_HasClipboardText()) {
    char* c = SDL_GetClipboardText();
    if (c) {
      text.assign(c, strnlen(c, kMaxClipboardBytes));
      SDL_free(c);
    }
  }
  router_.Deliver(t, PasteEvent{std::move(text)});
  needFrame_ = true;
}

void Window::WriteClipboard(const std::string& text) {
  SDL_SetClipboardText(text.c_str());
  if (onX11()) clipOwner_ = X11ClipboardOwner();
}

void Window::InvalidateAt(std::chrono::system_clock::time_point t) {
  if (t < nextAt_) nextAt_ = t;
}

void Window::ShowTextInput(bool on) {
  // SDL shows an on-screen keyboard only where the platform has one.
  if (on && SDL_HasScreenKeyboardSupport()) SDL_StartTextInput();
}

void Window::handle(const SDL_Event& e) {
  std::vector<Event> keys;
  auto now = std::chrono::steady_clock::now();
  bool input = false;  // keys or pointer
  float ratio = pixelRatio(impl_->win), pxPerDp = Metric().PxPerDp;
  auto pos = [&](int x, int y) { return PointF{float(x) * ratio, float(y) * ratio}; };
  auto button = [](Uint8 b) -> uint8_t {
    switch (b) {
      case SDL_BUTTON_LEFT: return ButtonPrimary;
      case SDL_BUTTON_RIGHT: return ButtonSecondary;
      case SDL_BUTTON_MIDDLE: return ButtonTertiary;
      default: return 0;
    }
  };
  if (e.type == inv_->EventType()) {
    // Paced: the frame comes when the pacer says; the wake-up stays pending
    // (and later requests stay silent) until that frame starts.
    pacer_.Output(std::chrono::steady_clock::now());
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      closing_ = true;
      break;
    case SDL_WINDOWEVENT:
      mustDraw_ = true;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: closing_ = true; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: router_.WindowFocus(true); break;
        case SDL_WINDOWEVENT_FOCUS_LOST: {
          PointerEvent c;
          c.Kind = PointerKind::Cancel;
          c.Time = now;
          router_.Pointer(c);
          router_.WindowFocus(false);
          break;
        }
        case SDL_WINDOWEVENT_LEAVE: {
          PointerEvent l;
          l.Kind = PointerKind::Leave;
          l.Time = now;
          router_.Pointer(l);
          break;
        }
        default: break;
      }
      needFrame_ = true;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
      keys_.Feed(e, keys);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      uint8_t b = button(e.button.button);
      if (!b) break;
      PointerEvent p;
      p.Kind = e.type == SDL_MOUSEBUTTONDOWN ? PointerKind::Press : PointerKind::Release;
      p.Source = e.button.which == SDL_TOUCH_MOUSEID ? Source::Touch : Source::Mouse;
      p.Changed = b;
      p.Position = pos(e.button.x, e.button.y);
      p.Modifiers = ModsOf(SDL_GetModState());
      p.Time = now;
      router_.Pointer(p);
      needFrame_ = input = true;
      break;
    }
    case SDL_MOUSEMOTION: {
      PointerEvent p;
      p.Kind = PointerKind::Move;
      p.Source = e.motion.which == SDL_TOUCH_MOUSEID ? Source::Touch : Source::Mouse;
      p.Position = pos(e.motion.x, e.motion.y);
      p.Modifiers = ModsOf(SDL_GetModState());
      p.Time = now;
      router_.Pointer(p);
      needFrame_ = input = true;
      break;
    }
    case SDL_MOUSEWHEEL: {
      PointerEvent p;
      p.Kind = PointerKind::Scroll;
      p.Source = e.wheel.which == SDL_TOUCH_MOUSEID ? Source::Touch : Source::Mouse;
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      p.Position = pos(mx, my);
      float notch = kScrollDpPerNotch * pxPerDp;
      float dy = e.wheel.preciseY, dx = e.wheel.preciseX;
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) dy = -dy, dx = -dx;
      // SDL: positive y is away from the user; ours: positive is down the page.
      p.Scroll = {dx * notch, -dy * notch};
      p.Modifiers = ModsOf(SDL_GetModState());
      p.Time = now;
      router_.Pointer(p);
      needFrame_ = input = true;
      break;
    }
    case SDL_DROPFILE:
    case SDL_DROPTEXT: {
      if (e.drop.file) {
        DropEvent d;
        if (e.type == SDL_DROPFILE) d.Files.push_back(e.drop.file);
        else d.Text = e.drop.file;
        SDL_free(e.drop.file);
        if (OnDrop) OnDrop(d);
      }
      needFrame_ = true;
      break;
    }
    default:
      break;
  }
  for (Event& k : keys) {
    if (auto* ke = std::get_if<KeyEvent>(&k)) router_.Key(*ke);
    else if (auto* te = std::get_if<TextEvent>(&k)) router_.Text(*te);
    needFrame_ = input = true;
  }
  // Input is drawn at once, and so is the output that answers it.
  if (input) pacer_.Input(now);
}

void Window::frame(const std::function<void(Context)>& f) {
  stats_.Frames++;
  // Whatever other threads ask for from now on needs another frame.
  inv_->Consumed();
  const auto start = std::chrono::steady_clock::now();
  pacer_.Drawn(start);
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(impl_->win, &dw, &dh);
  SDL_GL_MakeCurrent(impl_->win, impl_->gl);
  router_.BeginFrame();
  Context ctx;
  ctx.Constraints = Constraints::Exact({dw, dh});
  ctx.Metric = Metric();
  impl_->ops.Reset();
  ctx.Ops = &impl_->ops;
  ctx.Now = std::chrono::system_clock::now();
  ctx.Queue = this;
  f(ctx);
  router_.EndFrame(impl_->ops);
  ApplyCursor(router_.Cursor());
  Point size{dw, dh};
  Rect all{{0, 0}, size};
  Rect damage = all;
  if (size != shownSize_) impl_->wholeSwaps = 2;
  if (!mustDraw_ && size == shownSize_) {
    damage = PixelsOf(Damage(impl_->shown, impl_->ops, size), size);
    if (damage.Empty() && captures_.empty()) {
      // The same pixels: nothing to draw or swap. The new list (its input
      // areas may differ) is what the screen now shows.
      std::swap(impl_->ops, impl_->shown);
      pacer_.Took(std::chrono::steady_clock::now() - start);
      return;
    }
  }
  mustDraw_ = false;
  stats_.Drawn++;
  stats_.Pixels += uint64_t(damage.Dx()) * uint64_t(damage.Dy());
  bool partial = impl_->present && impl_->wholeSwaps == 0 && !damage.Empty() && damage != all;
  impl_->renderer->Draw(impl_->ops, size, impl_->opts.Background, damage, !partial);
  if (!captures_.empty()) {
    auto img = impl_->renderer->ReadPixels({dw, dh});
    auto waiting = std::move(captures_);
    captures_.clear();
    for (auto& done : waiting) done(img);
  }
  if (partial && impl_->present->Copy(damage, dh)) {
    stats_.Partial++;
  } else {
    if (partial) {
      // Refused: the window changed size after this frame took its size.
      // The frame goes out whole (the kept frame copied to the back buffer
      // as it is), and the next one is drawn whole at the size the window
      // has by then.
      impl_->renderer->Draw(impl_->ops, size, impl_->opts.Background, Rect{}, true);
      impl_->wholeSwaps = 2;
      mustDraw_ = needFrame_ = true;
    }
    SDL_GL_SwapWindow(impl_->win);
    if (impl_->wholeSwaps > 0) impl_->wholeSwaps--;
  }
  std::swap(impl_->ops, impl_->shown);
  shownSize_ = {dw, dh};
  pacer_.Took(std::chrono::steady_clock::now() - start);
}

base::Result<void> Window::Run(const std::function<void(Context)>& f) {
  using Clock = std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;
  closing_ = false;
  needFrame_ = true;
  mustDraw_ = true;
  pacer_.SetRefresh(refreshOf(impl_->win));
  while (!closing_) {
    SDL_Event e;
    int got;
    // The nearer of the timed frame and the paced one, as a wait from now.
    auto paced = pacer_.Due(inv_->LastAt());
    long long waitMs = -1;
    if (nextAt_ != Clock::time_point::max())
      waitMs = std::chrono::ceil<std::chrono::milliseconds>(nextAt_ - Clock::now()).count();
    if (paced != Steady::time_point::max()) {
      long long p = std::chrono::ceil<std::chrono::milliseconds>(paced - Steady::now()).count();
      waitMs = waitMs < 0 ? p : std::min(waitMs, p);
    }
    if (needFrame_ || router_.Pending()) {
      got = SDL_PollEvent(&e);
    } else if (waitMs < 0 && nextAt_ == Clock::time_point::max() && paced == Steady::time_point::max()) {
      got = SDL_WaitEvent(&e);
      stats_.Wakeups++;
    } else {
      got = waitMs > 0 ? SDL_WaitEventTimeout(&e, int(std::min<long long>(waitMs, 1 << 30))) : SDL_PollEvent(&e);
      stats_.Wakeups++;
    }
    std::vector<Event> tail;
    if (got) {
      handle(e);
      while (!closing_ && SDL_PollEvent(&e)) handle(e);
    }
    keys_.Flush(tail);
    for (Event& k : tail)
      if (auto* ke = std::get_if<KeyEvent>(&k)) router_.Key(*ke), needFrame_ = true;
    if (closing_) break;
    if (nextAt_ <= Clock::now()) {
      nextAt_ = Clock::time_point::max();
      needFrame_ = true;
    }
    if (pacer_.Due(inv_->LastAt()) <= Steady::now()) needFrame_ = true;
    if (router_.Pending()) needFrame_ = true;
    if (needFrame_) {
      needFrame_ = false;
      frame(f);
    }
  }
  return {};
}

void Window::CaptureNextFrame(std::function<void(base::Result<Image>)> done) {
  captures_.push_back(std::move(done));
  needFrame_ = true;
}

base::Result<Image> Window::DrawToImage(const Ops& ops, Point size, NRGBA clear) {
  SDL_GL_MakeCurrent(impl_->win, impl_->gl);
  return impl_->renderer->DrawToImage(ops, size, clear);
}

}  // namespace gfx

// Kitty animation: adding and editing frames, composing rectangles between
// frames, steering playback and dropping the frames. Playback needs no
// timer: at() works the frame shown out from the clock.
//
// Frame images are never drawn into once stored (a Graphic may hold them):
// every change draws into a fresh copy and drops the image's cached parts.
#include <algorithm>

#include "pkg/terminal/graphics/kitty.hpp"

namespace terminal::graphics {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Frames count from 1, and frame 1 is img itself. Any number outside the list also yields img, so
// callers that must refuse a bad number check it first.
const RGBA& kimage::frameImage(int64_t n) const {
  if (n >= 2 && n <= int64_t(frames.size())) return frames[size_t(n - 1)].img;
  return img;
}

// Milliseconds in one pass. Frames with a zero or negative gap take no time: gaps of 100, -1 and
// 50 give 150.
int64_t kimage::span() const {
  int64_t s = 0;
  for (const kframe& f : frames) {
    if (f.gap > 0) s += f.gap;
  }
  return s;
}

// A still image has an empty list but counts as one frame, so ensureFrames() doesn't change the
// total.
int64_t kimage::bytes() const {
  return int64_t{img.Width()} * img.Height() * 4 * int64_t(std::max<size_t>(frames.size(), 1));
}

void kimage::ensureFrames() {
  if (frames.empty()) frames.push_back(kframe{img, 0});
}

// Returns the index of the frame shown at t and the time until it changes; zero means no change is
// due.
std::pair<size_t, nanoseconds> kimage::at(KittyClock::time_point t) const {
  if (frames.size() < 2) return {0, nanoseconds(0)};
  const size_t last = frames.size() - 1;
  const int64_t spanMs = span();
  if (anim.mode <= 1 || spanMs == 0) return {size_t(std::clamp<int64_t>(anim.cur, 0, int64_t(last))), nanoseconds(0)};
  const nanoseconds S = milliseconds(spanMs);
  const nanoseconds e = std::max(nanoseconds(t - anim.start), nanoseconds(0));
  const int64_t k = e / S;
  // A finished run rests on the last frame with a positive gap, as later ones are never shown.
  size_t L = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    if (frames[i].gap > 0) L = i;
  }
  // Mode 2 ends after one pass; otherwise a positive plays gives the number of passes and 0 means
  // endless.
  if ((anim.mode == 2 && k >= 1) || (anim.plays > 0 && k >= anim.plays)) return {L, nanoseconds(0)};
  // With gaps 100, 0 and 50 in an endless loop, 270 ms leaves d = 120. Frame 0 uses up 100, frame
  // 1 is skipped, and frame 2 is returned with 30 ms left.
  nanoseconds d = e % S;
  for (size_t i = 0; i < frames.size(); i++) {
    if (frames[i].gap <= 0) continue;
    const nanoseconds g = milliseconds(frames[i].gap);
    if (g > d) return {i, g - d};
    d -= g;
  }
  return {L, nanoseconds(0)};
}

// Edits frame r when r is given, otherwise appends one. All checks come before any pixel or memory
// count changes.
void KittyGraphics::frameData(const KittyCommand& cmd, std::string_view payload) {
  auto data = decodeKitty(cmd, payload);
  kimage* im = find(cmd);
  if (!data) {
    reply(cmd, im ? im->id : uint32_t(cmd.get('i')), data.error());
    return;
  }
  if (!im) {
    reply(cmd, uint32_t(cmd.get('i')), kerrs::noImage);
    return;
  }
  im->ensureFrames();
  const int64_t W = im->img.Width(), H = im->img.Height();
  const int64_t x = std::max<int64_t>(cmd.get('x'), 0), y = std::max<int64_t>(cmd.get('y'), 0);
  // Subtracting avoids overflow with huge offsets. Data 4 wide in an image 10 wide may start at 6
  // but not at 7.
  if (data->Width() > W || data->Height() > H || x > W - data->Width() || y > H - data->Height()) {
    reply(cmd, im->id, kerrs::frameOutside);
    return;
  }
  const int64_t n = int64_t(im->frames.size());
  const int64_t r = cmd.get('r');
  RGBA canvas;
  if (r >= 1) {
    if (r > n) {
      reply(cmd, im->id, kerrs::noFrame);
      return;
    }
    canvas = im->frameImage(r).Clone();
  } else {
    const int64_t c = cmd.get('c');
    if (c > n) {
      reply(cmd, im->id, kerrs::noFrame);
      return;
    }
    if (size_t(n) >= kittyMaxFrames) {
      reply(cmd, im->id, kerrs::tooManyFrames);
      return;
    }
    // The image being edited is spared from eviction, so its own frames
    // alone must stay within the quota: otherwise one image could grow to
    // 1024 frames of 16 Mi pixels.
    const int64_t frameBytes = W * H * 4;
    if (im->bytes() + frameBytes > quota()) {
      reply(cmd, im->id, kerrs::tooManyFrames);
      return;
    }
    if (c > 0) {
      canvas = im->frameImage(c).Clone();
    } else {
      canvas = RGBA::New(int(W), int(H), AlphaMode::Straight);
      // The colour is packed as red, green, blue, alpha from the high byte down: 0xFF000080 is
      // half-transparent red.
      const uint32_t bg = uint32_t(cmd.get('Y'));
      if (bg != 0) Fill(canvas, canvas.Bounds(), NRGBA{uint8_t(bg >> 24), uint8_t(bg >> 16), uint8_t(bg >> 8), uint8_t(bg)});
    }
    // Only an added frame costs memory; an edit replaces one of equal size.
    state_.memory += frameBytes;
  }

  const Point at{int(x), int(y)};
  if (cmd.get('X') == 1) Copy(canvas, at, *data);
  else Over(canvas, at, *data);

  size_t idx;
  if (r < 1) {
    im->frames.push_back(kframe{canvas, 0});
    idx = im->frames.size() - 1;
  } else {
    idx = size_t(r - 1);
    im->frames[idx].img = canvas;
    // Frame 1 is held twice, so both copies must change together.
    if (idx == 0) im->img = canvas;
  }
  // Zero or absent keeps the gap. A negative one is stored as sent, which makes at() skip the
  // frame.
  if (const int64_t z = cmd.get('z'); z != 0) im->frames[idx].gap = std::min(z, kittyMaxGap);
  dropSubs(im->id);
  // Copied first so that the reply needs nothing from im after images have been evicted.
  const uint32_t id = im->id;
  evict(id);
  reply(cmd, id, std::nullopt);
}

// Copies a rectangle from frame r at X,Y to frame c at x,y. Frame sizes stay the same, so neither
// memory nor eviction is involved.
void KittyGraphics::compose(const KittyCommand& cmd) {
  kimage* im = find(cmd);
  if (!im) {
    reply(cmd, uint32_t(cmd.get('i')), kerrs::noImage);
    return;
  }
  im->ensureFrames();
  const int64_t n = int64_t(im->frames.size());
  const int64_t r = cmd.get('r'), c = cmd.get('c');
  if (r < 1 || r > n || c < 1 || c > n) {
    reply(cmd, im->id, kerrs::noFrame);
    return;
  }
  const int64_t W = im->img.Width(), H = im->img.Height();
  const int64_t w = cmd.get('w') < 1 ? W : cmd.get('w');
  const int64_t h = cmd.get('h') < 1 ? H : cmd.get('h');
  const int64_t sx = std::max<int64_t>(cmd.get('X'), 0), sy = std::max<int64_t>(cmd.get('Y'), 0);
  const int64_t dx = std::max<int64_t>(cmd.get('x'), 0), dy = std::max<int64_t>(cmd.get('y'), 0);
  if (w > W || h > H || sx > W - w || dx > W - w || sy > H - h || dy > H - h) {
    reply(cmd, im->id, kerrs::rectOutside);
    return;
  }
  // Rectangles that only touch are allowed: with w = 5, sources at 0 and targets at 5 don't
  // overlap.
  if (r == c && sx < dx + w && dx < sx + w && sy < dy + h && dy < sy + h) {
    reply(cmd, im->id, kerrs::rectsOverlap);
    return;
  }
  RGBA canvas = im->frameImage(c).Clone();
  const RGBA src = im->frameImage(r).SubImage(Rect::XYWH(int(sx), int(sy), int(w), int(h)));
  if (cmd.get('C') == 1) Copy(canvas, {int(dx), int(dy)}, src);
  else Over(canvas, {int(dx), int(dy)}, src);
  im->frames[size_t(c - 1)].img = canvas;
  if (c == 1) im->img = canvas;
  dropSubs(im->id);
  reply(cmd, im->id, std::nullopt);
}

// Applies the gap, then the play state, then the current frame; each step relies on the ones
// before it.
void KittyGraphics::animate(const KittyCommand& cmd) {
  kimage* im = find(cmd);
  if (!im) {
    reply(cmd, uint32_t(cmd.get('i')), kerrs::noImage);
    return;
  }
  im->ensureFrames();
  const auto t = now();
  const int64_t n = int64_t(im->frames.size());
  const int64_t r = cmd.get('r');
  if (r > 0 && cmd.has('z')) {
    if (r > n) {
      reply(cmd, im->id, kerrs::noFrame);
      return;
    }
    if (const int64_t z = cmd.get('z'); z != 0) im->frames[size_t(r - 1)].gap = std::min(z, kittyMaxGap);
  }
  // Must be read before the mode changes, because a stopped image shows anim.cur rather than the
  // frame the clock gives.
  const size_t f = im->at(t).first;
  const int64_t s = cmd.get('s');
  if (s == 1) {
    im->anim.cur = int64_t(f);
    im->anim.mode = 1;
  } else if (s == 2 || s == 3) {
    // An animation already running keeps its start, so changing between modes 2 and 3 doesn't make
    // it jump.
    if (n < 2 || !im->running()) im->anim.start = t;
    im->anim.mode = int(s);
    if (const int64_t v = cmd.get('v'); v > 0) {
      // v=1 means endless, stored as 0; v=3 gives three passes.
      im->anim.plays = v > 1 ? v : 0;
      im->anim.start = t;
    }
  }
  if (const int64_t c = cmd.get('c'); c != 0) {
    if (c < 1 || c > n) {
      reply(cmd, im->id, kerrs::noFrame);
      return;
    }
    im->anim.cur = c - 1;
    if (n > 1 && im->running()) {
      // Moves the start back so that the clock lands on frame c: with gaps 100, 50 and 70, c=3
      // starts 150 ms ago.
      int64_t before = 0;
      for (int64_t i = 0; i < c - 1; i++) {
        if (im->frames[size_t(i)].gap > 0) before += im->frames[size_t(i)].gap;
      }
      im->anim.start = t - milliseconds(before);
    }
  }
  reply(cmd, im->id, std::nullopt);
}

void KittyGraphics::deleteFrames(const KittyCommand& cmd) {
  kimage* im = find(cmd);
  if (!im) return;
  if (im->frames.size() > 1) {
    // The first frame survives as img and stays counted: three 10 x 10 frames give back 800 bytes.
    state_.memory -= int64_t{im->img.Width()} * im->img.Height() * 4 * int64_t(im->frames.size() - 1);
  }
  im->frames.clear();
  im->anim = kanim{};
  dropSubs(im->id);
}

// The shortest wait until a running image in use changes frame, or zero when none will.
nanoseconds KittyGraphics::Animating() {
  const auto t = now();
  nanoseconds best(0);
  for (const auto& [id, im] : state_.images) {
    if (!im.running()) continue;
    if (!layer_.layer().uses(id) && !state_.virtualUses(id)) continue;
    const nanoseconds rem = im.at(t).second;
    // Zero in best means nothing found yet, and zero in rem means the image is at rest: waits of
    // 40, 0 and 25 give 25.
    if (rem > nanoseconds(0) && (best == nanoseconds(0) || rem < best)) best = rem;
  }
  return best;
}

}  // namespace terminal::graphics

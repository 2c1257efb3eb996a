// Kitty graphics commands: APC entry, chunk assembly, dispatch by action,
// storing images under the memory quota, eviction, freeing, replies and the
// cache of shown parts.
#include "pkg/terminal/graphics/kitty.hpp"

#include <fmt/format.h>

#include "pkg/vt/engine.hpp"

namespace terminal::graphics {

// The screen and the layer are held by reference and must outlive this object.
KittyGraphics::KittyGraphics(GraphicsScreen& screen, PlacementLayer& layer, KittyEngineReader cells, ReplyFn reply)
    : screen_(screen), layer_(layer), cells_(std::move(cells)), reply_(std::move(reply)) {}

// The reader made here captures the engine by reference and calls straight into it without a lock,
// so the engine must outlive this object too.
KittyGraphics::KittyGraphics(GraphicsScreen& screen, PlacementLayer& layer, const vt::Engine& cells, ReplyFn reply)
    : KittyGraphics(
          screen, layer, [&cells](const std::function<void(const vt::Engine&)>& f) { f(cells); }, std::move(reply)) {}

// False means only that the body is not a graphics command. One that is switched off by policy or
// does not parse still answers true, so that the filter does not pass it on.
bool KittyGraphics::apc(std::string_view body) {
  if (body.empty() || body[0] != 'G') return false;
  const KittyPolicy pol = policy_ ? policy_() : KittyPolicy{};
  if (!pol.on) return true;
  body.remove_prefix(1);
  const size_t semi = body.find(';');
  std::string_view control = body.substr(0, semi);
  // Without a semicolon the whole body is control data and the payload is empty.
  std::string_view payload = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
  auto cmd = parseKitty(control);
  if (!cmd) return true;  // a command that does not parse is dropped unanswered
  handle(*cmd, payload);
  return true;
}

void KittyGraphics::handle(const KittyCommand& cmd, std::string_view payload) {
  if (state_.pending) {
    // Every command while a transmission is pending is its next chunk,
    // whatever its keys say.
    kpending& pend = *state_.pending;
    // The limit covers the gathered text plus this chunk and is tested before appending, so the
    // buffer never grows past it. The error answers the first command, whose keys describe the
    // transmission.
    if (pend.data.size() + payload.size() > kittyMaxChunked) {
      const KittyCommand first = pend.cmd;
      state_.pending.reset();
      reply(first, uint32_t(first.get('i')), kerrs::tooMuchData);
      return;
    }
    pend.data.append(payload);
    // Any other value of m ends the transmission, and this chunk's payload is its last piece.
    if (cmd.get('m') == 1) return;
    KittyCommand first = pend.cmd;
    // A q on the closing chunk overrides the first command's; its other keys are ignored.
    if (cmd.has('q')) first.set('q', cmd.get('q'));
    // The text is moved out before the reset because pend refers into state_.pending. Clearing
    // that first also lets the next command start afresh.
    std::string data = std::move(pend.data);
    state_.pending.reset();
    transmit(first, std::move(data));
    return;
  }

  switch (cmd.chr('a', 't')) {
    case 't':
    case 'T':
    case 'q':
    case 'f':
      if (cmd.chr('t', 'd') != 'd') {
        reply(cmd, uint32_t(cmd.get('i')), kerrs::directOnly);
        return;
      }
      if (cmd.get('m') == 1) {
        if (payload.size() > kittyMaxChunked) {
          reply(cmd, uint32_t(cmd.get('i')), kerrs::tooMuchData);
          return;
        }
        state_.pending = kpending{cmd, std::string(payload)};
        return;
      }
      transmit(cmd, std::string(payload));
      return;
    case 'p': put(cmd); return;
    case 'd': remove(cmd); return;
    case 'a': animate(cmd); return;
    case 'c': compose(cmd); return;
    default: reply(cmd, uint32_t(cmd.get('i')), kerrs::badAction); return;
  }
}

// Frame data branches off before the deferral is considered, so it is handled inline even when
// defer_ is set. Other transmissions reach transmitDecoded either from here or from whoever took
// the deferred work.
void KittyGraphics::transmit(const KittyCommand& cmd, std::string payload) {
  const uint8_t action = cmd.chr('a', 't');
  if (action == 'f') {
    frameData(cmd, payload);
    return;
  }
  if (defer_) {
    defer_(cmd, std::move(payload));
    return;
  }
  auto img = decodeKitty(cmd, payload);
  payload = std::string();  // the base64 text may be large; release it early
  transmitDecoded(cmd, std::move(img));
}

void KittyGraphics::transmitDecoded(const KittyCommand& cmd, std::expected<RGBA, KittyError> img) {
  const uint8_t action = cmd.chr('a', 't');
  if (!img) {
    reply(cmd, uint32_t(cmd.get('i')), img.error());
    return;
  }
  // A query ends once decoding has succeeded: nothing is stored and no id is used up.
  if (action == 'q') {
    reply(cmd, uint32_t(cmd.get('i')), std::nullopt);
    return;
  }
  uint32_t id = uint32_t(cmd.get('i'));
  if (id == 0) id = newAutoId();
  // The old image goes only now that the new one has decoded.
  if (state_.images.contains(id)) free(id);

  kimage im;
  im.id = id;
  im.number = uint32_t(cmd.get('I'));
  im.img = std::move(*img);
  im.seq = state_.nextSeq();
  // Widening to 64 bits comes before the multiplication. A 100 x 50 image adds 20000 bytes, and
  // free later subtracts what bytes() reports, so the two must agree.
  state_.memory += int64_t{im.img.Width()} * im.img.Height() * 4;
  kimage& stored = state_.images[id] = std::move(im);
  // The reference in stored stays valid: eviction skips this id, and erasing other entries of an
  // unordered_map does not move this one.
  evict(id);

  if (action == 'T') {
    display(cmd, stored);
    return;
  }
  reply(cmd, id, std::nullopt);
}

uint32_t KittyGraphics::newAutoId() {
  // Ids the host chose itself are skipped, so an automatic id never
  // replaces an image the host still refers to. The loop ends: there are
  // fewer stored images than ids.
  do {
    // The counter wraps to 0 after the largest id; 0 is skipped because a command's id 0 asks for
    // an automatic one.
    state_.autoId++;
  } while (state_.autoId == 0 || state_.images.contains(state_.autoId));
  return state_.autoId;
}

void KittyGraphics::put(const KittyCommand& cmd) {
  kimage* im = find(cmd);
  if (!im) {
    reply(cmd, uint32_t(cmd.get('i')), kerrs::noImage);
    return;
  }
  display(cmd, *im);
}

// A command with an i key is looked up by id alone, with no fallback to its number. Several images
// may carry the same number, and the one with the highest seq wins.
kimage* KittyGraphics::find(const KittyCommand& cmd) {
  if (cmd.has('i')) {
    auto it = state_.images.find(uint32_t(cmd.get('i')));
    return it == state_.images.end() ? nullptr : &it->second;
  }
  const uint32_t number = uint32_t(cmd.get('I'));
  if (number == 0) return nullptr;
  kimage* best = nullptr;
  for (auto& [id, im] : state_.images) {
    if (im.number == number && (!best || im.seq > best->seq)) best = &im;
  }
  return best;
}

void KittyGraphics::reply(const KittyCommand& cmd, uint32_t id, const std::optional<KittyError>& err) {
  const int64_t q = cmd.get('q');
  if (q == 2 || (q == 1 && !err)) return;
  if (!cmd.has('i') && !cmd.has('I')) return;
  if (!reply_) return;
  std::string s = "\x1b_G";
  if (id != 0) s += fmt::format("i={}", id);
  if (cmd.has('I')) s += fmt::format(",I={}", cmd.get('I'));
  if (cmd.has('p')) s += fmt::format(",p={}", cmd.get('p'));
  // With id 0 the first key follows a comma: after the three-byte prefix, ",I=7" becomes "I=7".
  if (s.size() > 3 && s[3] == ',') s.erase(3, 1);
  s += ';';
  s += err ? err->Error() : "OK";
  s += "\x1b\\";
  reply_(std::move(s));
}

int64_t KittyGraphics::quota() const {
  const KittyPolicy pol = policy_ ? policy_() : KittyPolicy{};
  return pol.maxMemory >= 1 ? pol.maxMemory : kittyDefaultQuota;
}

// Frees one image per pass and chooses again, since each removal changes the memory total and the
// placements. The image named by keep survives even if it alone exceeds the quota.
void KittyGraphics::evict(uint32_t keep) {
  const int64_t q = quota();
  while (state_.memory > q || state_.images.size() > kittyMaxImages) {
    // Unplaced images go before placed ones, older before newer.
    const kimage* victim = nullptr;
    bool victimPlaced = false;
    for (const auto& [id, im] : state_.images) {
      if (id == keep) continue;
      const bool placedNow = layer_.layer().uses(id);
      // Being unplaced outweighs age: an unplaced image with seq 9 goes before a placed one with
      // seq 2.
      if (!victim || (victimPlaced && !placedNow) || (victimPlaced == placedNow && im.seq < victim->seq)) {
        victim = &im;
        victimPlaced = placedNow;
      }
    }
    // Only the kept image is left, so the loop must stop here or it would never end.
    if (!victim) return;
    free(victim->id);
  }
}

// Removes everything that hangs on the image before the image itself. Its bytes are subtracted
// while the entry still exists, and pruneRelatives runs last so that it sees the state without
// this image.
void KittyGraphics::free(uint32_t id) {
  auto it = state_.images.find(id);
  if (it == state_.images.end()) return;
  layer_.layer().removeImage(id);
  dropVirtual(id, 0);
  dropSubs(id);
  state_.memory -= it->second.bytes();
  state_.images.erase(it);
  pruneRelatives();
}

std::shared_ptr<const Bitmap> KittyGraphics::part(uint32_t id, size_t frame, const RGBA& img, Rect r) {
  const subKey key{id, r.X0, r.Y0, r.X1, r.Y1, frame};
  if (auto it = state_.subs.find(key); it != state_.subs.end()) return it->second;
  // The cache is emptied whole rather than by age; bitmaps already handed out live on through
  // their shared pointers.
  if (state_.subs.size() > kittyMaxSubs) state_.subs.clear();
  // A part covering the full buffer shares it, while a smaller one is a copy that does not follow
  // later changes to the image's pixels.
  auto bm = img.SubImage(r).ToBitmap();
  state_.subs.emplace(key, bm);
  return bm;
}

void KittyGraphics::dropSubs(uint32_t id) {
  // Keys sort by image first, so the smallest possible rectangle finds the image's first entry and
  // the rest follow it.
  auto it = state_.subs.lower_bound(subKey{id, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 0});
  while (it != state_.subs.end() && it->first.image == id) it = state_.subs.erase(it);
}

void KittyGraphics::dropVirtual(uint32_t id, uint32_t placement) {
  // Placement 0 stands for all virtual placements of the image.
  if (placement != 0) {
    state_.virt.erase(vkey{id, placement});
    return;
  }
  auto it = state_.virt.lower_bound(vkey{id, 0});
  while (it != state_.virt.end() && it->first.image == id) it = state_.virt.erase(it);
}

// Also abandons a half-received transmission and restarts automatic ids from their base. The
// policy, clock and deferral functions are kept.
void KittyGraphics::reset() {
  state_ = kitty{};
  origins_.clear();
}

std::shared_ptr<const Bitmap> KittyGraphics::frameImage(const placed& p) {
  auto it = state_.images.find(p.id);
  if (it == state_.images.end()) return nullptr;
  const kimage& im = it->second;
  // The frame shown now, cut to the placement's part. For a still image
  // this is the stored image itself, so a placement shows an edit of its
  // only frame as well.
  const size_t idx = im.frames.size() > 1 ? im.at(now()).first : 0;
  // The index counts from 0 but frameImage from 1, hence the added one.
  return part(p.id, idx, im.frameImage(int64_t(idx) + 1), p.part);
}

bool kitty::hasVirtual(uint32_t image, uint32_t placement) const {
  if (placement != 0) return virt.contains(vkey{image, placement});
  return virtualUses(image);
}

// The first key at or after {image, 0} belongs to this image exactly when it has a virtual
// placement.
bool kitty::virtualUses(uint32_t image) const {
  auto it = virt.lower_bound(vkey{image, 0});
  return it != virt.end() && it->first.image == image;
}

}  // namespace terminal::graphics

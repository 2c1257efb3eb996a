/*
 * Turns raw window input into per-tag event queues, using the hit areas read from the last
 * finished frame. Areas are kept in the order they were walked, so lookups scan backwards to find
 * the topmost first. A lookup yields indices, the hit area converts the position to its own
 * coordinates, and the event joins the pending queue. Pointer holders and hovered tags are
 * remembered as tags, not indices, because EndFrame rebuilds the area list; each delivery finds
 * the tag's area again and skips tags that no longer have one.
 */
#include "pkg/ui/gfx/router.hpp"

#include <algorithm>

#include "pkg/ui/gfx/walk.hpp"

namespace gfx {

void Router::BeginFrame() {
  // The move leaves pending_ in an unspecified state, so it is cleared before new events arrive.
  current_ = std::move(pending_);
  pending_.clear();
}

std::vector<Event> Router::Take(Tag t) {
  auto it = current_.find(t.Id);
  if (it == current_.end()) return {};
  std::vector<Event> out = std::move(it->second);
  // Erasing the entry makes a second Take of the same tag in one frame return nothing.
  current_.erase(it);
  return out;
}

void Router::Deliver(Tag t, Event e) { pending_[t.Id].push_back(std::move(e)); }

void Router::EndFrame(const Ops& ops) {
  areas_.clear();
  cursors_.clear();
  walkOps(ops.List(), [&](const Op& op, const Affine& t, const RectF& clip) {
    if (auto* in = std::get_if<InputOp>(&op)) {
      RectF r = t.Apply(in->Area).Intersect(clip);
      // Bounds stay in window pixels for hit testing, while the inverse transform is stored for
      // delivery. With an offset of (50, 50), a press at (55, 56) arrives as (5, 6).
      if (!r.Empty()) areas_.push_back({in->Tag, r, t.Invert(), in->Mask, in->PassThrough});
    } else if (auto* cu = std::get_if<CursorOp>(&op)) {
      RectF r = t.Apply(cu->Area).Intersect(clip);
      if (!r.Empty()) cursors_.push_back({r, cu->Cursor});
    }
  });
  // Events still untaken are lost here, so every Take must come before EndFrame.
  current_.clear();
}

std::vector<size_t> Router::hits(PointF p, uint32_t kindMask) const {
  std::vector<size_t> out;
  for (size_t i = areas_.size(); i-- > 0;) {
    const Area& a = areas_[i];
    // An area that takes none of these kinds is transparent to them: a
    // list's wheel area over its rows lets presses through to the rows, and
    // a button lets the wheel through to the list beneath it.
    if (!a.Bounds.Contains(p) || !(a.Mask & kindMask)) continue;
    out.push_back(i);
    if (!a.PassThrough) break;
  }
  return out;
}

void Router::send(const Area& a, PointerEvent e) {
  e.Position = a.ToLocal.Apply(e.Position);
  pending_[a.Tag.Id].push_back(e);
}

void Router::hover(const PointerEvent& e) {
  constexpr uint32_t kHover = MaskMove | MaskEnter | MaskLeave;
  std::vector<Tag> now;
  for (size_t i : hits(e.Position, kHover)) now.push_back(areas_[i].Tag);
  // Leaves are queued before enters. Both compare against the old hovered_, which is why it is
  // replaced last.
  for (const Tag& t : hovered_) {
    if (std::find(now.begin(), now.end(), t) != now.end()) continue;
    for (const Area& a : areas_)
      if (a.Tag == t && (a.Mask & MaskLeave)) {
        PointerEvent l = e;
        l.Kind = PointerKind::Leave;
        send(a, l);
        break;
      }
  }
  for (size_t i : hits(e.Position, kHover)) {
    const Area& a = areas_[i];
    if (std::find(hovered_.begin(), hovered_.end(), a.Tag) != hovered_.end()) continue;
    if (a.Mask & MaskEnter) {
      PointerEvent en = e;
      en.Kind = PointerKind::Enter;
      send(a, en);
    }
  }
  hovered_ = std::move(now);
}

void Router::Pointer(PointerEvent e) {
  switch (e.Kind) {
    case PointerKind::Press: {
      last_ = e.Position;
      // Only the first button down chooses the holders; further buttons go to the same ones,
      // wherever the pointer is.
      bool first = buttons_ == 0;
      buttons_ |= e.Changed;
      e.Buttons = buttons_;
      if (first) {
        grab_.clear();
        for (size_t i : hits(e.Position, MaskPress | MaskDrag | MaskRelease)) grab_.push_back(areas_[i].Tag);
      }
      for (const Tag& t : grab_)
        for (const Area& a : areas_)
          if (a.Tag == t) {
            if (a.Mask & MaskPress) send(a, e);
            break;
          }
      break;
    }
    case PointerKind::Release: {
      last_ = e.Position;
      buttons_ &= uint8_t(~e.Changed);
      e.Buttons = buttons_;
      for (const Tag& t : grab_)
        for (const Area& a : areas_)
          if (a.Tag == t) {
            if (a.Mask & MaskRelease) send(a, e);
            break;
          }
      if (buttons_ == 0) {
        grab_.clear();
        // Hover stood still during the drag, so it catches up with the release position once the
        // last button is up.
        hover(e);
      }
      break;
    }
    case PointerKind::Move:
    case PointerKind::Drag: {
      last_ = e.Position;
      e.Buttons = buttons_;
      if (buttons_ != 0) {
        e.Kind = PointerKind::Drag;
        for (const Tag& t : grab_)
          for (const Area& a : areas_)
            if (a.Tag == t) {
              if (a.Mask & MaskDrag) send(a, e);
              break;
            }
        break;
      }
      e.Kind = PointerKind::Move;
      hover(e);
      for (size_t i : hits(e.Position, MaskMove)) send(areas_[i], e);
      break;
    }
    case PointerKind::Scroll:
      e.Buttons = buttons_;
      for (size_t i : hits(e.Position, MaskScroll)) send(areas_[i], e);
      break;
    case PointerKind::Cancel:
    case PointerKind::Leave: {
      // A Leave with a button held keeps the capture, so a drag can continue outside the window.
      if (e.Kind == PointerKind::Cancel || buttons_ == 0) {
        for (const Tag& t : grab_)
          for (const Area& a : areas_)
            if (a.Tag == t) {
              PointerEvent c = e;
              c.Kind = PointerKind::Cancel;
              if (a.Mask & MaskCancel) send(a, c);
              break;
            }
        if (e.Kind == PointerKind::Cancel) {
          grab_.clear();
          buttons_ = 0;
        }
      }
      if (buttons_ == 0) {
        PointerEvent off = e;
        // No ordinary area contains this far-off point, so the hovered tags get their Leave and
        // Cursor falls back to the default.
        off.Position = {-1e9f, -1e9f};
        hover(off);
        last_ = off.Position;
      }
      break;
    }
    case PointerKind::Enter:
      break;
  }
}

void Router::Key(const KeyEvent& k) { pending_[focus_.Id].push_back(k); }
void Router::Text(const TextEvent& t) { pending_[focus_.Id].push_back(t); }

void Router::WindowFocus(bool on) {
  if (on == windowFocus_) return;
  windowFocus_ = on;
  if (focus_) pending_[focus_.Id].push_back(FocusEvent{on});
}

void Router::Focus(Tag t) {
  if (t == focus_) return;
  if (focus_) pending_[focus_.Id].push_back(FocusEvent{false});
  focus_ = t;
  // While the window is unfocused the new holder hears nothing yet; WindowFocus(true) tells it
  // later.
  if (focus_ && windowFocus_) pending_[focus_.Id].push_back(FocusEvent{true});
}

void Router::Claim(Tag t) {
  if (std::find(grab_.begin(), grab_.end(), t) == grab_.end()) return;
  for (const Tag& other : grab_) {
    if (other == t) continue;
    for (const Area& a : areas_)
      if (a.Tag == other) {
        PointerEvent c;
        c.Kind = PointerKind::Cancel;
        c.Buttons = buttons_;
        c.Position = last_;
        if (a.Mask & MaskCancel) send(a, c);
        break;
      }
  }
  // Drags and releases walk grab_, so from here on they reach t alone.
  grab_ = {t};
}

gfx::Cursor Router::Cursor() const {
  for (size_t i = cursors_.size(); i-- > 0;)
    if (cursors_[i].Bounds.Contains(last_)) return cursors_[i].C;
  return gfx::Cursor::Default;
}

}  // namespace gfx

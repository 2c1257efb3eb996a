// The window-picture fallback of a failed screenshot: while a window shot is
// prepared the screen area carries a marker of six coloured pixels in its
// top-left corner, by which the screen is found again in a picture of the
// whole window and cut out of it.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/ui/gfx/image.hpp"

namespace terminalview {

// "the screen wasn't found in the window's picture": the marker is missing.
inline const base::Error ErrScreenNotFound = base::Error::Sentinel("the screen wasn't found in the window's picture");

// The marker's colours, left to right, all opaque.
inline constexpr std::array<gfx::NRGBA, 6> kShotMarker = {{
    {0xFF, 0x00, 0xFF, 0xFF},
    {0x00, 0xFF, 0x00, 0xFF},
    {0xFF, 0x00, 0x00, 0xFF},
    {0x00, 0x00, 0xFF, 0xFF},
    {0xFF, 0xFF, 0x00, 0xFF},
    {0x00, 0xFF, 0xFF, 0xFF},
}};
// How far each channel of a marker pixel may stray in the window's picture.
inline constexpr int kShotMarkerSlack = 8;

// Carries the one result of a window shot from whatever thread finishes it
// to the UI thread; a second result is dropped, so putting never waits.
struct ShotMailbox {
  void Put(base::Result<gfx::Image> r) {
    std::lock_guard lk(mu);
    if (!result) result.emplace(std::move(r));
  }
  std::optional<base::Result<gfx::Image>> Take() {
    std::lock_guard lk(mu);
    std::optional<base::Result<gfx::Image>> out = std::move(result);
    result.reset();
    return out;
  }
  std::mutex mu;
  std::optional<base::Result<gfx::Image>> result;
};

// True when the six pixels from (x, y) rightwards match the marker's colours
// within kShotMarkerSlack per channel (alpha is not compared).
bool isMark(const gfx::Image& pic, int x, int y);

// The w x h screen area cut out of a window picture at the first marker
// (rows top to bottom, each left to right), limited to the picture, made
// opaque, with the marker painted over in the terminal background.
// ErrScreenNotFound when the picture has no marker.
base::Result<gfx::Image> cutOutScreen(const gfx::Image& pic, int w, int h);

}  // namespace terminalview

// Operating system commands: titles (OSC 0, 1, 2), the working directory
// (OSC 7), hyperlinks (OSC 8) and the dynamic colours (OSC 10-12 and their
// resets 110-112). Every other OSC is swallowed.
#include <fmt/format.h>

#include <charconv>

#include "pkg/vt/engine.hpp"

namespace vt {

namespace {

// An X11 colour name in the rgb:R/G/B form with 1-4 hex digits per channel
// (scaled to 16 bits), or #RGB with 1-4 digits per channel (the most
// significant bits, as X11 reads it).
std::optional<RGB16> ParseColor(std::string_view s) {
  auto hex = [](std::string_view d, std::uint32_t& v) {
    if (d.empty() || d.size() > 4) return false;
    auto r = std::from_chars(d.data(), d.data() + d.size(), v, 16);
    return r.ec == std::errc() && r.ptr == d.data() + d.size();
  };
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    std::uint16_t ch[3];
    for (int i = 0; i < 3; ++i) {
      auto slash = s.find('/');
      if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
      std::string_view d = s.substr(0, slash);
      std::uint32_t v;
      if (!hex(d, v)) return std::nullopt;
      std::uint32_t max = (1u << (4 * d.size())) - 1;
      ch[i] = std::uint16_t(v * 0xFFFFu / max);
      s = i < 2 ? s.substr(slash + 1) : std::string_view();
    }
    return RGB16{ch[0], ch[1], ch[2]};
  }
  if (s.starts_with("#")) {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 || s.size() > 12) return std::nullopt;
    const std::size_t n = s.size() / 3;
    std::uint16_t ch[3];
    for (std::size_t i = 0; i < 3; ++i) {
      std::uint32_t v;
      if (!hex(s.substr(i * n, n), v)) return std::nullopt;
      ch[i] = std::uint16_t(v << (16 - 4 * n));
    }
    return RGB16{ch[0], ch[1], ch[2]};
  }
  return std::nullopt;
}

}  // namespace

// Pairs of hex digits; false for an odd count or any other character.
bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return false;
    out.push_back(char(v));
  }
  return true;
}

void Engine::SetTitle(std::string_view t, bool title, bool icon) {
  if (t.size() > kMaxTitleBytes) return;
  if (icon) icon_ = std::string(t);
  if (title) {
    title_ = std::string(t);
    if (on_title_) on_title_(title_);
  }
}

void Engine::SetLink(std::string_view uri) {
  std::uint32_t id = 0;
  if (!uri.empty() && uri.size() <= kMaxLinkBytes) id = InternLink(uri);
  if (id == link_) return;
  link_ = id;
  ApplyExtra();
}

// OSC 10, 11, 12 and the following arguments, each for the next colour:
// "?" asks for the colour (answered with BEL), anything else sets it.
void Engine::OscColor(int which, std::string_view args) {
  static constexpr RGB16 kDefaults[3] = {{0xFFFF, 0xFFFF, 0xFFFF}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}};
  while (which <= 12) {
    auto semi = args.find(';');
    std::string_view arg = args.substr(0, semi);
    const int i = which - 10;
    if (arg == "?") {
      RGB16 c = dyn_colors_[std::size_t(i)].value_or(kDefaults[i]);
      Reply(fmt::format("\x1b]{};rgb:{:04x}/{:04x}/{:04x}\x07", which, c.r, c.g, c.b));
    } else if (auto c = ParseColor(arg)) {
      dyn_colors_[std::size_t(i)] = *c;
    }
    if (semi == std::string_view::npos) break;
    args.remove_prefix(semi + 1);
    ++which;
  }
}

void Engine::OscDispatch(std::string_view body) {
  BreakCluster();
  auto semi = body.find(';');
  std::string_view num = body.substr(0, semi);
  std::string_view arg = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
  int cmd = -1;
  auto r = std::from_chars(num.data(), num.data() + num.size(), cmd);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return;
  switch (cmd) {
    case 0:
    case 1:
    case 2:
      // A title holding ';' is dropped whole rather than cut at it.
      if (semi == std::string_view::npos || arg.find(';') != std::string_view::npos) return;
      if (title_set_hex_) {
        std::string text;
        if (!FromHex(arg, text)) return;
        SetTitle(text, cmd != 1, cmd != 2);
        return;
      }
      SetTitle(arg, cmd != 1, cmd != 2);
      break;
    case 8: {  // OSC 8 ; params ; URI
      auto sep = arg.find(';');
      if (sep == std::string_view::npos) return;
      SetLink(arg.substr(sep + 1));
      break;
    }
    case 10:
    case 11:
    case 12:
      if (semi != std::string_view::npos) OscColor(cmd, arg);
      break;
    case 110:
    case 111:
    case 112:
      dyn_colors_[std::size_t(cmd - 110)].reset();
      break;
    default:  // 7 (working directory) and the rest: accepted, no effect
      break;
  }
}

}  // namespace vt

/*
 * Builds the on-screen key bar for the current emulation and turns taps into key or text output.
 * Layout handles the taps on the previous frame's keys, then rebuilds the list from Layer, page_
 * and mods_, and draws it. Key actions change page_ or mods_, or send through the Out callbacks,
 * which may be unset. Latched modifiers are consumed by the next key or text sent through SendKey
 * or SendText. The actions capture this, so the object must stay at its address while bar_ holds
 * them.
 */
#include "pkg/ui/softkeys/softkeys.hpp"

#include <utf8proc.h>

#include "pkg/terminal/registry/registry.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace softkeys {

using namespace terminal;
using terminal::registry::EmulationOwnsTelnet;
using terminal::registry::ParseEmulation;
using keybar::Key;

// An unknown Layer gives an empty name, which matches none of the special layers and so leads to
// the general key pages.
std::string SoftKeys::canonical() const {
  auto [name, ok] = ParseEmulation(Layer);
  return ok ? name : std::string();
}

bool SoftKeys::videotexLayer() const {
  std::string n = canonical();
  return n == "minitel" || n == "prestel" || n == "prestelplus";
}

bool SoftKeys::ibm5250Layer() const {
  std::string n = canonical();
  return n == "ibm-3179-2" || n == "ibm-3477-fc";
}

// Defined by exclusion: a known emulation that owns telnet and is not one of the two 5250 names. A
// new emulation of that sort would therefore get the 3270 keys unless it is excluded here.
bool SoftKeys::ibm3270Layer() const {
  std::string n = canonical();
  return !n.empty() && EmulationOwnsTelnet(n) && !ibm5250Layer();
}

// "auto" and "touch" behave alike: the bar shows for touch input, and in pointer mode only for the
// videotex and IBM layers. Every value other than these and "off" shows it unconditionally.
bool SoftKeys::Shown() const {
  if (Setting == "off") return false;
  if (Setting == "auto" || Setting == "touch")
    return InputMode == responsive::Input::Touch || videotexLayer() || ibm3270Layer() || ibm5250Layer();
  return true;
}

gfx::Dimensions SoftKeys::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  if (!Shown()) {
    // A modifier latched before the bar was hidden must not alter a key sent later, when no toggle
    // is visible to explain it.
    mods_ = 0;
    return {};
  }
  bar_.Style = keybar::StyleCells;
  bar_.InputMode = InputMode;
  // Clicks first, on the keys the last frame showed; then this frame shows
  // the state those actions left (another page, a latched modifier).
  bar_.Update(ctx);
  bar_.Keys = List();
  return bar_.Layout(th, ctx);
}

void SoftKeys::live() {
  if (Out.Live) Out.Live();
}

void SoftKeys::SendKey(terminal::Key k, Mod m) {
  // The latch is cleared before the callback runs, so it applies to one key only, and it is used
  // up even when Out.Key is unset.
  Mod taken = TakeMods();
  if (Out.Key) Out.Key(k, Mod(m | taken));
}

Mod SoftKeys::TakeMods() {
  Mod m = mods_;
  mods_ = 0;
  return m;
}

// Without a latched modifier the text goes out untouched. With one, a single character becomes a
// key press so that the modifier can be applied to it.
void SoftKeys::SendText(std::string_view s) {
  if (mods_ == 0) {
    if (Out.Text) Out.Text(s);
    return;
  }
  size_t i = 0;
  char32_t cp = s.empty() ? 0 : gfx::DecodeRune(s, i);
  if (s.empty() || i != s.size()) {
    // Several characters at once (an input method): text, modifier dropped.
    mods_ = 0;
    if (Out.Text) Out.Text(s);
    return;
  }
  Mod m = TakeMods();
  // Case is tested on the original character before it is lowered, so "C" with Ctrl latched is
  // sent as 'c' with Ctrl and Shift.
  if (utf8proc_isupper(utf8proc_int32_t(cp))) m |= ModShift;
  auto lower = terminal::Key(utf8proc_tolower(utf8proc_int32_t(cp)));
  if (Out.Key) Out.Key(lower, m);
}

// ---- kinds of soft key

Key SoftKeys::plain(std::string label, terminal::Key code) {
  Key k;
  k.Label = std::move(label);
  k.Run = [this, code] {
    live();
    SendKey(code, 0);
  };
  return k;
}

Key SoftKeys::text(std::string s) {
  Key k;
  k.Label = s;
  k.Run = [this, s] {
    live();
    SendText(s);
  };
  return k;
}

// Sends exactly the modifiers given. It bypasses SendKey, so a latched modifier is neither added
// nor cleared, unlike with plain().
Key SoftKeys::with(std::string label, terminal::Key code, Mod m) {
  Key k;
  k.Label = std::move(label);
  k.Run = [this, code, m] {
    live();
    if (Out.Key) Out.Key(code, m);
  };
  return k;
}

Key SoftKeys::pageTab(std::string label, int n) {
  Key k;
  k.Label = std::move(label);
  k.Active = page_ == n;
  // Only the number changes here; the new page's keys appear when List runs next. page_ is shared
  // by all layers, so page 2 is Symbols in the general set and the second function-key page in the
  // IBM sets.
  k.Run = [this, n] { page_ = n; };
  return k;
}

Key SoftKeys::toggle(std::string label, Mod bit) {
  Key k;
  k.Label = std::move(label);
  k.Active = (mods_ & bit) != 0;
  // XOR makes a second tap release the latch, and lets Ctrl and Alt be latched together.
  k.Run = [this, bit] { mods_ ^= bit; };
  return k;
}

Key SoftKeys::reveal() {
  Key k;
  k.Label = "Reveal";
  // The videotex emulations toggle concealed text on Ctrl+r.
  k.Run = [this] {
    if (Out.Key) Out.Key('r', ModCtrl);
  };
  return k;
}

std::vector<Key> SoftKeys::arrows() {
  return {plain("\u2190", KeyLeft), plain("\u2191", KeyUp), plain("\u2193", KeyDown), plain("\u2192", KeyRight)};
}

std::vector<Key> SoftKeys::digits() {
  std::vector<Key> out;
  for (const char* d : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "*", "#"}) out.push_back(text(d));
  return out;
}

namespace {
void append(std::vector<Key>& to, std::vector<Key> more) {
  for (auto& k : more) to.push_back(std::move(k));
}
}  // namespace

// ---- key sets

std::vector<Key> SoftKeys::List() {
  std::vector<Key> out;
  std::string n = canonical();
  // The videotex sets have no tabs or toggles and return early, so page_ has no effect on them.
  if (n == "minitel") {
    out = digits();
    append(out, {plain("Envoi", KeyEnter), plain("Retour", KeyPageUp), plain("R\u00E9p\u00E9tition", KeyF2),
                 plain("Guide", KeyF1), plain("Annulation", KeyEscape), plain("Sommaire", KeyHome),
                 plain("Correction", KeyBackspace), plain("Suite", KeyPageDown), plain("Cx/Fin", KeyF10)});
    append(out, arrows());
    out.push_back(reveal());
    return out;
  }
  if (n == "prestel" || n == "prestelplus") {
    out = digits();
    append(out, {text("\u00A3"), plain("Send", KeyEnter), plain("Home", KeyHome)});
    append(out, arrows());
    out.push_back(reveal());
    return out;
  }
  if (ibm3270Layer()) return ibm3270Keys();
  if (ibm5250Layer()) return ibm5250Keys();

  out = {pageTab("Keys", 0), pageTab("F1\u2013F12", 1), pageTab("Symbols", 2), toggle("Ctrl", ModCtrl),
         toggle("Alt", ModAlt)};
  std::vector<Key> page;
  if (page_ == 1) {
    // Relies on the codes from KeyF1 to KeyF12 being consecutive.
    for (int i = 0; i < 12; i++) page.push_back(plain("F" + std::to_string(i + 1), KeyF1 + i));
  } else if (page_ == 2) {
    for (const char* s : {"|", "\\", "~", "/", "-", "_", "`", "{", "}", "[", "]", "<", ">", "&", "$", "^", "="})
      page.push_back(text(s));
  } else {
    page = {plain("Esc", KeyEscape), plain("Tab", KeyTab)};
    append(page, arrows());
    append(page, {plain("Home", KeyHome), plain("End", KeyEnd), plain("PgUp", KeyPageUp),
                  plain("PgDn", KeyPageDown), plain("Del", KeyDelete)});
  }
  // front() needs a non-empty page; each branch above supplies at least one key.
  page.front().Break = true;
  append(out, std::move(page));
  return out;
}

std::vector<Key> SoftKeys::ibmKeys(const char* const tabs[3], const char* fn) {
  std::vector<Key> out = {pageTab(tabs[0], 0), pageTab(tabs[1], 1), pageTab(tabs[2], 2)};
  if (page_ == 1 || page_ == 2) {
    for (int k = 1; k <= 12; k++) {
      // The upper twelve are the lower twelve with Shift. For k = 3, page 1 is labelled 3 and
      // sends F3, while page 2 is labelled 12 + 3 = 15 and sends Shift+F3.
      Key key = with(fn + std::to_string(12 * (page_ - 1) + k), KeyF1 + (k - 1), page_ == 2 ? ModShift : Mod(0));
      key.Break = k == 1;
      out.push_back(std::move(key));
    }
    return out;
  }
  std::vector<Key> g1 = {plain("Enter", KeyEnter)};
  append(g1, ibmKeyList());
  std::vector<Key> g2 = {plain("Tab", KeyTab),   with("\u21E4", KeyTab, ModShift), plain("Home", KeyHome),
                         plain("End", KeyEnd),   plain("Ins", KeyInsert),          plain("Del", KeyDelete),
                         plain("\u232B", KeyBackspace)};
  std::vector<Key> g3 = arrows();
  for (auto* g : {&g1, &g2, &g3}) {
    // Break has to be set before append, which moves the keys out of the group.
    g->front().Break = true;
    append(out, std::move(*g));
  }
  return out;
}

std::vector<Key> SoftKeys::ibm3270Keys() {
  static const char* const tabs[3] = {"3270", "PF1\u201312", "PF13\u201324"};
  return ibmKeys(tabs, "PF");
}

std::vector<Key> SoftKeys::ibm5250Keys() {
  static const char* const tabs[3] = {"5250", "F1\u201312", "F13\u201324"};
  return ibmKeys(tabs, "F");
}

std::vector<Key> SoftKeys::ibmKeyList() {
  // The two families give the same label different codes, so the lists can't be merged: Attn is
  // Ctrl+a here but Shift+Escape on the 5250, and Clear is Shift+Escape here but Alt+c there.
  if (ibm3270Layer()) {
    return {with("Sys Req", 's', ModAlt),     with("Clear", KeyEscape, ModShift), with("Attn", 'a', ModCtrl),
            with("Erase EOF", KeyDelete, ModCtrl), with("Erase Input", 'e', ModCtrl), with("Reset", KeyEscape, 0),
            with("Dup", 'd', ModAlt),         with("PA1", KeyF1, ModAlt),         with("Field Mark", 'f', ModAlt),
            with("PA2", KeyF2, ModAlt),       with("PA3", KeyF3, ModAlt),         with("New Line", KeyEnter, ModShift)};
  }
  // Roll Down sends KeyPageUp and Roll Up sends KeyPageDown, because the 5250 names describe how
  // the text moves, not the view.
  return {with("Attn", KeyEscape, ModShift), with("SysReq", 's', ModAlt),      with("Clear", 'c', ModAlt),
          with("Print", 'p', ModCtrl),       with("Help", 'h', ModAlt),        with("Reset", KeyEscape, 0),
          with("Field Exit", KeyEnter, ModShift), with("Dup", 'd', ModAlt),   with("Roll Down", KeyPageUp, 0),
          with("Roll Up", KeyPageDown, 0),   with("Field+", 'x', ModCtrl),     with("Field\u2212", 'm', ModAlt),
          with("Erase Input", 'e', ModCtrl), with("Erase EOF", KeyDelete, ModCtrl)};
}

}  // namespace softkeys

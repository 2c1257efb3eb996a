/*
 * Answers questions about emulations from one static table and builds them through a chain of name
 * checks. ParseEmulation reduces a spelling to the table's name; the grid, telnet, built and
 * construction functions call it first and so accept aliases, while EmulationLabel and
 * ibm3270Model compare the text as given and need the canonical name. The table does not drive
 * construction: a new emulation needs a row here, a branch in NewEmulation and a matching entry in
 * EmulationBuilt, plus one in EmulationNames if the menu should list it.
 */
#include "pkg/terminal/registry/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "pkg/base/text.hpp"
#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/ibm/ibm3270.hpp"
#include "pkg/terminal/ibm/ibm5250.hpp"
#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/videotex/teletel.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::registry {

namespace {

// One row of the table. Names and aliases must be stored trimmed and in lower case, since only the
// caller's text is normalised before the comparison.
struct Emulation {
  std::string_view name;
  std::string_view label;
  int cols, rows;  // 0: the caller's default
  bool ownsTelnet;
  std::initializer_list<std::string_view> aliases;
};

const std::array<Emulation, 13>& emulations() {
  static const std::array<Emulation, 13> t = {{
      {"xterm", "xterm", 0, 0, false, {"", "ansi", "vt100", "xterm-256color"}},
      {"vt52", "VT52", 0, 0, false, {}},
      {"ansi-bbs", "PC ANSI", 80, 25, false, {"bbs", "cp437", "ansibbs", "pc-ansi", "ansi.sys"}},
      {"ansi-bbs-ice", "PC ANSI iCE", 80, 25, false, {"ice", "bbs-ice"}},
      {"minitel", "Minitel", 40, 25, false, {"cept2", "cept-2", "teletel"}},
      {"prestel", "Prestel", 40, 24, false, {"cept3", "cept-3", "viewdata", "teletext"}},
      {"prestelplus", "Prestel Plus", 40, 24, false, {"cept4", "cept-4", "prestel+", "prestel-plus"}},
      {"ibm-3278-2", "IBM 3270", 80, 25, true, {"3270", "3278", "tn3270", "ibm3270", "ibm-3270", "ibm-3278"}},
      {"ibm-3278-3", "", 80, 33, true, {}},
      {"ibm-3278-4", "", 80, 44, true, {}},
      {"ibm-3278-5", "", 132, 28, true, {}},
      {"ibm-3179-2", "IBM 5250", 80, 25, true, {"3179", "5250", "tn5250", "ibm5250", "ibm-5250"}},
      {"ibm-3477-fc", "IBM 5250 27×132", 132, 28, true, {"3477", "5250-wide"}},
  }};
  return t;
}

// Exact match on the canonical name; aliases are not consulted. The pointer refers into the static
// table, so it stays valid after the call and must not be freed.
const Emulation* find(std::string_view canonical) {
  for (const auto& e : emulations()) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

std::string normalise(std::string_view s) { return base::LowerASCII(base::TrimSpace(s)); }

}  // namespace

std::pair<std::string, bool> ParseEmulation(std::string_view name) {
  const std::string n = normalise(name);
  for (const auto& e : emulations()) {
    // Rows are tried in table order, name before aliases, so a spelling listed in two rows would
    // go to the earlier one. "TN3270" becomes "tn3270", matches an alias and yields "ibm-3278-2".
    if (e.name == n) return {std::string(e.name), true};
    for (auto a : e.aliases) {
      if (a == n) return {std::string(e.name), true};
    }
  }
  return {"", false};
}

int ibm3270Model(std::string_view canonical) {
  // The prefix takes nine characters, so a length of 10 leaves exactly one for the model digit and
  // makes index 9 valid: "ibm-3278-3" gives 3, while "ibm-3278-33" gives 0.
  if (canonical.size() == 10 && canonical.starts_with("ibm-3278-") && canonical[9] >= '2' && canonical[9] <= '5') {
    return canonical[9] - '0';
  }
  return 0;
}

std::string EmulationLabel(std::string_view canonical) {
  const Emulation* e = find(canonical);
  if (!e) return std::string(canonical);
  // Models 3 to 5 get their label from the digit; model 2 goes on to the table's "IBM 3270".
  if (int m = ibm3270Model(canonical); m >= 3) return fmt::format("IBM 3270 model {}", m);
  return std::string(e->label);
}

std::pair<int, int> EmulationGrid(std::string_view name, int defCols, int defRows) {
  auto [n, ok] = ParseEmulation(name);
  const Emulation* e = ok ? find(n) : nullptr;
  // Zero columns alone selects the defaults, and then both of them, so a row must set cols and
  // rows together.
  if (!e || e->cols == 0) return {defCols, defRows};
  return {e->cols, e->rows};
}

bool EmulationOwnsTelnet(std::string_view name) {
  auto [n, ok] = ParseEmulation(name);
  const Emulation* e = ok ? find(n) : nullptr;
  return e && e->ownsTelnet;
}

std::vector<std::string> EmulationNames() {
  // A hand-kept subset of the table in its own order: 3278 models 3 to 5 and the wide 5250 are
  // left out, though they still parse and build.
  return {"xterm", "vt52", "ansi-bbs", "ansi-bbs-ice", "prestel", "prestelplus", "minitel", "ibm-3278-2",
          "ibm-3179-2"};
}

bool EmulationBuilt(std::string_view name) {
  auto [n, ok] = ParseEmulation(name);
  // An unknown name counts as built because NewEmulation answers it with an xterm. The other names
  // must mirror the branches there, or callers would be told the wrong thing.
  return !ok || n == "xterm" || n == "vt52" || n == "prestel" || n == "prestelplus" || n == "ansi-bbs" ||
         n == "ansi-bbs-ice" || n == "minitel" || ibm3270Model(n) != 0 || n == "ibm-3179-2" || n == "ibm-3477-fc";
}

base::Result<std::shared_ptr<Emulator>> NewEmulation(std::string_view name, int cols, int rows) {
  auto [n, ok] = ParseEmulation(name);
  // Only xterm and vt52 use cols and rows; the branches below pass neither on.
  if (!ok || n == "xterm") return NewXterm(cols, rows);
  if (n == "vt52") {
    auto x = makeXterm(cols, rows, false);
    // The mode is switched before the emulator is handed out, so even the first host byte is read
    // as VT52.
    x->enterVT52();
    return std::shared_ptr<Emulator>(std::move(x));
  }
  if (n == "prestel" || n == "prestelplus") {
    PrestelOptions o;
    o.Plus = n == "prestelplus";
    return std::shared_ptr<Emulator>(NewPrestel(o));
  }
  if (n == "ansi-bbs" || n == "ansi-bbs-ice") {
    AnsiBBSOptions o;
    o.ICE = n == "ansi-bbs-ice";
    return std::shared_ptr<Emulator>(NewAnsiBBS(o));
  }
  if (n == "minitel") return std::shared_ptr<Emulator>(NewTeletel());
  // A model of 0 means this is not a 3278 name and falls through to the 5250 check.
  if (int model = ibm3270Model(n)) return std::shared_ptr<Emulator>(NewIBM3270(model));
  if (n == "ibm-3179-2" || n == "ibm-3477-fc") return std::shared_ptr<Emulator>(NewIBM5250(n == "ibm-3477-fc"));
  // A name the table knows but no package here builds: say so instead of
  // showing a stand-in.
  return base::Fail(base::Error::Wrap(
      fmt::format("the {} emulation ({}) is not available in this build", EmulationLabel(n), n), ErrEmulationNotBuilt));
}

}  // namespace terminal::registry

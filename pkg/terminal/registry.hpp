// The emulation registry: the one place that knows the emulations by name.
// It turns any accepted spelling into a canonical name, gives each its label
// and grid, says which emulations speak telnet themselves, and builds an
// emulation by name. The registry holds no state; any thread may call it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/emulator.hpp"

namespace terminal {

// An emulation the registry knows whose implementation this build lacks.
inline const base::Error ErrEmulationNotBuilt = base::Error::Sentinel("terminal: emulation not built");

// The canonical name of an accepted spelling (trimmed, lower-cased), or
// ("", false).
std::pair<std::string, bool> ParseEmulation(std::string_view name);
// The label of a canonical name; any other text comes back unchanged.
std::string EmulationLabel(std::string_view canonical);
// The grid of the named emulation; xterm, vt52 and unknown names answer the
// defaults.
std::pair<int, int> EmulationGrid(std::string_view name, int defCols, int defRows);
// True for the IBM emulations, which negotiate telnet themselves.
bool EmulationOwnsTelnet(std::string_view name);
// The menu order, as a fresh list.
std::vector<std::string> EmulationNames();
// The 3270 model (2-5) of a canonical name, 0 for any other.
int ibm3270Model(std::string_view canonical);
// Whether this build can make the named emulation.
bool EmulationBuilt(std::string_view name);
// Builds the named emulation; an unknown name builds an xterm of cols x rows.
// An emulation the registry knows but this build lacks is an error wrapping
// ErrEmulationNotBuilt that names it.
base::Result<std::shared_ptr<Emulator>> NewEmulation(std::string_view name, int cols, int rows);

// How the registry builds ANSI-BBS (ice: iCE colours) without depending on
// its library: that library installs the maker when a program links it, and
// until then ansi-bbs and ansi-bbs-ice count as not built.
using ansiBBSMaker = std::shared_ptr<Emulator> (*)(bool ice);
void setAnsiBBSMaker(ansiBBSMaker m);

}  // namespace terminal

/*
 * Checks the registry from spelling to finished emulator, then the terminal options and default
 * palette. The construction tests ask for 100 x 30, a size no fixed grid has, so an emulator that
 * wrongly took the caller's size would show up. They also cast to the concrete class, which tells
 * apart emulations that could report the same size. The options tests change shared settings and
 * read them back through currentOptions, so the order of their steps matters.
 */
#include "pkg/terminal/registry/registry.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/emuoptions.hpp"
#include "pkg/terminal/ibm/ibm3270.hpp"
#include "pkg/terminal/ibm/ibm5250.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::registry {
namespace {

TEST(Registry, ParseEmulation) {
  // Covers mixed case, surrounding blanks, aliases and names that are already canonical.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"  XTERM-256Color \t", "xterm"}, {"", "xterm"},          {"ANSI", "xterm"},
      {"vt100", "xterm"},               {"vt52", "vt52"},       {"ansi.sys", "ansi-bbs"},
      {"bbs-ice", "ansi-bbs-ice"},      {"Teletel", "minitel"}, {"viewdata", "prestel"},
      {"prestel+", "prestelplus"},      {"tn3270", "ibm-3278-2"}, {"ibm-3278-5", "ibm-3278-5"},
      {"5250", "ibm-3179-2"},           {"5250-wide", "ibm-3477-fc"},
  };
  for (const auto& [in, want] : good) {
    auto [n, ok] = ParseEmulation(in);
    EXPECT_TRUE(ok) << in;
    EXPECT_EQ(n, want) << in;
  }
  // Near misses: a model past 5, a prefix without its digit, and "ibm-3179", which stays unknown
  // although "3179" and "ibm-3179-2" are both accepted. Matching is exact, never by prefix.
  for (const char* bad : {"ibm-3278-6", "ibm-3179", "ibm-3477", "vt220", "ibm-3278-"}) {
    auto [n, ok] = ParseEmulation(bad);
    EXPECT_FALSE(ok) << bad;
    EXPECT_EQ(n, "") << bad;
  }
}

TEST(Registry, LabelsGridsTelnet) {
  EXPECT_EQ(EmulationLabel("ibm-3278-4"), "IBM 3270 model 4");
  EXPECT_EQ(EmulationLabel("ibm-3278-2"), "IBM 3270");
  // An alias is not resolved here: "bbs" comes back as it went in, not as "PC ANSI".
  EXPECT_EQ(EmulationLabel("bbs"), "bbs");
  EXPECT_EQ(EmulationLabel("ibm-3477-fc"), "IBM 5250 27×132");
  EXPECT_EQ(EmulationLabel("vt52"), "VT52");
  // The alias is resolved first, so the 3270's own 80 x 25 wins over the defaults of 100 x 30. The
  // next two cases return the defaults, for a row without a grid and for an unknown name.
  EXPECT_EQ(EmulationGrid("tn3270", 100, 30), std::pair(80, 25));
  EXPECT_EQ(EmulationGrid("vt52", 100, 30), std::pair(100, 30));
  EXPECT_EQ(EmulationGrid("nonsense", 100, 30), std::pair(100, 30));
  EXPECT_EQ(EmulationGrid("ibm-3278-5", 100, 30), std::pair(132, 28));
  EXPECT_EQ(EmulationGrid("minitel", 100, 30), std::pair(40, 25));
  EXPECT_TRUE(EmulationOwnsTelnet("tn5250"));
  EXPECT_TRUE(EmulationOwnsTelnet("ibm-3278-3"));
  EXPECT_FALSE(EmulationOwnsTelnet("prestel"));
  EXPECT_FALSE(EmulationOwnsTelnet("xterm"));
  // Pins the order as well as the content, since the list is the menu.
  EXPECT_EQ(EmulationNames(), (std::vector<std::string>{"xterm", "vt52", "ansi-bbs", "ansi-bbs-ice", "prestel",
                                                         "prestelplus", "minitel", "ibm-3278-2", "ibm-3179-2"}));
  EXPECT_EQ(ibm3270Model("ibm-3278-3"), 3);
  // One digit too many makes the name 11 characters long, so it is no model at all.
  EXPECT_EQ(ibm3270Model("ibm-3278-33"), 0);
}

TEST(Registry, NewEmulationBuildsWhatThisBuildHas) {
  // An unknown name is no error: it gives an xterm at the caller's size.
  auto x = NewEmulation("no such thing", 100, 30);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ((*x)->Size(), std::pair(100, 30));
  EXPECT_NE(dynamic_cast<terminal::xterm::xterm*>(x->get()), nullptr);

  auto v = NewEmulation("vt52", 100, 30);
  ASSERT_TRUE(v.has_value());
  // VT52 is a mode of the xterm class, so the cast succeeds and the flag tells the two apart.
  auto* vx = dynamic_cast<terminal::xterm::xterm*>(v->get());
  ASSERT_NE(vx, nullptr);
  EXPECT_TRUE(vx->vt52());
  // The engine is in VT52 mode before the first host byte: it never wraps.
  const std::string line(105, 'x');
  ASSERT_TRUE(vx->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())).has_value());
  // On a 100-column screen the 105 characters run past the edge; the cursor stays in the last
  // column, 99, of row 0 instead of moving to row 1.
  EXPECT_EQ(vx->Cursor(), std::pair(99, 0));

  auto p = NewEmulation("viewdata", 100, 30);
  ASSERT_TRUE(p.has_value());
  // The requested 100 x 30 is ignored: the grid is fixed at 40 x 24.
  EXPECT_EQ((*p)->Size(), std::pair(40, 24));
  EXPECT_TRUE((*p)->FixedGrid().has_value());
  auto pp = NewEmulation("prestel-plus", 100, 30);
  ASSERT_TRUE(pp.has_value());

  auto m = NewEmulation("Teletel", 100, 30);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->Size(), std::pair(40, 25));
  EXPECT_TRUE((*m)->FixedGrid().has_value());
  // The connection letter on the status row answers the session.
  (*m)->SetConnected(true);
  EXPECT_EQ((*m)->Cell(38, 0).Text, "C");
  EXPECT_TRUE(EmulationBuilt("minitel"));

  // The list holds copies of the results, but each copy shares its emulator with the original, so
  // Close reaches the same objects.
  for (auto& e : {x, v, p, pp, m}) (*e)->Close();
}

TEST(Registry, BuildsTheIBM5250Variants) {
  // Each variant is asked for once by alias and once by canonical name; both must give the same
  // width.
  struct {
    const char* name;
    bool wide;
  } cases[] = {{"5250", false}, {"ibm-3179-2", false}, {"3477", true}, {"ibm-3477-fc", true}};
  for (const auto& c : cases) {
    auto e = NewEmulation(c.name, 100, 30);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_TRUE(EmulationBuilt(c.name)) << c.name;
    auto* ibm = dynamic_cast<IBM5250*>(e->get());
    ASSERT_NE(ibm, nullptr) << c.name;
    EXPECT_EQ(ibm->wide(), c.wide);
    // The size lives in two places, the registry's table and the emulator itself. This catches a
    // change made to only one of them.
    EXPECT_EQ((*e)->Size(), EmulationGrid(c.name, 100, 30)) << c.name;
    (*e)->Close();
  }
}

TEST(Registry, BuildsTheIBM3270Models) {
  // The "tn3270" alias must land on model 2; the other names carry their model in the last digit.
  struct {
    const char* name;
    int model;
  } cases[] = {{"tn3270", 2}, {"ibm-3278-2", 2}, {"ibm-3278-3", 3}, {"ibm-3278-4", 4}, {"ibm-3278-5", 5}};
  for (const auto& c : cases) {
    auto e = NewEmulation(c.name, 100, 30);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_TRUE(EmulationBuilt(c.name)) << c.name;
    auto* ibm = dynamic_cast<IBM3270*>(e->get());
    ASSERT_NE(ibm, nullptr) << c.name;
    EXPECT_EQ(ibm->model(), c.model);
    EXPECT_EQ((*e)->Size(), EmulationGrid(c.name, 100, 30)) << c.name;
    (*e)->Close();
  }
}

Options opts(int scrollback, std::string palette) {
  Options o;
  o.Scrollback = scrollback;
  o.Palette = std::move(palette);
  return o;
}

TEST(Options, SetOptionsWarnings) {
  // 50 is below the minimum of 100, so it is replaced by 10000 with one warning rather than being
  // raised to the nearest bound.
  auto w = SetOptions(opts(50, ""));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "the history must be between 100 and 200000 lines; using 10000");
  EXPECT_EQ(currentOptions()->Scrollback, 10000);
  // The upper bound itself is accepted without a warning.
  EXPECT_TRUE(SetOptions(opts(200000, "")).empty());
  EXPECT_EQ(currentOptions()->Scrollback, 200000);
  // A scrollback of 0 raises no warning, so the one entry is about the palette.
  w = SetOptions(opts(0, "Tango"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "there is no palette \"Tango\"; using xterm");
  EXPECT_EQ(currentOptions()->Palette, "xterm");
  // Both settings are bad here: the history warning comes first and the palette's second, with the
  // quote inside the name escaped.
  w = SetOptions(opts(7, "a\"b"));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "there is no palette \"a\\\"b\"; using xterm");
  SetOptions(opts(0, "solarized"));
  EXPECT_EQ((*currentOptions()->palette)[0], (NRGBA{0x07, 0x36, 0x42, 0xFF}));
  EXPECT_EQ(currentOptions()->colours->Fg, (NRGBA{0x83, 0x94, 0x96, 0xFF}));
  // Default options undo the solarized palette, including its own foreground and background
  // colours, so later tests do not inherit it.
  SetOptions(Options{});
  EXPECT_EQ(currentOptions()->Scrollback, 10000);
  EXPECT_FALSE(currentOptions()->colours.has_value());
}

TEST(Options, DefaultPalette) {
  const auto& p = defaultPalette();
  // Entries 16 to 231 form a 6 x 6 x 6 cube, indexed 16 + 36r + 6g + b. 196 is 16 + 36 × 5, so red
  // is at full and the others are at zero; 16 and 231 are the black and white corners.
  EXPECT_EQ(p[196], (NRGBA{0xFF, 0, 0, 0xFF}));
  // From 232 on the greys rise by 10 from 8: 244 is 8 + 12 × 10 = 128, or 0x80, and the last, 255,
  // is 8 + 23 × 10 = 238.
  EXPECT_EQ(p[244], (NRGBA{0x80, 0x80, 0x80, 0xFF}));
  EXPECT_EQ(p[16], (NRGBA{0, 0, 0, 0xFF}));
  EXPECT_EQ(p[231], (NRGBA{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(p[232], (NRGBA{8, 8, 8, 0xFF}));
  EXPECT_EQ(p[255], (NRGBA{238, 238, 238, 0xFF}));
  EXPECT_EQ(p[4], (NRGBA{0, 0, 0xEE, 0xFF}));
  GraphicsPolicy g = graphicsPolicy();
  EXPECT_TRUE(g.Sixel && g.Kitty);
}

TEST(Registry, BuildsAnsiBBS) {
  for (const char* name : {"ansi-bbs", "bbs", "cp437", "ansi-bbs-ice", "ice"}) {
    EXPECT_TRUE(EmulationBuilt(name)) << name;
    auto e = NewEmulation(name, 100, 30);
    ASSERT_TRUE(e) << name << ": " << e.error().Text();
    auto* a = dynamic_cast<AnsiBBS*>(e->get());
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ((*e)->Size(), (std::pair<int, int>{80, 25}));
    // The expected flag comes from the parsed name, so "ice" must turn iCE on and "cp437" must
    // leave it off.
    EXPECT_EQ(a->filter().ice(), ParseEmulation(name).first == "ansi-bbs-ice") << name;
    (*e)->Close();
  }
  EXPECT_EQ(EmulationGrid("ansi-bbs", 100, 30), (std::pair<int, int>{80, 25}));
}

}  // namespace
}  // namespace terminal::registry

// Real PC ANSI art through the ANSI-BBS emulation, compared cell
// by cell with the same art drawn by ansilove (8 x 16 pixel cells, 640 px
// wide, the VGA palette). Both sides are reduced to colour indexes: every
// colour drawn in a cell of the picture must be our cell's foreground or
// background, and a blank cell must show only its background.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/emuoptions.hpp"

namespace terminal::bbs {
namespace {

namespace fs = std::filesystem;

const char* const examples = "/usr/share/doc/ansilove/examples";
constexpr int cellW = 8, cellH = 16;

// The VGA text palette ansilove draws with, in SGR order (30 + i, bright
// 90 + i as 8 + i).
constexpr std::array<std::array<uint8_t, 3>, 16> vga = {{
    {0, 0, 0},       {170, 0, 0},    {0, 170, 0},    {170, 85, 0},   {0, 0, 170},   {170, 0, 170},
    {0, 170, 170},   {170, 170, 170}, {85, 85, 85},  {255, 85, 85},  {85, 255, 85}, {255, 255, 85},
    {85, 85, 255},   {255, 85, 255}, {85, 255, 255}, {255, 255, 255},
}};

struct Picture {
  int w = 0, h = 0;
  std::vector<int> index;  // colour index per pixel, -1 off the palette
};

Picture readPNG(const fs::path& p) {
  Picture pic;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return pic;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return pic;
  pic.w = int(img.width);
  pic.h = int(img.height);
  pic.index.resize(size_t(pic.w) * size_t(pic.h), -1);
  for (size_t i = 0; i < pic.index.size(); ++i) {
    const std::array<uint8_t, 3> c = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    auto it = std::find(vga.begin(), vga.end(), c);
    if (it != vga.end()) pic.index[i] = int(it - vga.begin());
  }
  return pic;
}

// One of our cells as colour indexes.
struct OurCell {
  int fg, bg;
  bool blank;
  std::string text;
};

int paletteIndex(const NRGBA& c, bool isDefault, int def) {
  if (isDefault) return def;
  const auto& pal = *currentOptions()->palette;
  for (int i = 0; i < 16; ++i)
    if (pal[size_t(i)] == c) return i;
  return -1;
}

OurCell fromCell(const Cell& c) {
  OurCell o{paletteIndex(c.Fg, c.FgDefault, 7), paletteIndex(c.Bg, c.BgDefault, 0), c.Text == " ", c.Text};
  if (c.Reverse) std::swap(o.fg, o.bg);
  return o;
}

// The emulation's line space as vtreplay --scrollback reads it: the
// scrollback lines, oldest first, then the screen rows.
std::vector<std::vector<OurCell>> linesOf(Emulator& e) {
  std::vector<std::vector<OurCell>> lines;
  const auto [w, h] = e.Size();
  for (int i = 0; i < e.ScrollbackLen(); ++i) {
    auto& l = lines.emplace_back();
    for (int x = 0; x < w; ++x) l.push_back(fromCell(e.ScrollbackCell(x, i)));
  }
  for (int y = 0; y < h; ++y) {
    auto& l = lines.emplace_back();
    for (int x = 0; x < w; ++x) l.push_back(fromCell(e.Cell(x, y)));
  }
  return lines;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs a program by argv and answers its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class ArtDir {
 public:
  ArtDir() {
    char tmpl[] = "/tmp/bbs_art_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ArtDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Feeds art through the named emulation and through ansilove (with its
// flags) and compares them row by row. The picture rows in extraPictureRows
// have no line of ours (rows only DOS wraps into) and must be black; every
// other picture row takes our next line.
void compare(const std::string& emulation, const std::string& art, const std::vector<std::string>& ansiloveFlags,
             const std::set<int>& extraPictureRows, const std::string& label) {
  ArtDir dir;
  const fs::path ans = dir.path() / "art.ans", png = dir.path() / "art.png";
  {
    std::ofstream f(ans, std::ios::binary);
    f << art;
  }
  std::vector<std::string> argv = {"ansilove"};
  argv.insert(argv.end(), ansiloveFlags.begin(), ansiloveFlags.end());
  argv.insert(argv.end(), {ans.string(), "-o", png.string()});
  ASSERT_EQ(run(argv), 0) << "ansilove failed on " << label;
  const Picture pic = readPNG(png);
  ASSERT_EQ(pic.w, 80 * cellW) << label;
  ASSERT_GT(pic.h, 0) << label;

  AnsiBBSOptions o;
  o.ICE = emulation == "ansi-bbs-ice";
  std::shared_ptr<Emulator> e = NewAnsiBBS(o);
  // Nobody answers the host here: closed first, replies are dropped.
  e->Close();
  ASSERT_TRUE(e->Write({reinterpret_cast<const uint8_t*>(art.data()), art.size()}));
  const auto lines = linesOf(*e);

  const int rows = pic.h / cellH;
  int ourLine = 0, compared = 0, failures = 0;
  for (int r = 0; r < rows; ++r) {
    const bool extra = extraPictureRows.contains(r);
    if (!extra && ourLine >= int(lines.size())) {
      ADD_FAILURE() << label << ": the picture has more rows than our " << lines.size() << " lines";
      return;
    }
    for (int c = 0; c < 80; ++c) {
      std::set<int> seen;
      for (int y = r * cellH; y < (r + 1) * cellH; ++y)
        for (int x = c * cellW; x < (c + 1) * cellW; ++x) seen.insert(pic.index[size_t(y) * size_t(pic.w) + size_t(x)]);
      if (extra) {
        // A row only DOS wraps into: nothing drawn there but black.
        EXPECT_EQ(seen, std::set<int>{0}) << label << " row " << r << " col " << c;
        continue;
      }
      const OurCell& o = lines[size_t(ourLine)][size_t(c)];
      bool ok = o.fg >= 0 && o.bg >= 0;
      for (int i : seen) ok = ok && (i == o.bg || (!o.blank && i == o.fg));
      compared++;
      if (!ok && ++failures <= 10) {
        std::string got;
        for (int i : seen) got += std::to_string(i) + " ";
        ADD_FAILURE() << label << " row " << r << " (our line " << ourLine << ") col " << c << ": picture colours "
                      << got << "but our cell is fg " << o.fg << " bg " << o.bg << " text \"" << o.text << "\"";
      }
    }
    if (!extra) ourLine++;
  }
  EXPECT_EQ(failures, 0) << label << ": " << failures << " of " << compared << " cells differ";
  // Below the art our lines are empty.
  for (size_t l = size_t(ourLine); l < lines.size(); ++l)
    for (const auto& o : lines[l]) ASSERT_TRUE(o.blank && o.bg == 0) << label << " line " << l;
}

std::string cutAtSauce(std::string s) {
  if (auto i = s.find('\x1A'); i != std::string::npos) s.resize(i);
  return s;
}

struct ArtCase {
  const char* name;
  const char* file;  // under the examples folder
  std::set<int> extraRows;
};

void PrintTo(const ArtCase& c, std::ostream* os) { *os << c.name; }

class Art : public testing::TestWithParam<ArtCase> {};

TEST_P(Art, MatchesAnsilove) {
  const auto& c = GetParam();
  const fs::path p = fs::path(examples) / c.file;
  ASSERT_TRUE(fs::exists(p)) << p << " is missing: scripts/install-deps installs ansilove";
  compare("ansi-bbs", cutAtSauce(readFile(p)), {}, c.extraRows, c.file);
}

// cl!-al02.ans fills all 80 columns of its 25th row before CR LF: DOS (and
// ansilove) has wrapped already and leaves an empty row, while the xterm
// defers the wrap; its later rows are one lower in the picture.
INSTANTIATE_TEST_SUITE_P(Examples, Art,
                         testing::Values(ArtCase{"bs_alove", "burps/bs-alove.ans", {}},
                                         ArtCase{"bs_ansilove", "burps/bs-ansilove.ans", {}},
                                         ArtCase{"cl_al02", "cleaner/cl!-al02.ans", {25}},
                                         ArtCase{"cl_al05", "cleaner/cl!-al05.ans", {}},
                                         ArtCase{"n_silove", "nail/n-silove.ans", {}}),
                         [](const testing::TestParamInfo<ArtCase>& i) { return std::string(i.param.name); });

// Every examples file is in the table.
TEST(Art, AllExamplesCovered) {
  int n = 0;
  for (const auto& d : fs::recursive_directory_iterator(examples))
    if (d.path().extension() == ".ans") n++;
  EXPECT_EQ(n, 5);
}

// iCE colours against ansilove -i: every foreground (normal and bold) on
// every background (with and without blink), in shade and letter cells.
// Only SGR 0, 1, 5, 30-37 and 40-47, the ones ansilove reads in this mode.
TEST(Art, IceColoursMatchAnsilove) {
  std::string art;
  for (int blink = 0; blink < 2; ++blink) {
    for (int bg = 0; bg < 8; ++bg) {
      for (int bold = 0; bold < 2; ++bold) {
        for (int fg = 0; fg < 8; ++fg) {
          art += "\x1b[0";
          if (bold) art += ";1";
          if (blink) art += ";5";
          art += ";" + std::to_string(30 + fg) + ";" + std::to_string(40 + bg) + "m\xB1" + char('A' + fg) + " ";
        }
      }
      art += "\x1b[0m\r\n";
    }
  }
  compare("ansi-bbs-ice", art, {"-i"}, {}, "ice fixture");
}

}  // namespace
}  // namespace terminal::bbs

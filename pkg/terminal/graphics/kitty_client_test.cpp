// The protocol against real clients: chafa's kitty output and a PNG made by
// ImageMagick, sent as host output through the engine and the protocol.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"

namespace terminal::graphics {
namespace {

using namespace kittytest;

// The standard output of a shell command (bounded by `timeout`), or
// nothing when it fails.
std::optional<std::string> run(const std::string& cmd) { return qdtest::CommandOutput("timeout 30 " + cmd); }

class KittyClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("kitty_client_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    png_ = (dir_ / "gradient.png").string();
    // 37 x 23: neither side a whole number of cells.
    ASSERT_TRUE(run("convert -size 37x23 gradient:red-blue -depth 8 " + png_)) << "ImageMagick convert is needed";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string png_;
};

TEST_F(KittyClient, ChafaPlacesTheImageAndMovesTheCursor) {
  auto out = run("chafa -f kitty --animate off --size 10x5 " + png_ + " </dev/null");
  ASSERT_TRUE(out) << "chafa is needed (scripts/install-deps)";
  ASSERT_TRUE(out->starts_with("\x1b_G")) << "not kitty graphics output";
  // Where chafa's own command says the image goes (it chooses c and r).
  const size_t semi = out->find_first_of(";\x1b", 3);
  auto cmd = parseKitty(std::string_view(*out).substr(3, semi - 3));
  ASSERT_TRUE(cmd);
  const int64_t c = cmd->get('c'), r = cmd->get('r');
  ASSERT_GT(c, 0);
  ASSERT_GT(r, 0);

  Rig t;
  t.feed("\x1b[3;5H");  // cursor at column 4, row 2
  t.feed(*out);
  EXPECT_EQ(t.take(), "");  // chafa sends neither i nor I: nothing to answer
  EXPECT_FALSE(t.k.state().pending.has_value());
  ASSERT_EQ(t.k.state().images.size(), 1u);
  const kimage& im = t.k.state().images.begin()->second;
  EXPECT_EQ(im.id, kittyAutoBase + 1);
  EXPECT_EQ(im.img.Width(), cmd->get('s'));
  EXPECT_EQ(im.img.Height(), cmd->get('v'));
  // The gradient runs from red at the top to blue at the bottom.
  const NRGBA top = im.img.At(im.img.Width() / 2, 0), bottom = im.img.At(im.img.Width() / 2, im.img.Height() - 1);
  EXPECT_GT(top.R, 200);
  EXPECT_LT(top.B, 60);
  EXPECT_GT(bottom.B, 200);
  EXPECT_LT(bottom.R, 60);

  ASSERT_EQ(t.shown().size(), 1u);
  const placed& p = *t.shown()[0];
  EXPECT_EQ(p.col, 4);
  EXPECT_EQ(p.line, 2);
  EXPECT_EQ(p.cols, c);
  EXPECT_EQ(p.rows, r);
  EXPECT_EQ(p.size, (Point{int(c) * 10, int(r) * 20}));
  // The cursor went to the image's last row just right of it; chafa's own
  // line feed then took it one row down.
  EXPECT_EQ(t.cursor(), (std::pair{int(4 + c), int(2 + r - 1 + 1)}));
  auto g = t.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Col, 4);
  EXPECT_EQ(g[0].Line, 2);
}

TEST_F(KittyClient, DirectPNGTransmission) {
  auto png = run("cat " + png_);
  auto rgba = run("convert " + png_ + " -depth 8 rgba:-");
  ASSERT_TRUE(png && rgba);
  ASSERT_EQ(rgba->size(), size_t(37 * 23 * 4));

  // Chunked as clients do: 4096 base64 characters a chunk.
  const std::string data = b64(*png);
  std::string host = "\x1b[2;3H";
  for (size_t i = 0; i < data.size(); i += 4096) {
    const bool more = i + 4096 < data.size();
    host += "\x1b_G";
    host += i == 0 ? "a=T,f=100,i=31," : "";
    host += more ? "m=1" : "m=0";
    host += ";" + data.substr(i, 4096) + "\x1b\\";
  }
  Rig t;
  t.feed(host);
  EXPECT_EQ(t.take(), "\x1b_Gi=31;OK\x1b\\");
  const kimage* im = t.image(31);
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->img.Width(), 37);
  ASSERT_EQ(im->img.Height(), 23);
  for (int y = 0; y < 23; y++) {
    for (int x = 0; x < 37; x++) {
      const uint8_t* want = reinterpret_cast<const uint8_t*>(rgba->data()) + (size_t(y) * 37 + x) * 4;
      ASSERT_EQ(im->img.At(x, y), (NRGBA{want[0], want[1], want[2], want[3]})) << x << "," << y;
    }
  }
  ASSERT_EQ(t.shown().size(), 1u);
  const placed& p = *t.shown()[0];
  EXPECT_EQ(p.col, 2);
  EXPECT_EQ(p.line, 1);
  EXPECT_EQ(p.cols, 4);  // 37 pixels over 10-pixel cells
  EXPECT_EQ(p.rows, 2);  // 23 over 20
  EXPECT_EQ(p.size, (Point{37, 23}));
  EXPECT_EQ(t.cursor(), (std::pair{6, 2}));
  auto g = t.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Image->Width, 37);
  EXPECT_EQ(pixel(*g[0].Image, 36, 22), im->img.At(36, 22));
}

TEST_F(KittyClient, PNGWithAlphaStaysStraight) {
  const std::string path = (dir_ / "alpha.png").string();
  ASSERT_TRUE(run("convert -size 5x3 'xc:rgba(200,100,50,0.5)' -depth 8 PNG32:" + path));
  auto png = run("cat " + path);
  auto rgba = run("convert " + path + " -depth 8 rgba:-");
  ASSERT_TRUE(png && rgba);
  Rig t;
  t.cmd("a=t,f=100,i=4,q=2", b64(*png));
  const kimage* im = t.image(4);
  ASSERT_NE(im, nullptr);
  const auto* want = reinterpret_cast<const uint8_t*>(rgba->data());
  EXPECT_EQ(im->img.At(4, 2), (NRGBA{want[0], want[1], want[2], want[3]}));
  EXPECT_EQ(im->img.At(4, 2).R, 200);  // not premultiplied
}

}  // namespace
}  // namespace terminal::graphics

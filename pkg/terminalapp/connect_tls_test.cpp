// The connect page's TLS box and rows, used as a person would (the box
// clicked, the CA file typed into its row, Return there), against a real
// `openssl s_server` on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "drivekit/trust/testsupport/pkifixture.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;

class ConnectTLS : public trust::testing::SServerTest {
 protected:
  void frame() {
    auto ctx = w.Begin({1000, 760});
    a->Layout(ctx);
    w.End();
  }
  template <class F>
  bool frameUntil(F cond) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void click(gfx::Tag t) {
    for (auto& ar : w.Router.Areas())
      if (ar.Tag == t) {
        w.Click((ar.Bounds.Min.X + ar.Bounds.Max.X) / 2, (ar.Bounds.Min.Y + ar.Bounds.Max.Y) / 2);
        return;
      }
    ADD_FAILURE() << "not on the page";
  }
  // Ticks the TLS box, types the bare address, the port and, when given,
  // the CA file into its row, and presses Return in the last field typed.
  void fill(const std::string& ca) {
    frame();
    frame();  // the caret is in the address field
    w.Type("127.0.0.1");
    click(page().tlsOn.Click.Target());
    frame();
    click(page().port.Target());
    frame();
    w.Type(std::to_string(server.port()));
    frame();
    if (!ca.empty()) {
      click(page().tlsCA.Target());
      frame();
      w.Type("  " + ca + " ");
      frame();
    }
    w.Key("⏎");
  }
  connectPage& page() { return *a->tabs[0]->page; }

  std::unique_ptr<App> a = App::New();
  gfx::TestWindow w;
};

TEST_F(ConnectTLS, TheCARowIsTrustedThroughTheBox) {
  page().emulation = "xterm";
  fill(pki.caCert);
  tab& t = *a->tabs[0];
  ASSERT_TRUE(frameUntil([&] { return bool(t.view) || !t.page->err.empty(); }));
  ASSERT_TRUE(t.view) << t.page->err;
  EXPECT_TRUE(t.tgt.TLS);
  EXPECT_EQ(t.tgt.TLSCAFile, pki.caCert);
  EXPECT_EQ(t.view->Title, "telnet 127.0.0.1:" + std::to_string(server.port()) + " over TLS — encrypted");
  a->closeAll();
}

TEST_F(ConnectTLS, WithoutTheCARowTheSentenceNamesTheCertificate) {
  page().emulation = "xterm";
  fill("");
  connectPage& p = page();
  ASSERT_TRUE(frameUntil([&] { return !p.busy && !p.err.empty(); }));
  EXPECT_TRUE(p.err.starts_with("Couldn't connect to 127.0.0.1:" + std::to_string(server.port()) + ": ")) << p.err;
  EXPECT_NE(p.err.find("certificate"), std::string::npos) << p.err;
  EXPECT_FALSE(a->tabs[0]->view);
  EXPECT_TRUE(p.tlsOn.Value);  // the page stays as it was
}

}  // namespace
}  // namespace terminalapp

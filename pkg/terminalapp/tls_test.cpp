// telnets targets against a real `openssl s_server`: the TLS settings of the
// target reach the dial, and each kind of failure ends as the page's
// sentence.
#include <gtest/gtest.h>

#include <thread>

#include "drivekit/trust/testsupport/pkifixture.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;

// Draws the app in a test window until cond holds, testing cond after each frame so that changes
// made by Layout count; false after 30 s. The pause leaves other threads time to work between
// frames.
template <class F>
bool frameUntil(App& a, F cond) {
  gfx::TestWindow w;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto ctx = w.Begin({1000, 760});
    a.Layout(ctx);
    w.End();
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TLSTargets : public trust::testing::SServerTest {
 protected:
  target tlsTarget() {
    auto t = parseAddress("telnets://127.0.0.1:" + std::to_string(server.port()) + "?emulation=xterm", "prestel", false);
    // A parse failure is recorded without ending the test, which then goes on with an empty
    // target.
    EXPECT_TRUE(t);
    return t.value_or(target{});
  }
  // Connects the first tab and waits for the attempt's end.
  std::string attempt(App& a, const target& t) {
    a.connect(a.tabs[0]->id, t);
    connectPage& p = *a.tabs[0]->page;
    // A timeout is recorded as a failure, and err is still returned as it stands.
    EXPECT_TRUE(frameUntil(a, [&] { return !p.busy; }));
    return p.err;
  }
};

// The target sets neither a CA file nor the skip flag. Only the two ends of the sentence and the
// word "certificate" are checked, so the wording between them may vary.
TEST_F(TLSTargets, UnknownAuthorityIsRefusedWithTheSentence) {
  auto a = App::New();
  std::string err = attempt(*a, tlsTarget());
  std::string head = "Couldn't connect to 127.0.0.1:" + std::to_string(server.port()) + ": ";
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(err.ends_with(". Check the server name and port.")) << err;
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  EXPECT_FALSE(a->tabs[0]->view);
}

TEST_F(TLSTargets, TheTargetsCAFileIsTrusted) {
  auto a = App::New();
  target t = tlsTarget();
  t.TLSCAFile = pki.caCert;
  EXPECT_EQ(attempt(*a, t), "");
  // Ends the test when there is no view, because the next line dereferences it.
  ASSERT_TRUE(a->tabs[0]->view);
  EXPECT_EQ(a->tabs[0]->view->Title, "telnet 127.0.0.1:" + std::to_string(server.port()) + " over TLS — encrypted");
  a->closeAll();
}

TEST_F(TLSTargets, SkipVerificationConnects) {
  auto a = App::New();
  target t = tlsTarget();
  t.TLSSkipVerify = true;
  EXPECT_EQ(attempt(*a, t), "");
  EXPECT_TRUE(a->tabs[0]->view);
  a->closeAll();
}

// The file's name in the sentence shows that the CA file was the cause, not a refused certificate.
TEST_F(TLSTargets, UnreadableCAFileFailsBeforeDialling) {
  auto a = App::New();
  target t = tlsTarget();
  t.TLSCAFile = pki.dir.file("no-such-ca.pem");
  std::string err = attempt(*a, t);
  EXPECT_TRUE(err.starts_with("Couldn't connect to 127.0.0.1:")) << err;
  EXPECT_NE(err.find("no-such-ca.pem"), std::string::npos) << err;
}

}  // namespace
}  // namespace terminalapp

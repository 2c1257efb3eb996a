// The saved list and the edit form of the connect page, frame by frame in a
// window stand-in: over a real store file through a test host, and through
// the App's own tabSaved.
#include "pkg/terminalapp/savedlist.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivekit/vault/jsonbackend.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/connect.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/terminalapp/saved/testsupport/scratch.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {

// Readable failures: the fields, not the bytes.
void PrintTo(const savedConn& c, std::ostream* os) {
  *os << "{id=" << c.ID << " name=" << c.Name << " host=" << c.Host << " port=" << c.Port << " emu=" << c.Emulation
      << " full=" << c.FullSpeed << " ws=" << c.WebSocket << " tls=" << c.TLS << " ca=" << c.TLSCAFile
      << " skip=" << c.TLSSkipVerify << " cert=" << c.TLSClientCert << " key=" << c.TLSClientKey << "}";
}

namespace {

using namespace std::chrono_literals;
// The page on its own and the whole App are drawn at this one size, so an area or a text looked up
// after a frame comes from the same window size in both kinds of test.
constexpr gfx::Point kSize{1000, 900};

// A host over a real store file, recording what is opened.
class StoreHost final : public savedHost {
 public:
  // The store has to open for a test to work: if it doesn't, store stays null, and the methods
  // below use it without a null test.
  explicit StoreHost(std::string path) {
    auto s = openSavedStore(path);
    if (s) store = std::move(*s);
  }
  // done runs before this returns, so a click on the confirming button has its full effect within
  // the frame that delivers it. With refuseDelete set the store isn't called at all and the record
  // stays on file.
  void deleteConn(const std::string& id, std::function<void(base::Error)> done) override {
    done(refuseDelete ? refuseDelete : store->remove(base::Deadline(), id));
  }
  void openSaved(const savedConn& c) override { opened.push_back(c); }
  void importPicked() override { ++imports; }
  void shareSaved(const savedConn& c) override { shared.push_back(c); }
  // base is the record the form was filled from, passed on as null for a new connection. The store
  // compares against it and reports through o.current, which the page needs to say what another
  // window did. The outcome is handed over before the call returns.
  void saveConn(const savedConn& c, std::optional<savedConn> base, std::function<void(SaveOutcome)> done) override {
    SaveOutcome o;
    auto id = store->save(base::Deadline(), c, base ? &*base : nullptr, &o.current);
    if (!id) o.err = id.error();
    done(std::move(o));
  }
  // Only keeps the question. Nothing runs until answer() is called, so a test can look at the form
  // and the file while the user is still being asked.
  void choose(std::string title, std::string message, std::vector<dialogAction> actions, std::string) override {
    asked = {std::move(title), std::move(message), std::move(actions)};
  }
  // Reads the store at each call, so tests see what is on file and not what the page remembers. A
  // failed read gives an empty list.
  std::vector<savedConn> savedConns() override {
    auto l = store->list(base::Deadline());
    return l ? *l : std::vector<savedConn>{};
  }
  base::Error openError() override { return {}; }

  std::unique_ptr<savedStore> store;
  std::vector<savedConn> opened, shared;
  int imports = 0;
  base::Error refuseDelete;
  struct Question {
    std::string title, message;
    std::vector<dialogAction> actions;
  };
  std::optional<Question> asked;
  // Runs the asked question's action of that label, as the dialog would.
  bool answer(const std::string& label) {
    if (!asked) return false;
    for (auto& a : asked->actions)
      if (a.Label == label) {
        // The action is copied and the question cleared before it runs: reset() destroys the
        // vector that a points into, and an action that asks again would otherwise have its new
        // question wiped.
        auto run = a.Run;
        asked.reset();
        if (run) run();
        return true;
      }
    return false;
  }
};

// Members are destroyed in reverse order, so dir comes first: the scratch folder is still there
// while the page, which owns the host and its store, is taken down. submitted likewise outlives
// the page whose callback fills it.
struct Rig {
  qdtest::Scratch dir;
  std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  std::vector<target> submitted;
  connectPage page{[this](const target& t) { submitted.push_back(t); }};
  // Owned by page.saved.host; this is a second pointer to it that gives the tests the host's own
  // members.
  StoreHost* host = nullptr;
  gfx::TestWindow w;
  responsive::Input in = responsive::Input::Pointer;

  Rig() {
    // Set before the store is opened below, so a keychain lookup ends in this error and not in the
    // keychain of whoever runs the tests.
    savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> { return base::Fail("no keychain here"); };
    auto h = std::make_unique<StoreHost>(dir.path + "/s.json");
    host = h.get();
    page.saved.host = std::move(h);
  }
  // Returns the ID the store gave the record, which the rows are looked up by, or an empty string
  // when the save failed.
  std::string add(savedConn c) {
    auto id = host->store->save(base::Deadline(), c);
    return id ? *id : "";
  }
  // Clicks and keys queued since the last frame are handled in this Layout, and the router's areas
  // and w.Ops then describe this frame. A change made by a click may therefore need one more frame
  // to be drawn, which is why many tests call this twice.
  void frame() {
    auto ctx = w.Begin(kSize);
    page.Layout(*th, in, ctx);
    w.End();
  }
  // Null when the tag wasn't laid out in the last frame. Use the pointer before the next frame,
  // which lays out new areas.
  const gfx::Router::Area* area(gfx::Tag t) const {
    for (auto& a : w.Router.Areas())
      if (a.Tag == t) return &a;
    return nullptr;
  }
  bool shown(gfx::Tag t) const { return area(t) != nullptr; }
  void click(gfx::Tag t, int times = 1) {
    const gfx::Router::Area* a = area(t);
    // A failed ASSERT leaves click() only; the calling test goes on, with the failure recorded.
    ASSERT_TRUE(a) << "no such area on the page";
    float x = (a->Bounds.Min.X + a->Bounds.Max.X) / 2.f, y = (a->Bounds.Min.Y + a->Bounds.Max.Y) / 2.f;
    for (int i = 0; i < times; ++i) {
      // The pointer source follows the page's input mode, as the rows open on one tap by touch but
      // need a double click by mouse. Presses follow each other with no pause, so times = 2 counts
      // as a double click.
      auto src = in == responsive::Input::Touch ? gfx::Source::Touch : gfx::Source::Mouse;
      w.Press(x, y, gfx::ButtonPrimary, 0, src);
      w.Release(x, y, gfx::ButtonPrimary, 0, src);
    }
  }
  // Finds s inside a single drawn text of the last frame; a phrase split over two texts isn't
  // found.
  bool drawn(std::string_view s) const {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text.find(s) != std::string::npos) return true;
    return false;
  }
  savedRow& row(const std::string& id) { return page.saved.row(id); }
  // Clicks the row's Delete; the confirming buttons are laid out after it.
  void askDelete(const std::string& id) {
    click(row(id).del.Target());
    // The first frame takes the click and sets confirm, the second lays out the buttons. Without
    // the second they would have no area to click.
    frame();
    frame();
  }
};

savedConn telnet(std::string name, std::string host, int64_t port = 23) {
  return savedConn{.Name = std::move(name), .Host = std::move(host), .Port = port, .Emulation = "xterm"};
}

// ---- opening a row

struct OpenCase {
  // Becomes the end of the test's name, where gtest takes only letters, digits and underscores.
  std::string name;
  responsive::Input in;
  int clicks;
  bool formOpen;
  // How many opens the host must have seen by the end, not per click: a double click counts as
  // one.
  size_t opened;
};

class OpenRowTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRowTest, Opens) {
  const OpenCase& c = GetParam();
  Rig r;
  r.in = c.in;
  std::string id = r.add(telnet("Home", "h.example"));
  r.frame();
  if (c.formOpen) {
    r.click(r.page.saved.add.Target());
    r.frame();
    ASSERT_TRUE(r.page.saved.editing);
    r.frame();
    // The rows are not laid out under the form: the click goes to the
    // row's area of the last list frame, which no longer exists.
  }
  // click() records a failure for a tag without an area, so the WhileEditing case has to skip it
  // here.
  if (r.shown(r.row(id).open.Target())) r.click(r.row(id).open.Target(), c.clicks);
  // The first frame delivers the clicks; a second would bring out an open reported twice.
  r.frame();
  r.frame();
  ASSERT_EQ(r.host->opened.size(), c.opened);
  if (c.opened) {
    EXPECT_EQ(r.host->opened[0].Host, "h.example");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenRowTest,
    ::testing::Values(OpenCase{"PointerSingleClick", responsive::Input::Pointer, 1, false, 0},
                      OpenCase{"PointerDoubleClick", responsive::Input::Pointer, 2, false, 1},
                      OpenCase{"TouchTap", responsive::Input::Touch, 1, false, 1},
                      OpenCase{"WhileEditing", responsive::Input::Pointer, 2, true, 0}),
    [](const auto& info) { return info.param.name; });

// While the form is open, a click that reached a row's area is ignored.
TEST(SavedList, RowClicksIgnoredWhileTheFormIsOpen) {
  Rig r;
  std::string id = r.add(telnet("Home", "h.example"));
  r.frame();
  r.click(r.row(id).open.Target(), 2);  // delivered at the next frame
  // The form opens after the clicks are queued and before a frame delivers them. The clicks were
  // aimed at the row's area from the frame before, so only the page's own check can drop them.
  r.page.startEdit(savedConn{});
  r.frame();
  EXPECT_TRUE(r.host->opened.empty());
}

// ---- adding and editing

TEST(SavedList, AddTakesThePageFieldsAndSavesUnderTheHost) {
  Rig r;
  r.frame();
  // The scheme is typed in the address and the port in its own field; the save has to join them
  // into host "h" and port 2323.
  setText(r.page.address, "telnet://h");
  setText(r.page.port, "2323");
  r.page.emulation = "prestel";
  r.click(r.page.saved.add.Target());
  r.frame();
  ASSERT_TRUE(r.page.saved.editing);
  r.frame();
  EXPECT_TRUE(r.drawn("Add a Connection"));
  // With the name left empty, label() falls back to the host, which is why the saved record is
  // called "h" further down.
  EXPECT_EQ(r.page.saved.name.Text(), "");
  EXPECT_EQ(r.page.address.Text(), "telnet://h");
  EXPECT_EQ(r.page.port.Text(), "2323");
  EXPECT_EQ(r.page.emulation, "prestel");
  r.click(r.page.saved.save.Target());
  r.frame();
  EXPECT_FALSE(r.page.saved.editing) << r.page.err;
  auto l = r.host->savedConns();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].label(), "h");
  EXPECT_EQ(l[0].Port, 2323);
  EXPECT_EQ(l[0].Emulation, "prestel");
  r.frame();
  EXPECT_TRUE(r.drawn("h:2323 · Prestel"));
  // A finished save empties the address, so the next connection doesn't start from the one just
  // stored.
  EXPECT_TRUE(r.page.address.Text().empty());
}

TEST(SavedList, EnterInTheNameSaves) {
  Rig r;
  r.frame();
  // An empty savedConn stands for a new connection, and startEdit then leaves the typed address
  // alone: the record below has this host.
  setText(r.page.address, "bbs.example");
  r.page.startEdit(savedConn{});
  r.frame();
  // The frame above lays out the name field before it gets the focus. What is typed goes to the
  // focused field when the next frame runs.
  r.w.Router.Focus(r.page.saved.name.Target());
  r.w.Type("My BBS");
  r.frame();
  EXPECT_EQ(r.page.saved.name.Text(), "My BBS");
  r.w.Key("⏎");
  r.frame();
  EXPECT_FALSE(r.page.saved.editing) << r.page.err;
  auto l = r.host->savedConns();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Name, "My BBS");
  EXPECT_EQ(l[0].Host, "bbs.example");
}

struct EditCase {
  std::string name;
  savedConn conn;
  // The expected texts of the two fields. port is empty when the address already carries it, or
  // when a WebSocket URL says it all.
  std::string address, port;
  bool tls;
};

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, FillsTheFields) {
  const EditCase& c = GetParam();
  Rig r;
  std::string id = r.add(c.conn);
  r.frame();
  r.click(r.row(id).edit.Target());
  r.frame();
  ASSERT_TRUE(r.page.saved.editing);
  EXPECT_EQ(r.page.address.Text(), c.address);
  EXPECT_EQ(r.page.port.Text(), c.port);
  EXPECT_EQ(r.page.tlsOn.Value, c.tls);
  r.frame();
  EXPECT_TRUE(r.drawn("Edit Connection"));
  // Saving it unchanged keeps one record with the same fields.
  r.click(r.page.saved.save.Target());
  r.frame();
  EXPECT_FALSE(r.page.saved.editing) << r.page.err;
  auto l = r.host->savedConns();
  ASSERT_EQ(l.size(), 1u);
  // The ID comes from the store, so it is filled in before comparing. All other fields must
  // survive the way into the form's texts and back, those without a check above, such as
  // TLSCAFile, included.
  savedConn want = c.conn;
  want.ID = id;
  EXPECT_EQ(l[0], want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EditTest,
    ::testing::Values(
        EditCase{"TLSv6", {.Name = "six", .Host = "::1", .Port = 992, .Emulation = "xterm", .TLS = true, .TLSCAFile = "/ca.pem"},
                 "telnets://[::1]:992", "", true},
        EditCase{"WebSocket", {.Name = "ws", .Host = "m.example", .Port = 80, .Emulation = "minitel",
                               .WebSocket = "ws://m.example/tty"},
                 "ws://m.example/tty", "", false},
        EditCase{"TelnetPort", {.Name = "p", .Host = "p.example", .Port = 6400, .Emulation = "prestel"},
                 "p.example", "6400", false}),
    [](const auto& info) { return info.param.name; });

TEST(SavedList, CancelKeepsEmulationAndFullSpeed) {
  Rig r;
  std::string id = r.add(savedConn{.Name = "p", .Host = "p.example", .Port = 23, .Emulation = "minitel", .FullSpeed = true});
  r.frame();
  r.click(r.row(id).edit.Target());
  r.frame();
  // The form opened in the frame before; this one lays out its Cancel button so it can be clicked.
  r.frame();
  r.click(r.page.saved.cancel.Target());
  r.frame();
  EXPECT_FALSE(r.page.saved.editing);
  // Cancel empties the address but leaves the edited connection's emulation and speed on the page.
  EXPECT_EQ(r.page.emulation, "minitel");
  EXPECT_TRUE(r.page.fullSpeed.Value);
  EXPECT_TRUE(r.page.address.Text().empty());
  r.frame();
  EXPECT_TRUE(r.drawn("Saved Connections"));
  EXPECT_TRUE(r.w.Router.Focused() == r.page.address.Target());
}

TEST(SavedList, InvalidAddressKeepsTheForm) {
  Rig r;
  r.frame();
  r.page.startEdit(savedConn{});
  r.frame();
  // Emptied after the form is open, so the save fails on the address while everything else is in
  // order.
  setText(r.page.address, "");
  r.click(r.page.saved.save.Target());
  r.frame();
  ASSERT_TRUE(r.page.saved.editing);
  // Asking formTarget again on the same fields gives the error the save met, so the test doesn't
  // depend on its wording.
  auto want = r.page.formTarget();
  ASSERT_FALSE(want);
  EXPECT_EQ(r.page.err, want.error().Text());
  r.frame();
  EXPECT_TRUE(r.drawn(r.page.err));
  EXPECT_TRUE(r.host->savedConns().empty());
}

// ---- deleting

TEST(SavedList, DeleteKeepAndConfirm) {
  Rig r;
  std::string id = r.add(telnet("Home", "h.example"));
  r.frame();
  r.askDelete(id);
  EXPECT_TRUE(r.row(id).confirm);
  EXPECT_TRUE(r.drawn("Keep"));
  r.click(r.row(id).no.Target());
  r.frame();
  EXPECT_FALSE(r.row(id).confirm);
  EXPECT_EQ(r.host->savedConns().size(), 1u);

  // After Keep, the row's Delete is laid out again in this frame; askDelete needs its area.
  r.frame();
  r.askDelete(id);
  r.click(r.row(id).yes.Target());
  r.frame();
  EXPECT_TRUE(r.host->savedConns().empty());
  // The row's own state, its confirm flag included, goes away with the connection.
  EXPECT_EQ(r.page.saved.rows.count(id), 0u);
  r.frame();
  EXPECT_TRUE(r.drawn("(no connections yet)"));
}

TEST(SavedList, DeletingTheEditedConnectionClosesTheForm) {
  Rig r;
  std::string id = r.add(telnet("Home", "h.example"));
  r.frame();
  r.askDelete(id);
  savedConn c = r.host->savedConns()[0];
  r.page.startEdit(c);  // the confirmation survives: its click is on its way
  // No frame may run between startEdit and this click: it would lay out the form in place of the
  // rows, and the confirming button would have no area left.
  r.click(r.row(id).yes.Target());
  r.frame();
  EXPECT_FALSE(r.page.saved.editing);
  EXPECT_TRUE(r.host->savedConns().empty());
}

TEST(SavedList, RefusedDeleteKeepsTheConnection) {
  Rig r;
  std::string id = r.add(telnet("Home", "h.example"));
  // The page puts the row's label in front of this text and a full stop after it, as the message
  // checked below shows.
  r.host->refuseDelete = base::Error::New("read-only store");
  r.frame();
  r.askDelete(id);
  r.click(r.row(id).yes.Target());
  r.frame();
  EXPECT_EQ(r.page.err, "Couldn't delete Home: read-only store.");
  r.frame();
  EXPECT_TRUE(r.drawn("Couldn't delete Home"));
  EXPECT_TRUE(r.drawn("h.example"));
}

// ---- another window over the same store file

// The form was filled from "one"; another window deletes it, or changes it,
// before Save. Nothing is written unseen: the user is asked, the form stays,
// and only the answer writes.
TEST(SavedList, StaleFormAfterAnotherWindowsDelete) {
  Rig r;
  std::string id = r.add(telnet("one", "one.example"));
  // A second store over the same file plays the other window; the two share nothing but the file.
  auto other = openSavedStore(r.dir.path + "/s.json");
  ASSERT_TRUE(other);
  r.frame();
  r.page.startEdit(r.host->savedConns()[0]);
  // remove returns an error, so false means it worked.
  ASSERT_FALSE((*other)->remove(base::Deadline(), id));
  // Called directly, with no frame: this host answers before saveEdit returns, so the question is
  // already there.
  r.page.saveEdit();
  EXPECT_TRUE(r.page.saved.editing);
  EXPECT_EQ(r.page.err, "Not saved: another window deleted one.");
  ASSERT_TRUE(r.host->asked);
  EXPECT_EQ(r.host->asked->title, "Another window deleted one");
  EXPECT_TRUE(r.host->savedConns().empty());
  ASSERT_TRUE(r.host->answer("Save it again"));
  EXPECT_FALSE(r.page.saved.editing) << r.page.err;
  auto l = (*other)->list(base::Deadline());
  ASSERT_TRUE(l && l->size() == 1u);
  // Saving again brings the record back under its old ID and doesn't add a new one.
  EXPECT_EQ((*l)[0].ID, id);
}

TEST(SavedList, StaleFormAfterAnotherWindowsChange) {
  for (std::string answer : {"Show theirs", "Save mine"}) {
    SCOPED_TRACE(answer);
    Rig r;
    std::string id = r.add(telnet("one", "one.example"));
    auto other = openSavedStore(r.dir.path + "/s.json");
    ASSERT_TRUE(other);
    r.frame();
    savedConn filled = r.host->savedConns()[0];
    r.page.startEdit(filled);
    // Each side changes a different field, the port here and the name in the form, so the checks
    // can tell whose record was kept and whether the two were mixed.
    savedConn theirs = filled;
    theirs.Port = 2323;
    ASSERT_TRUE((*other)->save(base::Deadline(), theirs));
    setText(r.page.saved.name, "mine");
    r.page.saveEdit();
    EXPECT_EQ(r.page.err, "Not saved: another window changed one.");
    ASSERT_TRUE(r.host->asked);
    EXPECT_NE(r.host->asked->message.find("one.example:2323"), std::string::npos) << r.host->asked->message;
    // The question alone has written nothing: the file still holds the other window's record.
    EXPECT_EQ(r.host->savedConns()[0], theirs);
    ASSERT_TRUE(r.host->answer(answer));
    if (answer == "Show theirs") {
      ASSERT_TRUE(r.page.saved.editing);
      EXPECT_EQ(r.page.port.Text(), "2323");
      EXPECT_EQ(r.page.saved.name.Text(), "one");
      // Show theirs refills the form, dropping the typed name, and takes their record as the new
      // base. That is why the next save finds no conflict.
      EXPECT_EQ(r.host->savedConns()[0], theirs);
      // Saved from their settings, the save goes through.
      r.page.saveEdit();
      EXPECT_FALSE(r.page.saved.editing) << r.page.err;
    } else {
      EXPECT_FALSE(r.page.saved.editing) << r.page.err;
      auto l = (*other)->list(base::Deadline());
      ASSERT_TRUE(l && l->size() == 1u);
      EXPECT_EQ((*l)[0].Name, "mine");
      // Save mine replaces the whole record: the port goes back to 23 and the other window's 2323
      // is lost.
      EXPECT_EQ((*l)[0].Port, 23);
    }
  }
}

// ---- what a row shows

struct DetailCase {
  std::string name;
  savedConn conn;
  std::string want;
};

class DetailTest : public ::testing::TestWithParam<DetailCase> {};

TEST_P(DetailTest, Detail) { EXPECT_EQ(savedDetail(GetParam().conn), GetParam().want); }

// Port 23 is left out, while 992 is shown even with TLS. A WebSocket connection shows its URL
// whole and ignores the stored port: the last case has 23 on record and prints only the URL.
INSTANTIATE_TEST_SUITE_P(
    Rows, DetailTest,
    ::testing::Values(DetailCase{"Port23Hidden", {.Host = "h", .Port = 23, .Emulation = "xterm"}, "h · xterm"},
                      DetailCase{"TLS992Shown", {.Host = "h", .Port = 992, .Emulation = "prestel", .TLS = true}, "h:992 · Prestel"},
                      DetailCase{"OtherPort", {.Host = "h", .Port = 6502, .Emulation = "ansi-bbs"}, "h:6502 · PC ANSI"},
                      DetailCase{"WebSocketWhole",
                                 {.Host = "m", .Port = 23, .Emulation = "minitel", .WebSocket = "wss://m/x?y=1"},
                                 "wss://m/x?y=1 · Minitel"}),
    [](const auto& info) { return info.param.name; });

// ---- touch mode

TEST(SavedList, TouchTargetsAreAtLeast44dp) {
  Rig r;
  r.in = responsive::Input::Touch;
  std::string id = r.add(telnet("Home", "h.example"));
  r.frame();
  for (gfx::Tag t : {r.row(id).open.Target(), r.row(id).edit.Target(), r.row(id).del.Target(),
                     r.page.saved.add.Target()}) {
    const gfx::Router::Area* a = r.area(t);
    ASSERT_TRUE(a);
    // Only the height is compared; the width isn't checked.
    EXPECT_GE(a->Bounds.Max.Y - a->Bounds.Min.Y, 44);
  }
  EXPECT_TRUE(r.drawn("Tap a connection to open it."));
}

// ---- through the App: the store it opens, or the lack of one

template <class F>
void appFrames(App& a, gfx::TestWindow& w, F cond) {
  // Draws at least one frame, then tests cond, which so sees that frame's w.Ops; a cond that is
  // always true means exactly one more frame. After 20 s it gives up without a failure, so the
  // caller has to check the result itself.
  auto end = std::chrono::steady_clock::now() + 20s;
  do {
    auto ctx = w.Begin(kSize);
    a.Layout(ctx);
    w.End();
    if (cond()) return;
    // Leaves time for the App's background work to finish between frames.
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
}

class AppStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> { return base::Fail("no keychain here"); };
  }
  void TearDown() override { savedStorePath = path_; }
  // Copied when the fixture is built, before the test body puts in its own path, so TearDown can
  // put the original back for the next test.
  std::function<std::string()> path_ = savedStorePath;
};

TEST_F(AppStoreTest, NoConfigurationFolder) {
  // An empty path means there is nowhere to store connections: the list shows as empty, and a save
  // is refused at once, without a frame.
  savedStorePath = [] { return std::string(); };
  auto a = App::New();
  gfx::TestWindow w;
  appFrames(*a, w, [] { return true; });
  connectPage& p = *a->tabs[0]->page;
  bool listed = false;
  for (auto& t : gfx::Record(w.Ops).Texts) listed = listed || t.Text == "(no connections yet)";
  EXPECT_TRUE(listed);
  p.startEdit(savedConn{});
  setText(p.address, "h.example");
  p.saveEdit();
  EXPECT_EQ(p.err, "Couldn't save the connection: there is no place to keep them on this system.");
}

TEST_F(AppStoreTest, CorruptStoreIsShownAndNeverWritten) {
  qdtest::Scratch dir;
  std::string file = dir.path + "/terminal-connections.json";
  { std::ofstream(file) << "{ not json"; }
  ::chmod(file.c_str(), 0600);
  // Taken before the App first opens the file, so the comparison at the end covers both the
  // opening and the attempted save.
  std::string sum = qdtest::sha256File(file);
  savedStorePath = [file] { return file; };
  qdtest::LogCapture logs;
  auto a = App::New();
  gfx::TestWindow w;
  appFrames(*a, w, [&] { return a->storeLoaded; });
  // storeLoaded may turn true after the frame's texts were drawn; one more frame puts the error on
  // the page.
  appFrames(*a, w, [] { return true; });
  ASSERT_TRUE(a->storeErr);
  bool shown = false;
  for (auto& t : gfx::Record(w.Ops).Texts)
    shown = shown || (t.Text.starts_with("The saved connections can't be opened: ") &&
                      t.Text.find(file) != std::string::npos);
  EXPECT_TRUE(shown) << a->storeErr.Text();
  EXPECT_NE(logs.text().find("terminal: the saved connections can't be opened"), std::string::npos);
  connectPage& p = *a->tabs[0]->page;
  p.startEdit(savedConn{});
  setText(p.address, "h.example");
  p.saveEdit();
  EXPECT_EQ(p.err, "Couldn't save the connection: " + a->storeErr.Text() + ".");
  EXPECT_EQ(qdtest::sha256File(file), sum);
}

TEST_F(AppStoreTest, OpeningARowConnectsUnlessBusy) {
  qdtest::Scratch dir;
  std::string file = dir.path + "/c.json";
  savedStorePath = [file] { return file; };
  {
    auto s = openSavedStore(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->save(base::Deadline(), telnet("Home", "127.0.0.1", 9)));
  }
  auto a = App::New();
  std::atomic<int> dials{0};
  std::vector<std::string> addrs;
  // dial may be called on another thread, hence the lock around addrs and the atomic counter.
  std::mutex mu;
  a->dial = [&](const base::Deadline&, const std::string& addr, const std::string& term, int, int,
                const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    std::lock_guard lk(mu);
    addrs.push_back(addr + " " + term);
    ++dials;
    // Failing here keeps the test off the network and ends the attempt, which clears busy.
    return base::Fail("refused for the test");
  };
  gfx::TestWindow w;
  appFrames(*a, w, [&] { return !a->conns.empty(); });
  ASSERT_EQ(a->conns.size(), 1u);
  connectPage& p = *a->tabs[0]->page;
  // The same row is opened twice, first while the page is busy. Only the second may dial, so the
  // count has to end at 1.
  p.busy = true;
  a->tabs[0]->page->saved.host->openSaved(a->conns[0]);
  p.busy = false;
  a->tabs[0]->page->saved.host->openSaved(a->conns[0]);
  // busy alone can't tell an attempt that is over from one that never began, so the dial count is
  // awaited too.
  appFrames(*a, w, [&] { return !p.busy && dials.load() > 0; });
  EXPECT_EQ(dials.load(), 1);
  std::lock_guard lk(mu);
  ASSERT_EQ(addrs.size(), 1u);
  // The host and port are joined for the dial, and the xterm emulation is passed as the terminal
  // name XTERM-256COLOR.
  EXPECT_EQ(addrs[0], "127.0.0.1:9 XTERM-256COLOR");
}

// Another program holds the store's lock for 12 s, from before the window
// starts. The list is read at once all the same; a save waits off the UI
// thread (the page keeps drawing frames, the form says it is saving), fails
// with the lock's message after the 10 s timeout, and the next save, once
// the lock is free, goes through.
TEST_F(AppStoreTest, LockHolderNeverFreezesTheWindow) {
  qdtest::Scratch dir;
  std::string file = dir.path + "/c.json";
  savedStorePath = [file] { return file; };
  {
    auto s = openSavedStore(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->save(base::Deadline(), telnet("Home", "h.example")));
  }
  // Forked before the App exists, so the child is not copied from a process with the App's threads
  // running. It only runs flock, or exits with 127 if that can't start.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("flock", "flock", "-x", (file + ".lock").c_str(), "sleep", "12", (char*)nullptr);
    ::_exit(127);
  }
  ASSERT_GT(holder, 0);
  int fd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto until = std::chrono::steady_clock::now() + 30s;
  // Taking the lock here means the child doesn't hold it yet, so it is given back and tried again.
  // The loop ends when the attempt fails, which shows the child has it, or after 30 s. A separate
  // open of the file is enough to compete, even within one process.
  while (::flock(fd, LOCK_EX | LOCK_NB) == 0 && std::chrono::steady_clock::now() < until) {
    ::flock(fd, LOCK_UN);
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);

  auto a = App::New();
  gfx::TestWindow w;
  appFrames(*a, w, [&] { return !a->conns.empty(); });
  ASSERT_EQ(a->conns.size(), 1u) << "the list waits for the lock";
  connectPage& p = *a->tabs[0]->page;
  p.startEdit(a->conns[0]);
  setText(p.saved.name, "Renamed");
  p.saveEdit();
  // Still saving when saveEdit has returned: the wait for the lock didn't happen inside the call.
  ASSERT_TRUE(p.saved.saving);
  int frames = 0;
  bool shownSaving = false;
  appFrames(*a, w, [&] {
    ++frames;
    for (auto& t : gfx::Record(w.Ops).Texts) shownSaving = shownSaving || t.Text == "Saving…";
    return !p.saved.saving;
  });
  EXPECT_TRUE(shownSaving);
  // Ten seconds of waiting on the store's thread; a window frozen for them
  // would have drawn a handful of frames.
  EXPECT_GT(frames, 100);
  EXPECT_TRUE(p.saved.editing);
  const std::string want = "Couldn't save the connection: failed to lock json store file: " + file +
                           ".lock: another program held the lock for ";
  ASSERT_TRUE(p.err.starts_with(want)) << p.err;
  // stol reads the digits after the fixed text and stops at " ms.", giving the time really waited,
  // which may be a little over 10000.
  long ms = std::stol(p.err.substr(want.size()));
  EXPECT_GE(ms, 10000);
  EXPECT_TRUE(p.err.ends_with(" ms.")) << p.err;

  int st = 0;
  // The child ends with its sleep and lets go of the lock, so the next save can't meet it.
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  // The form stayed open with the new name in it, so this repeats the same edit; the list must
  // then hold one renamed record and not two.
  p.saveEdit();
  appFrames(*a, w, [&] { return !p.saved.saving; });
  EXPECT_FALSE(p.saved.editing) << p.err;
  ASSERT_EQ(a->conns.size(), 1u);
  EXPECT_EQ(a->conns[0].Name, "Renamed");
}

// The page names a record it can't read, with the reason.
TEST_F(AppStoreTest, UnreadableRecordIsListedWithItsReason) {
  qdtest::Scratch dir;
  std::string file = dir.path + "/c.json";
  savedStorePath = [file] { return file; };
  {
    // Written through the backend, below savedStore, to get a broken record into a file that is
    // itself in order. The store then loads and only this record is reported, unlike a file that
    // can't be parsed at all.
    auto b = vault::NewJSONBackend(file);
    ASSERT_TRUE(b);
    vault::StorageRecord rec;
    // The page names the record by the middle part of this path, t-bad.
    rec.Path = "/connections/t-bad/record";
    rec.Data = vault::SecureBytes(std::string_view("{ not json"));
    ASSERT_FALSE((*b)->Put(base::Deadline(), rec));
  }
  auto a = App::New();
  gfx::TestWindow w;
  appFrames(*a, w, [&] { return a->storeLoaded; });
  ASSERT_EQ(a->unreadable.size(), 1u);
  bool shown = false;
  appFrames(*a, w, [&] {
    for (auto& t : gfx::Record(w.Ops).Texts)
      shown = shown || t.Text.starts_with("A saved connection (t-bad) can't be read: ");
    return shown;
  });
  EXPECT_TRUE(shown);
}

// What another window (or program) saves appears in this one's list without
// this window doing anything.
TEST_F(AppStoreTest, OtherWindowsSavesAppear) {
  qdtest::Scratch dir;
  std::string file = dir.path + "/c.json";
  savedStorePath = [file] { return file; };
  auto a = App::New();
  gfx::TestWindow w;
  appFrames(*a, w, [&] { return a->storeLoaded; });
  // Checked before the other store writes, so the record seen later can only have come from it.
  EXPECT_TRUE(a->conns.empty());
  auto other = openSavedStore(file);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->save(base::Deadline(), telnet("Theirs", "t.example")));
  appFrames(*a, w, [&] { return !a->conns.empty(); });
  ASSERT_EQ(a->conns.size(), 1u);
  EXPECT_EQ(a->conns[0].Name, "Theirs");
  // conns may have been filled after the last frame's texts were drawn; this frame draws the new
  // row.
  appFrames(*a, w, [] { return true; });
  bool listed = false;
  for (auto& t : gfx::Record(w.Ops).Texts) listed = listed || t.Text == "Theirs";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace terminalapp

/*
 * Checks what a drop on the window leads to, from SDL's events down to the action taken. Rig
 * supplies a scene that can be changed, actions that log, and a queue in place of the UI thread.
 * The tests run that queue by hand, so they can change the scene or destroy the Drops between a
 * drop and its handling. One table sends injected events through the bridge, two tests call the
 * Target directly, and the others check dropKinds, Note and statFiles.
 */
#include "pkg/terminalapp/drops.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>

namespace terminalapp {
namespace {

namespace fs = std::filesystem;

// A scene and actions that write what they are asked to do into a log.
struct Rig {
  std::vector<std::string> log;
  // Closures the Drops posted, held until runPosts().
  std::vector<std::function<void()>> posted;
  DropScene scene;
  // What dropShared returns; the paths' endings are not looked at here.
  bool sharedFound = true;
  bool dialogTakes = false;

  // The closures keep a pointer to this Rig, so it must stay in place and outlive the Drops that
  // holds them.
  DropActions actions() {
    DropActions a;
    a.show = [this](const std::string& t, const std::string& m) { log.push_back("dialog " + t + ": " + m); };
    a.dropShared = [this](const std::vector<std::string>& p) {
      std::string s = "shared";
      for (auto& x : p) s += " " + x;
      log.push_back(s);
      return sharedFound;
    };
    a.toDialog = [this](const std::vector<localFile>& f) {
      // Declines without logging, so dropFiles goes on to offerSend and the log shows only the
      // offer.
      if (!dialogTakes) return false;
      std::string s = "to dialog";
      for (auto& x : f) s += " " + x.name;
      log.push_back(s);
      return true;
    };
    a.offerSend = [this](const std::vector<localFile>& f, int folders) {
      std::string s = "offer";
      for (auto& x : f) s += " " + x.name + "(" + std::to_string(x.size) + ")";
      log.push_back(s + " folders=" + std::to_string(folders));
    };
    a.invalidate = [this] { log.push_back("redraw"); };
    return a;
  }
  std::unique_ptr<Drops> drops() {
    // Set on the current scene only: assigning scene after this call drops paste, and text would
    // then do nothing. Tests that paste therefore set the scene first.
    scene.paste = [this](const std::string& t) { log.push_back("paste " + t); };
    // The scene is read anew at each call, so a change to it is seen by the next Note or the next
    // posted drop.
    return std::make_unique<Drops>([this](std::function<void()> f) { posted.push_back(std::move(f)); },
                                   [this] { return scene; }, actions());
  }
  void runPosts() {
    // Takes the list out first, so a closure that posts again adds to a new list and not to the
    // one being walked.
    auto run = std::move(posted);
    posted.clear();
    for (auto& f : run) f();
  }
};

// Helper for the named scenes below; the flags go by position, so transfer needs local and
// downloader spelled out before it.
DropScene scene(bool page, bool live, bool local = false, bool downloader = false, bool transfer = false) {
  DropScene s;
  s.page = page;
  s.live = live;
  s.local = local;
  s.downloader = downloader;
  s.transfer = transfer;
  return s;
}
DropScene page() { return scene(true, false); }
DropScene network() { return scene(false, true); }
DropScene localShell() { return scene(false, true, true); }
DropScene prestel() { return scene(false, true, false, true); }
DropScene transferring() { return scene(false, true, false, false, true); }
DropScene ended() { return scene(false, false); }

TEST(DropKinds, ByWhatTheTabShows) {
  EXPECT_EQ(dropKinds(page()), kDropFiles);
  EXPECT_EQ(dropKinds(network()), kDropText | kDropFiles);
  EXPECT_EQ(dropKinds(localShell()), kDropText);
  EXPECT_EQ(dropKinds(prestel()), kDropText);
  EXPECT_EQ(dropKinds(transferring()), kDropText);
  EXPECT_EQ(dropKinds(ended()), 0u);
}

class DropTable : public ::testing::Test {
 protected:
  // Real files are needed because dropFiles looks paths up on disk. Their lengths, 3 and 5 bytes,
  // come back in the logged offers.
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    std::string tmpl = (fs::temp_directory_path() / "qd-drops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Taken only now, since mkdtemp writes the final name into tmpl.
    dir = tmpl;
    std::ofstream(dir / "a.txt") << "abc";
    std::ofstream(dir / "b.bin") << "12345";
    std::ofstream(dir / "Office.QDTERMINAL") << "{}";
    fs::create_directories(dir / "folder");
  }
  void TearDown() override {
    // Drop events left in the queue own their strings, so they are freed here before the events
    // subsystem shuts down.
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if ((e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file) SDL_free(e.drop.file);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Pushes a drop event as SDL's video back end does; the bridge's watch
  // sees it at once.
  static void push(uint32_t type, uint32_t window, const std::string* s = nullptr) {
    SDL_Event e{};
    e.type = type;
    e.drop.windowID = window;
    // Copied with SDL's allocator, because whoever takes the event releases the string with
    // SDL_free.
    e.drop.file = s ? SDL_strdup(s->c_str()) : nullptr;
    SDL_PushEvent(&e);
  }
  std::string p(const std::string& name) { return (dir / name).string(); }

  fs::path dir;
};

// Each row sends one drop through the bridge and compares the whole log, so a missing, extra or
// misplaced action fails it.
TEST_F(DropTable, InjectedSDLEventsGiveOneDrop) {
  struct InjectedEvent {
    InjectedEvent(uint32_t t, std::string text = "") : type(t), s(std::move(text)) {}
    uint32_t type;
    std::string s;
  };
  struct Row {
    std::string name;
    DropScene scene;
    std::vector<InjectedEvent> events;
    // The log in order. "redraw" comes last because invalidate runs after the other action; a
    // refused drop leaves the log empty.
    std::vector<std::string> want;
    bool sharedFound = true, dialogTakes = false;
  };
  const uint32_t B = SDL_DROPBEGIN, F = SDL_DROPFILE, T = SDL_DROPTEXT, C = SDL_DROPCOMPLETE;
  // In the first row a.txt holds "abc" and b.bin "12345", so the offer reads a.txt(3) b.bin(5),
  // with no folders.
  std::vector<Row> rows = {
      {"files on a live telnet session: one send offer",
       network(), {{B}, {F, p("a.txt")}, {F, p("b.bin")}, {C}},
       {"offer a.txt(3) b.bin(5) folders=0", "redraw"}},
      {"text lines on a live session: joined back, pasted once",
       network(), {{B}, {T, "echo one"}, {T, "echo two"}, {C}},
       {"paste echo one\necho two", "redraw"}},
      {"files with text: the files, and no paste",
       network(), {{B}, {T, "hello"}, {F, p("a.txt")}, {C}},
       {"offer a.txt(3) folders=0", "redraw"}},
      {"a file and a folder: the folder is counted",
       network(), {{B}, {F, p("folder")}, {F, p("a.txt")}, {C}},
       {"offer a.txt(3) folders=1", "redraw"}},
      {"folders alone: nothing to send",
       network(), {{B}, {F, p("folder")}, {C}},
       {std::string("dialog ") + kNothingToSend + ": " + kNothingToSendMessage, "redraw"}},
      {"a file that is gone: the lookup's error",
       network(), {{B}, {F, p("gone.txt")}, {C}},
       {std::string("dialog ") + kCouldNotRead + ": stat " + p("gone.txt") + ": No such file or directory", "redraw"}},
      {"files while the host's receive offer is open go to it",
       network(), {{B}, {F, p("b.bin")}, {C}},
       {"to dialog b.bin", "redraw"}, true, true},
      {"a share file on the connect page is imported",
       page(), {{B}, {F, p("a.txt")}, {F, p("Office.QDTERMINAL")}, {C}},
       {"shared " + p("a.txt") + " " + p("Office.QDTERMINAL"), "redraw"}},
      {"no share file on the connect page",
       page(), {{B}, {F, p("a.txt")}, {C}},
       {"shared " + p("a.txt"), std::string("dialog ") + kNothingToAdd + ": " + kNothingToAddMessage, "redraw"},
       false},
      {"files with text on the connect page: the files",
       page(), {{B}, {T, "x"}, {F, p("Office.QDTERMINAL")}, {C}},
       {"shared " + p("Office.QDTERMINAL"), "redraw"}},
      {"text on the connect page is refused", page(), {{B}, {T, "x"}, {C}}, {}},
      {"text on a local shell is pasted", localShell(), {{B}, {T, "ls"}, {C}}, {"paste ls", "redraw"}},
      {"files on a local shell are refused", localShell(), {{B}, {F, p("a.txt")}, {C}}, {}},
      {"files on a Prestel session with its downloader are refused", prestel(), {{B}, {F, p("a.txt")}, {C}}, {}},
      {"files while a transfer runs are refused", transferring(), {{B}, {F, p("a.txt")}, {C}}, {}},
      {"nothing on an ended session", ended(), {{B}, {T, "x"}, {C}}, {}},
      {"empty text does nothing", network(), {{B}, {T, ""}, {C}}, {}},
  };
  // Counted up before use, so the first row gets 7101 and no two rows share a window ID.
  uint32_t window = 7100;
  for (auto& r : rows) {
    Rig g;
    g.scene = r.scene;
    g.sharedFound = r.sharedFound;
    g.dialogTakes = r.dialogTakes;
    auto d = g.drops();
    // The accepted kinds start at 0, so without this call the target would refuse both files and
    // text.
    d->Note();  // as after a frame
    nativedrop::nd_register(++window, nativedrop::registerTarget(d->Target()));
    // File and text events carry a string even when it is empty; begin and complete carry null.
    for (auto& e : r.events) push(e.type, window, e.type == F || e.type == T ? &e.s : nullptr);
    // Nothing happens on the event thread but one post.
    EXPECT_TRUE(g.log.empty()) << r.name;
    // At most one, as a refused drop may post nothing.
    EXPECT_LE(g.posted.size(), 1u) << r.name;
    g.runPosts();
    EXPECT_EQ(g.log, r.want) << r.name;
  }
}

// Calls the Target directly and changes the scene before the queue runs, with no new Note, so the
// result can come only from the scene found at that moment.
TEST_F(DropTable, TheDropDecidesAgainWhenItArrives) {
  // Accepted while the session was live; by the time the drop runs a
  // transfer has started, then the session has ended.
  Rig g;
  g.scene = network();
  auto d = g.drops();
  d->Note();
  auto t = d->Target();
  t->DropFiles({p("a.txt")});
  g.scene = transferring();
  g.runPosts();
  EXPECT_EQ(g.log, (std::vector<std::string>{std::string("dialog ") + kTransferGoingOn + ": " + kTransferGoingOnMessage,
                                             "redraw"}));
  g.log.clear();
  t->DropText("x");
  t->DropFiles({p("a.txt")});
  // Both queued drops now meet an ended session. They return before pasting or asking for a
  // redraw, so the log stays empty.
  g.scene = ended();
  g.runPosts();
  EXPECT_TRUE(g.log.empty());
}

// Covers both sides of the end: a closure already queued, and a call on a Target that outlives its
// Drops. The Target shares ownership of the Core, so it can still check alive.
TEST_F(DropTable, ADropAfterTheDropsAreGoneDoesNothing) {
  Rig g;
  g.scene = network();
  auto d = g.drops();
  d->Note();
  auto t = d->Target();
  EXPECT_TRUE(t->Accepts(true));
  t->DropText("queued");
  d.reset();
  g.runPosts();  // the queued drop finds no Drops
  t->DropText("late");
  // runPosts() emptied the queue, so this shows that the late drop was not posted at all.
  EXPECT_TRUE(g.posted.empty());
  EXPECT_TRUE(g.log.empty());
}

// toDialog is unset in each row, so on a session offerSend alone decides whether files are taken;
// on the connect page dropShared does.
TEST(Drops, FilesAreRefusedWhereNothingCanTakeThem) {
  struct Row {
    DropScene scene;
    bool shared, send;
    uint32_t want;
  };
  for (const Row& r : std::vector<Row>{
           {page(), true, false, kDropFiles},
           {page(), false, true, 0},
           {network(), false, true, kDropText | kDropFiles},
           {network(), true, false, kDropText},
           {ended(), true, true, 0},
       }) {
    DropActions a;
    if (r.shared) a.dropShared = [](const std::vector<std::string>&) { return true; };
    if (r.send) a.offerSend = [](const std::vector<localFile>&, int) {};
    DropScene s = r.scene;
    Drops d([](std::function<void()>) {}, [s] { return s; }, a);
    d.Note();
    // Prints the flags as digits on failure: the first row, page with dropShared only, shows 1010.
    EXPECT_EQ(d.Accepted(), r.want) << r.scene.page << r.scene.live << r.shared << r.send;
  }
}

// A folder adds to the count but not to the files, even when it comes first in the list.
TEST(StatFiles, OrderFoldersAndTheFirstError) {
  std::string tmpl = (fs::temp_directory_path() / "qd-stat-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "x y.txt") << "hello";
  fs::create_directories(dir / "sub");
  auto r = statFiles({(dir / "sub").string(), (dir / "x y.txt").string()});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.files.size(), 1u);
  // The name is the last part of the path, with its space kept.
  EXPECT_EQ(r.files[0].name, "x y.txt");
  EXPECT_EQ(r.files[0].size, 5);
  EXPECT_EQ(r.folders, 1);
  // The missing path sits between a good file and a folder; the error must name that path.
  r = statFiles({(dir / "x y.txt").string(), (dir / "missing").string(), (dir / "sub").string()});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "stat " + (dir / "missing").string() + ": No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace terminalapp

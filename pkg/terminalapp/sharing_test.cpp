// Importing and sharing through the App: share links and files given to
// Open, drops, hostile imports that must change nothing, the offer's Yes and
// No, and Copy link reaching the clipboard once, in a window stand-in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/saved/testsupport/scratch.hpp"
#include "pkg/terminalapp/saved/sharing.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/terminalapp/savedlist.hpp"
#include "pkg/base/log.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"
#include "pkg/ui/share/share.hpp"

#include <SDL.h>

namespace terminalapp {
namespace {

namespace fs = std::filesystem;

const std::string kShareFile =
    R"([{"id":"shared-1","display_name":"My BBS","provider":"telnet","endpoint":{"host":"bbs.example"},"auth":{"method":"none"}}])";

// An App whose store lives in a scratch configuration folder.
struct AppRig {
  qdtest::Scratch dir;
  std::string config = dir.path + "/config";
  std::unique_ptr<App> a;
  gfx::TestWindow w;
  std::function<std::string()> savedPath_ = savedStorePath;

  AppRig() {
    fs::create_directories(config);
    savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> { return base::Fail("no keychain here"); };
    savedStorePath = [this] { return config + "/quindle/terminal-connections.json"; };
    a = App::New();
    // The store opens, and its file is made, on the store's thread.
    waitFor([this] { return a->storeLoaded; });
  }
  ~AppRig() { savedStorePath = savedPath_; }
  void frame() {
    auto ctx = w.Begin({1000, 760});
    a->Layout(ctx);
    w.End();
  }
  // Frames until cond holds (the store answers in a later frame).
  template <class F>
  void waitFor(F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      frame();
      if (cond()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
  }
  std::string file(const std::string& name, const std::string& data) {
    std::string p = dir.path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // Every file under the configuration folder with its checksum.
  std::string configState() const {
    std::string out;
    for (auto& e : fs::recursive_directory_iterator(config))
      if (e.is_regular_file()) out += e.path().string() + " " + qdtest::sha256File(e.path().string()) + "\n";
    return out;
  }
};

TEST(Sharing, LinkOfferedThenAddedWithYes) {
  AppRig r;
  r.a->Open("QUINDLE-TERMINAL://connect?host=bbs.example&name=My+BBS");
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Add this connection?");
  EXPECT_EQ(r.a->dlg.message,
            "Name: My BBS\nAddress: bbs.example:23\nEmulation: xterm\n\nSomeone gave you this connection. Add it only "
            "if you know where it came from.");
  EXPECT_EQ(r.a->dlg.cancelLabel, "No");
  ASSERT_EQ(r.a->dlg.actions.size(), 1u);
  EXPECT_EQ(r.a->dlg.actions[0].Label, "Yes");
  r.a->dlg.actions[0].Run();
  r.waitFor([&] { return !r.a->conns.empty(); });
  ASSERT_EQ(r.a->conns.size(), 1u);
  EXPECT_EQ(r.a->conns[0].Name, "My BBS");
  EXPECT_EQ(r.a->conns[0].Port, 23);
  // The tab stays on its page: nothing was dialled.
  EXPECT_FALSE(r.a->tabs[0]->page->busy);
}

TEST(Sharing, NoAddsNothing) {
  AppRig r;
  std::string before = r.configState();
  std::string p = r.file("x y.QDTERMINAL", kShareFile);
  r.a->Open(p);
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Add this connection?");
  r.a->dlg.open = false;  // "No"
  r.frame();
  EXPECT_EQ(r.configState(), before);
  EXPECT_TRUE(r.a->conns.empty());
}

TEST(Sharing, FileAddressFromALauncher) {
  AppRig r;
  std::string p = r.file("a.qdterminal", kShareFile);
  EXPECT_TRUE(r.a->openShared("file://" + p));
  EXPECT_EQ(r.a->dlg.title, "Add this connection?");
  EXPECT_FALSE(r.a->openShared("bbs.example:23"));
}

struct HostileCase {
  std::string name;
  std::function<std::string(AppRig&)> make;  // the argument given to Open
  std::string messageStart;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileImportTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileImportTest, RefusedAndNothingChanges) {
  AppRig r;
  std::string before = r.configState();
  std::string arg = GetParam().make(r);
  r.a->Open(arg);
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "This connection can't be added");
  EXPECT_TRUE(r.a->dlg.actions.empty());
  EXPECT_TRUE(r.a->dlg.message.starts_with(GetParam().messageStart)) << r.a->dlg.message;
  r.frame();
  EXPECT_EQ(r.configState(), before);
  EXPECT_FALSE(r.a->tabs[0]->page->busy);
}

const std::string kNotShared = "this isn't a shared Quindle - Terminal connection";

INSTANTIATE_TEST_SUITE_P(
    Imports, HostileImportTest,
    ::testing::Values(
        HostileCase{"TooBig", [](AppRig& r) { return r.file("big.qdterminal", std::string(70000, ' ')); }, kNotShared},
        HostileCase{"FIFO",
                    [](AppRig& r) {
                      std::string p = r.dir.path + "/x.qdterminal";
                      ::mkfifo(p.c_str(), 0600);
                      return p;
                    },
                    "It can't be read: "},
        HostileCase{"Missing", [](AppRig& r) { return r.dir.path + "/missing.qdterminal"; }, "It can't be read: "},
        HostileCase{"LongLink",
                    [](AppRig&) {
                      std::string l = "quindle-terminal://connect?host=h&name=";
                      return l + std::string(4097 - l.size(), 'a');
                    },
                    kNotShared},
        HostileCase{"BadHost", [](AppRig&) { return std::string("quindle-terminal://connect?host=a..b"); }, kNotShared},
        HostileCase{"TabInName", [](AppRig&) { return std::string("quindle-terminal://connect?host=h&name=a%09b"); },
                    kNotShared},
        HostileCase{"BadPort", [](AppRig&) { return std::string("quindle-terminal://connect?host=h&port=80x"); },
                    kNotShared},
        HostileCase{"TwoRecords",
                    [](AppRig& r) {
                      std::string one = kShareFile.substr(1, kShareFile.size() - 2);
                      return r.file("two.qdterminal", "[" + one + "," + one + "]");
                    },
                    kNotShared}),
    [](const auto& info) { return info.param.name; });

TEST(Sharing, BrokenStoreIsNamedAndNeverWritten) {
  savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> { return base::Fail("no keychain here"); };
  qdtest::Scratch dir;
  std::string file = dir.path + "/terminal-connections.json";
  { std::ofstream(file) << "{ not json"; }
  std::string sum = qdtest::sha256File(file);
  auto saved = savedStorePath;
  savedStorePath = [file] { return file; };
  auto a = App::New();
  savedStorePath = saved;
  a->Open("quindle-terminal://connect?host=bbs.example");
  // Offered once the store has answered, which it does on its own thread.
  gfx::TestWindow w;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!a->dlg.open && std::chrono::steady_clock::now() < end) {
    auto ctx = w.Begin({1000, 760});
    a->Layout(ctx);
    w.End();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(a->dlg.title, "This connection can't be added");
  EXPECT_NE(a->dlg.message.find(file), std::string::npos) << a->dlg.message;
  EXPECT_EQ(qdtest::sha256File(file), sum);
}

TEST(Sharing, Drops) {
  AppRig r;
  std::string text = r.file("notes.txt", "hello");
  std::string share = r.file("b.QdTerminal", kShareFile);
  EXPECT_TRUE(r.a->dropShared({text, share}));
  EXPECT_EQ(r.a->dlg.title, "Add this connection?");
  r.a->dlg.open = false;
  EXPECT_FALSE(r.a->dropShared({text}));
  EXPECT_FALSE(r.a->dlg.open);
}

// Drops as SDL's video back end reports them, through the drag-and-drop
// bridge into the App on its connect page.
TEST(Sharing, DropsThroughTheBridge) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
  {
    AppRig r;
    const uint32_t view = 4242;
    uint64_t handle = nativedrop::registerTarget(r.a->drops->Target());
    nativedrop::nd_register(view, handle);
    auto push = [&](uint32_t type, const std::string* s = nullptr) {
      SDL_Event e{};
      e.type = type;
      e.drop.windowID = view;
      e.drop.file = s ? SDL_strdup(s->c_str()) : nullptr;
      SDL_PushEvent(&e);
    };
    auto drop = [&](const std::vector<std::string>& files) {
      r.a->dlg.open = false;
      push(SDL_DROPBEGIN);
      for (const std::string& f : files) push(SDL_DROPFILE, &f);
      push(SDL_DROPCOMPLETE);
      r.frame();  // the drop was posted to the UI task
    };
    std::string text = r.file("notes.txt", "hello");
    std::string share = r.file("Office.QDTERMINAL", kShareFile);
    drop({text, share});
    EXPECT_TRUE(r.a->dlg.open);
    EXPECT_EQ(r.a->dlg.title, "Add this connection?");
    EXPECT_TRUE(r.a->dlg.message.starts_with("Name: My BBS\n")) << r.a->dlg.message;
    drop({text});
    EXPECT_TRUE(r.a->dlg.open);
    EXPECT_EQ(r.a->dlg.title, kNothingToAdd);
    nativedrop::releaseTarget(handle);
  }
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if ((e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file) SDL_free(e.drop.file);
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST(Sharing, CopyLinkReachesTheClipboardOnce) {
  AppRig r;
  r.a->shareSaved(savedConn{.Name = "My BBS", .Host = "bbs.example", .Port = 23, .Emulation = "xterm"});
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Share My BBS");
  ASSERT_EQ(r.a->dlg.actions.size(), 2u);  // no native view here: no "Share…"
  EXPECT_EQ(r.a->dlg.actions[0].Label, "Save file…");
  EXPECT_EQ(r.a->dlg.actions[1].Label, "Copy link");
  // The link closes the message, in pieces that fit the dialog.
  std::string msg = r.a->dlg.message;
  size_t at = msg.find("quindle-terminal://connect?");
  ASSERT_NE(at, std::string::npos) << msg;
  std::string link;
  for (char ch : msg.substr(at))
    if (ch != '\n') link += ch;
  EXPECT_EQ(link, sharedOf(savedConn{.Name = "My BBS", .Host = "bbs.example", .Port = 23, .Emulation = "xterm"}).Link());
  r.a->dlg.actions[1].Run();
  r.frame();
  EXPECT_EQ(r.w.Clipboard, link);
  EXPECT_TRUE(r.a->clip.empty());
  r.w.Clipboard = "other";
  r.frame();
  EXPECT_EQ(r.w.Clipboard, "other");
}

// A saved address with a token in its query, through listing, editing,
// sharing and importing with the log at debug level: the token is in no
// log line, and the share dialog says that the query goes with the link.
TEST(Sharing, LogCanaryKeepsTheTokenOutOfTheLog) {
  base::log::Level old = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::Debug);
  {
    qdtest::LogCapture logs;
    AppRig r;
    const std::string addr = "wss://h.example/v?token=SECRET";
    savedConn c{.Name = "Tok", .Host = "h.example", .Port = 23, .Emulation = "minitel", .WebSocket = addr};
    bool saved = false;
    tabSaved(r.a.get(), r.a->tabs[0]->id).saveConn(c, std::nullopt, [&](SaveOutcome o) { saved = !o.err; });
    r.waitFor([&] { return saved; });
    ASSERT_EQ(r.a->conns.size(), 1u);
    EXPECT_EQ(r.a->conns[0].WebSocket, addr);

    connectPage& p = *r.a->tabs[0]->page;
    p.startEdit(r.a->conns[0]);
    setText(p.saved.name, "Tok2");
    p.saveEdit();
    r.waitFor([&] { return !p.saved.saving; });
    EXPECT_FALSE(p.saved.editing) << p.err;

    r.a->shareSaved(r.a->conns[0]);
    ASSERT_TRUE(r.a->dlg.open);
    EXPECT_NE(r.a->dlg.message.find("The address's query (after \"?\") is shared as it stands, and it may grant access"),
              std::string::npos)
        << r.a->dlg.message;
    EXPECT_NE(r.a->dlg.message.find("Address: " + addr), std::string::npos) << r.a->dlg.message;
    // Imported under another name: the same connection would be "Already saved".
    telnetrec::Shared other = sharedOf(r.a->conns[0]);
    other.Name = "Tok3";
    std::string link = other.Link();
    r.frame();

    r.a->dlg.open = false;
    r.a->Open(link);
    ASSERT_TRUE(r.a->dlg.open);
    ASSERT_EQ(r.a->dlg.title, "Add this connection?");
    r.a->dlg.actions[0].Run();
    r.waitFor([&] { return r.a->conns.size() == 2u; });
    // A link cut short is refused, with its address in the message.
    r.a->Open(link.substr(0, link.size() - 3) + "%zz");
    r.frame();

    EXPECT_NE(logs.text().find("terminal: dialog"), std::string::npos) << "no debug lines were logged";
    EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
  }
  base::log::SetLevel(old);
}

// A link with an unescaped space (pasted from a mail) is still a link; once
// added, the same share offered again says it is saved instead of making a
// second identical row.
TEST(Sharing, LinkWithASpaceThenTheSameShareAgain) {
  AppRig r;
  r.a->Open("quindle-terminal://connect?host=bbs.example&name=My BBS");
  ASSERT_TRUE(r.a->dlg.open);
  ASSERT_EQ(r.a->dlg.title, "Add this connection?") << r.a->dlg.message;
  EXPECT_TRUE(r.a->dlg.message.starts_with("Name: My BBS\n")) << r.a->dlg.message;
  r.a->dlg.actions[0].Run();
  r.waitFor([&] { return !r.a->conns.empty(); });
  r.a->dlg.open = false;
  r.a->Open("quindle-terminal://connect?host=bbs.example&name=My+BBS");
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Already saved");
  EXPECT_TRUE(r.a->dlg.message.ends_with("already in the saved connections, as My BBS.")) << r.a->dlg.message;
  EXPECT_TRUE(r.a->dlg.actions.empty());
  r.frame();
  EXPECT_EQ(r.a->conns.size(), 1u);
}

TEST(Sharing, UncheckableConnectionIsNotShared) {
  AppRig r;
  r.a->shareSaved(savedConn{.Name = "bad", .Host = "a..b", .Port = 23, .Emulation = "xterm"});
  EXPECT_EQ(r.a->dlg.title, "Couldn't share bad");
  EXPECT_TRUE(r.a->dlg.actions.empty());
}

// "Share…" once the window has its native view: the file goes into the
// share folder under TMPDIR and is shown in the file manager.
struct ShareRig : AppRig {
  std::string tmp;
  qdtest::EnvVar tmpdir;
  std::vector<std::string> revealed;
  base::Error revealErr;  // what the file manager answers
  decltype(share::Reveal) reveal_ = share::Reveal;
  const savedConn conn{.Name = "My BBS", .Host = "bbs.example", .Port = 23, .Emulation = "xterm"};

  explicit ShareRig(const std::string& under = "/tmp") : tmp(dir.path + under), tmpdir("TMPDIR", tmp.c_str()) {
    fs::create_directories(tmp);
    share::Reveal = [this](const std::string& p) {
      revealed.push_back(p);
      return revealErr;
    };
    a->viewRef = 7;
  }
  ~ShareRig() { share::Reveal = reveal_; }
  std::string folder() const { return tmp + "/quindle-terminal-share"; }
  // Opens the share dialog and chooses "Share…".
  void share() {
    a->shareSaved(conn);
    ASSERT_EQ(a->dlg.actions.size(), 3u);
    EXPECT_EQ(a->dlg.actions[0].Label, "Share…");
    a->dlg.open = false;
    auto run = a->dlg.actions[0].Run;  // it may replace the dialog
    run();
  }
};

// The path that a dialog's message shows after "this file…:", in pieces,
// put together again; each piece fits the dialog's width.
std::string shownPath(const std::string& msg) {
  size_t at = msg.find(":\n");
  if (at == std::string::npos) return "<no path in: " + msg + ">";
  std::string rest = msg.substr(at + 2), out;
  rest = rest.substr(0, rest.find("\n\n"));
  std::istringstream lines(rest);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 44u) << line;
    out += line;
  }
  return out;
}

// After "Share…" the user is told which file it wrote (the file manager
// shows the whole share folder), and can copy its path.
TEST(Sharing, ShareWritesIntoTheShareFolderRevealsAndNamesTheFile) {
  ShareRig r;
  r.share();
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Shared as a file");
  std::string file = r.folder() + "/My BBS.qdterminal";
  EXPECT_EQ(shownPath(r.a->dlg.message), file) << r.a->dlg.message;
  EXPECT_TRUE(r.a->dlg.message.starts_with("The connection was written to this file:\n")) << r.a->dlg.message;
  ASSERT_EQ(r.a->dlg.actions.size(), 1u);
  EXPECT_EQ(r.a->dlg.actions[0].Label, "Copy path");
  r.a->dlg.actions[0].Run();
  r.frame();
  EXPECT_EQ(r.w.Clipboard, file);
  EXPECT_EQ(r.revealed, std::vector<std::string>{file});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = telnetrec::ParseSharedFile(qdtest::readFile(file));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Host, "bbs.example");
  // Sharing again overwrites the file in place.
  r.share();
  EXPECT_EQ(r.revealed.size(), 2u);
}

// A long path is shown whole, broken at its folders; a file manager that
// can't be started is named, and so is the file written all the same.
TEST(Sharing, ShareNamesALongPathAndTheFileWhenTheFolderCantBeShown) {
  ShareRig r("/a-rather-long-folder-for-temporary-files/and-one-more-level-of-folders-below-it");
  r.revealErr = base::Error::New("no file manager");
  r.share();
  ASSERT_TRUE(r.a->dlg.open);
  EXPECT_EQ(r.a->dlg.title, "Couldn't share the file");
  EXPECT_TRUE(r.a->dlg.message.starts_with("no file manager\n\n")) << r.a->dlg.message;
  std::string file = r.folder() + "/My BBS.qdterminal";
  EXPECT_EQ(shownPath(r.a->dlg.message), file) << r.a->dlg.message;
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_EQ(r.a->dlg.actions.size(), 1u);
  EXPECT_EQ(r.a->dlg.actions[0].Label, "Copy path");
}

TEST(Sharing, TakenOverShareFolderWritesNothing) {
  struct Plant {
    std::string name;
    std::function<bool(ShareRig&, const std::string& victim)> make;
  };
  for (const Plant& p : std::vector<Plant>{
           {"a link to another folder",
            [](ShareRig& r, const std::string& victim) {
              fs::create_directory_symlink(victim, r.folder());
              return true;
            }},
           {"a folder of nobody",
            [](ShareRig& r, const std::string&) {
              const passwd* nobody = ::getpwnam("nobody");
              if (::geteuid() != 0 || !nobody) return false;  // only root can plant one
              fs::create_directories(r.folder());
              return ::chown(r.folder().c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
            }},
       }) {
    SCOPED_TRACE(p.name);
    ShareRig r;
    std::string victim = r.dir.path + "/victim";
    fs::create_directories(victim);
    std::ofstream(victim + "/My BBS.qdterminal") << "mine";
    if (!p.make(r, victim)) continue;
    r.share();
    ASSERT_TRUE(r.a->dlg.open);
    EXPECT_EQ(r.a->dlg.title, "Couldn't share the file");
    EXPECT_NE(r.a->dlg.message.find(r.folder()), std::string::npos) << r.a->dlg.message;
    EXPECT_TRUE(r.a->dlg.actions.empty());
    EXPECT_TRUE(r.revealed.empty());
    EXPECT_EQ(qdtest::readFile(victim + "/My BBS.qdterminal"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    if (!fs::is_symlink(r.folder())) {
      EXPECT_TRUE(fs::is_empty(r.folder()));
    }
  }
}

}  // namespace
}  // namespace terminalapp

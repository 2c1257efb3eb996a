// The login removal and the Secret Service backend against a real
// gnome-keyring-daemon on a private session bus, on buses without it, and
// against a scripted service that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "drivekit/vault/jsonbackend.hpp"
#include "drivekit/vault/secretservice.hpp"
#include "pkg/base/testsupport/reporter.hpp"
#include "pkg/filetypes/testsupport/fakebus.hpp"
#include "pkg/terminalapp/saved/saved.hpp"
#include "pkg/terminalapp/saved/testsupport/scratch.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;
using qdtest::EnvVar;
using qdtest::LogCapture;
using qdtest::run;
using qdtest::Scratch;

// A std::string because plant and count take one and join it into their shell commands.
const std::string kService(kKeychainService);

// Asks the bus at addr a question of org.freedesktop.DBus.
bool nameOwned(const std::string& addr, const char* name, uint32_t* pid = nullptr) {
  // Each question gets a connection of its own, and a failure at any step answers false, so
  // waitFor can simply ask again. pid is written only when the name is owned and the second call
  // succeeds.
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return false;
  sd_bus_set_address(b, addr.c_str());
  // A message bus expects the Hello call before anything else; with this flag sd_bus_start sends
  // it.
  sd_bus_set_bus_client(b, 1);
  bool owned = false;
  if (sd_bus_start(b) >= 0) {
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err, &reply, "s", name) >= 0) {
      // sd-bus reads a D-Bus boolean into an int; a C++ bool would be too small for what it
      // writes.
      int has = 0;
      sd_bus_message_read(reply, "b", &has);
      owned = has;
      sd_bus_message_unref(reply);
    }
    sd_bus_error_free(&err);
    // The daemon detaches itself from the shell that started it, so its process id has to be asked
    // from the bus. err can be used again here because sd_bus_error_free resets it.
    if (owned && pid) {
      reply = nullptr;
      if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", &err, &reply, "s", name) >= 0) {
        sd_bus_message_read(reply, "u", pid);
        sd_bus_message_unref(reply);
      }
      sd_bus_error_free(&err);
    }
  }
  sd_bus_flush_close_unref(b);
  return owned;
}

// Asks cond every 20 ms, and once more after the limit, so that a condition which came true during
// the last sleep still counts. The limit is checked only between calls: a slow cond can run past
// it.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// HOME and the XDG folders in a scratch folder (set before the bus starts:
// services it activates inherit its environment), a private session bus,
// and gnome-keyring-daemon unlocked with a password on it.
class Keyring {
 public:
  Keyring()
      : home_("HOME", (dir_.path + "/home").c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path + "/config").c_str()),
        data_("XDG_DATA_HOME", (dir_.path + "/data").c_str()),
        cache_("XDG_CACHE_HOME", (dir_.path + "/cache").c_str()),
        runtime_("XDG_RUNTIME_DIR", (dir_.path + "/run").c_str()) {
    // These must exist before the daemon starts. Mode 0700 is what the XDG rules demand of the
    // runtime folder.
    for (const char* d : {"/home", "/config", "/data", "/cache", "/run"}) ::mkdir((dir_.path + d).c_str(), 0700);
    bus_ = std::make_unique<qdtest::FakeBus>();
    // Leaves ok_ false and pid_ 0, so NEED_KEYRING skips the test and the destructor signals
    // nothing.
    if (bus_->address().empty()) return;
    int st = 0;
    // printf adds no newline, so the daemon reads the bare password. The exit status isn't looked
    // at: the name appearing on the bus is what decides.
    run("printf testpw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1", &st);
    ok_ = waitFor([&] { return nameOwned(bus_->address(), "org.freedesktop.secrets", &pid_); });
    // The daemon takes its name before its login collection is made and
    // unlocked: the first calls could find no default collection.
    if (ok_) ok_ = waitFor([] { return unlocked(); });
  }
  // The default collection exists and is unlocked.
  static bool unlocked() {
    // gdbus prints an unlocked collection's property as (<false>,) and exits with an error when
    // the default alias leads nowhere, so both the status and the text are needed.
    int st = 0;
    std::string out = run(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/aliases/default "
        "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null",
        &st);
    return st == 0 && out.find("false") != std::string::npos;
  }
  ~Keyring() {
    // With pid_ still 0, kill would send the signal to the test's own process group.
    if (pid_ > 0) ::kill(pid_t(pid_), SIGTERM);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return bus_->address(); }
  std::string store() const { return dir_.path + "/config/quindle/terminal-connections.json"; }

  // secret-tool against this bus.
  static void plant(const std::string& service, const std::string& account, const std::string& secret,
                    const std::string& extra = "") {
    // The values stand in single quotes, so they must not contain one. extra is left unquoted so
    // that the shell splits it: "note second" becomes the attribute note with the value second. A
    // failing ASSERT here leaves only this helper; the calling test goes on.
    int st = 0;
    run("printf '%s' '" + secret + "' | secret-tool store --label=planted service '" + service + "' account '" + account +
            "' " + extra,
        &st);
    ASSERT_EQ(st, 0) << account;
  }
  // How many items match service and account.
  static int count(const std::string& service, const std::string& account) {
    // Counts the "secret = " lines, one for each item found. The step of at past each match keeps
    // find from returning the same one for ever.
    std::string out = run("secret-tool search --all service '" + service + "' account '" + account + "' 2>&1");
    int n = 0;
    for (size_t at = 0; (at = out.find("secret = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void lock() {
    int st = 0;
    // Names the login collection by its own path. From here on the backend's reads and deletes are
    // expected to fail with -25308.
    run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
        "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
  }

 private:
  // The order of these members matters: dir_ comes first because the variables are built from its
  // path, and bus_ comes after the variables. Destruction runs the other way, so the bus object
  // goes while the variables are still set.
  Scratch dir_;
  EnvVar home_, config_, data_, cache_, runtime_;
  std::unique_ptr<qdtest::FakeBus> bus_;
  uint32_t pid_ = 0;
  bool ok_ = false;
};

// Writes the records through the backend, past savedStore, and closes it before a test opens the
// same file.
void plantStore(const std::string& store, const std::vector<std::string>& ids) {
  auto b = vault::NewJSONBackend(store);
  ASSERT_TRUE(b) << b.error().Text();
  for (const std::string& id : ids) {
    vault::StorageRecord r;
    r.Path = recordPath(id);
    // The user "u" is what dropLogins has to blank. The id is pasted in without escaping, so it
    // must be free of quotes and backslashes.
    std::string json = R"({"id":")" + id + R"(","provider":"telnet","endpoint":{"host":"h.example","user":"u"}})";
    r.Data = vault::SecureBytes(std::string_view(json));
    ASSERT_FALSE((*b)->Put(base::Deadline(), r));
  }
  (*b)->Close();
}

// Opens the file anew, so it reports what was written to the store and not what an open savedStore
// holds in memory. A store that can't be opened counts as having no marker.
bool hasMarker(const std::string& store) {
  auto b = vault::NewJSONBackend(store);
  if (!b) return false;
  bool has = bool((*b)->Get(base::Deadline(), std::string(kNoLoginsPath)));
  (*b)->Close();
  return has;
}

// A store with one connection opens within a second, marker written.
void markerWrittenAtOnce(const std::string& store) {
  // One connection is needed: with none, dropLogins would write the marker without ever opening
  // the keychain, and the test would show nothing.
  plantStore(store, {"t-1"});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(openSavedStore(store));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(hasMarker(store));
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself.
#define NEED_KEYRING(k)                                                        \
  if (!(k).ok()) GTEST_SKIP() << "gnome-keyring-daemon did not start on a private bus"

// t-1 and t-2 have records in the store, so their passwords must go. t-9 has none and the last
// item belongs to another service, so both must stay: a deletion has to match service and account
// together.
TEST(Keyring, MigrationDeletesEveryPasswordOfTheStore) {
  Keyring k;
  NEED_KEYRING(k);
  Keyring::plant(kService, passwordPath("t-1"), "pw1");
  Keyring::plant(kService, passwordPath("t-2"), "pw2");
  Keyring::plant(kService, passwordPath("t-2"), "pw2b", "note second");  // a second item, more attributes
  Keyring::plant(kService, passwordPath("t-9"), "other-account");
  Keyring::plant("Another Program", passwordPath("t-1"), "other-service");
  // Makes sure the second plant added an item and didn't replace the first; otherwise the check
  // for 0 below would prove nothing about several items.
  ASSERT_EQ(Keyring::count(kService, passwordPath("t-2")), 2);
  plantStore(k.store(), {"t-1", "t-2"});

  LogCapture logs;
  auto s = openSavedStore(k.store());
  ASSERT_TRUE(s);
  EXPECT_EQ(Keyring::count(kService, passwordPath("t-1")), 0);
  EXPECT_EQ(Keyring::count(kService, passwordPath("t-2")), 0);
  EXPECT_EQ(Keyring::count(kService, passwordPath("t-9")), 1);
  EXPECT_EQ(Keyring::count("Another Program", passwordPath("t-1")), 1);
  EXPECT_TRUE(hasMarker(k.store()));
  // openSavedStore turns a failed removal into a warning and still succeeds, so the log is where a
  // failure would show.
  EXPECT_EQ(logs.text().find("WARN"), std::string::npos) << logs.text();
}

// A refused deletion makes dropLogins return before it writes the marker, so the next opening
// tries again. The store itself must still open, and soon.
TEST(Keyring, LockedCollectionLeavesNoMarker) {
  Keyring k;
  NEED_KEYRING(k);
  Keyring::plant(kService, passwordPath("t-1"), "pw1");
  plantStore(k.store(), {"t-1"});
  k.lock();
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto s = openSavedStore(k.store());
  ASSERT_TRUE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(hasMarker(k.store()));
  EXPECT_NE(logs.text().find("terminal: the old login details can't all be removed"), std::string::npos);
  EXPECT_NE(logs.text().find("-25308"), std::string::npos) << logs.text();
}

TEST(Keyring, BackendEdgeCases) {
  Keyring k;
  NEED_KEYRING(k);
  vault::SecretServiceBackend b("qd edge cases");
  base::Deadline bg;

  // Deleting what isn't there counts as done, while reading it gives ErrNotFound.
  base::Error missing = b.Delete(bg, "/nothing/here");
  EXPECT_FALSE(missing) << missing.Text();
  EXPECT_TRUE(base::Is(b.Get(bg, "/nothing/here").error(), vault::ErrNotFound));

  vault::StorageRecord r;
  r.Path = "/a/rec";
  r.Type.value = vault::EntryType::Trust;
  r.Data = vault::SecureBytes(std::string_view("one"));
  ASSERT_FALSE(b.Put(bg, r));
  // Asked for without the leading slash: the backend brings paths to one form, and the record
  // comes back as "/a/rec".
  auto first = b.Get(bg, "a/rec");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Data.view(), "one");
  EXPECT_EQ(first->Type.value, vault::EntryType::Trust);
  EXPECT_EQ(first->Path, "/a/rec");

  // Replaced: new data and description, the same creation date, one item.
  r.Type.value = 7;
  r.Data = vault::SecureBytes(std::string_view("two"));
  ASSERT_FALSE(b.Put(bg, r));
  auto second = b.Get(bg, "/a/rec");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data.view(), "two");
  // 7 is no known entry type: it is stored with the description "unknown" and read back as Secret.
  EXPECT_EQ(second->Type.value, vault::EntryType::Secret);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(Keyring::count("qd edge cases", "/a/rec"), 1);
  EXPECT_NE(run("secret-tool search service 'qd edge cases' account /a/rec 2>&1").find("attribute.description = unknown"),
            std::string::npos);

  // Empty data is a valid record and must not come back as an absent one.
  r.Path = "/empty";
  r.Data = vault::SecureBytes();
  ASSERT_FALSE(b.Put(bg, r));
  auto empty = b.Get(bg, "/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());

  r.Path = "/";
  EXPECT_TRUE(base::Is(b.Put(bg, r), vault::ErrInvalidRecord));

  // List goes by whole path segments: "/connectionsX" begins with the same letters but is another
  // segment, so it is left out, while "/connections" itself is included.
  for (const char* p : {"/connections", "/connections/a/credentials/password", "/connectionsX"}) {
    r.Path = p;
    r.Data = vault::SecureBytes(std::string_view("x"));
    ASSERT_FALSE(b.Put(bg, r)) << p;
  }
  auto listed = b.List(bg, "/connections");
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& x : *listed) paths.push_back(x.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/connections", "/connections/a/credentials/password"}));

  // An account not in normal form is listed exactly as the keychain holds it.
  Keyring::plant("qd edge cases", "odd//path/", "z");
  auto all = b.List(bg, "/");
  ASSERT_TRUE(all);
  bool odd = false;
  for (const auto& x : *all) odd = odd || x.Path == "odd//path/";
  EXPECT_TRUE(odd);

  ASSERT_FALSE(b.Delete(bg, "/connectionsX"));
  EXPECT_EQ(Keyring::count("qd edge cases", "/connectionsX"), 0);

  // Locked: an error, never an absent item.
  k.lock();
  // The difference matters to dropLogins, which takes a not-found error as a password already gone
  // and would go on to write the marker.
  auto locked = b.Get(bg, "/a/rec");
  ASSERT_FALSE(locked);
  EXPECT_FALSE(base::Is(locked.error(), vault::ErrNotFound));
  EXPECT_NE(locked.error().Text().find("-25308"), std::string::npos) << locked.error().Text();
  base::Error del = b.Delete(bg, "/a/rec");
  ASSERT_TRUE(del);
  EXPECT_NE(del.Text().find("keychain delete error: -25308"), std::string::npos);

  // Closing twice is allowed; any other call after Close has to give ErrBackendClosed.
  ASSERT_FALSE(b.Close());
  EXPECT_TRUE(base::Is(b.Delete(bg, "/a/rec"), vault::ErrBackendClosed));
  EXPECT_FALSE(b.Close());
}

// Without a Secret Service the migration has nothing to remove from, so it
// finishes at once.
TEST(Keyring, NoServiceFoldersWritesTheMarkerAtOnce) {
  // The configuration names no service folders, so this bus can't start a keyring on demand. The
  // daemon writes its address to descriptor 3, from where Reporter takes it.
  Scratch dir;
  std::string conf = dir.path + "/bus.conf";
  std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)"
                      << dir.path << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  std::string arg = "--config-file=" + conf;
  qdtest::Reporter daemon({"dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", "--print-address=3"});
  ASSERT_FALSE(daemon.Line().empty());
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", daemon.Line().c_str());
  markerWrittenAtOnce(dir.path + "/s.json");
  auto kc = savedKeychain();
  ASSERT_FALSE(kc);
  EXPECT_NE(kc.error().Text().find("-25291"), std::string::npos) << kc.error().Text();
}

TEST(Keyring, NoBusWritesTheMarkerAtOnce) {
  Scratch dir;
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // Without an address sd-bus falls back to the socket "bus" in XDG_RUNTIME_DIR, so this points at
  // a folder that has none.
  EnvVar rt("XDG_RUNTIME_DIR", dir.path.c_str());
  markerWrittenAtOnce(dir.path + "/s.json");
}

// A Secret Service that takes every call and answers none.
TEST(Keyring, SilentServiceIsGivenUpInTime) {
  qdtest::FakeBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Returning 1 tells sd-bus that the call was dealt with, so it sends no error reply and the
  // caller is left waiting.
  auto never = [](sd_bus*, sd_bus_message*) { return 1; };
  qdtest::FakeService svc(bus.address(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.Secret.Service",
                          {{"SearchItems", {"a{ss}", "aoao", never}}, {"OpenSession", {"sv", "vo", never}}});
  ASSERT_TRUE(svc.ok());
  Scratch dir;
  std::string store = dir.path + "/s.json";
  plantStore(store, {"t-1"});
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(openSavedStore(store));
  auto took = std::chrono::steady_clock::now() - start;
  // The upper bound shows that the backend has its own limit, well below sd-bus's usual 25 s; the
  // lower one shows that it really waited and didn't fail at once for another reason.
  EXPECT_LT(took, 3500ms);
  EXPECT_GT(took, 1s);
  EXPECT_FALSE(hasMarker(store));
  EXPECT_NE(logs.text().find("terminal: the old login details can't all be removed"), std::string::npos);
  EXPECT_NE(logs.text().find("-25318"), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace terminalapp

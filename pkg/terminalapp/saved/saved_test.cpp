// The saved-connection store on a real store file in a temporary folder,
// with the keychain replaced by a recording backend.
#include "pkg/terminalapp/saved/saved.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "drivekit/vault/jsonbackend.hpp"
#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/telnetrec/text.hpp"
#include "pkg/base/log.hpp"
#include "pkg/terminalapp/saved/testsupport/scratch.hpp"

namespace terminalapp {
namespace {

namespace fs = std::filesystem;
using qdtest::LogCapture;
using qdtest::RecordingKeychain;
using qdtest::Scratch;

// Writes records straight into a store file, as an older version left them.
void plant(const std::string& store, const std::vector<std::pair<std::string, std::string>>& records) {
  // Goes through the backend rather than savedStore, so no conversion to a record and no login
  // removal happens here: the text lands exactly as given. An ASSERT in this helper returns from
  // the helper alone, so a caller carries on after a failed plant, with the failure recorded.
  auto b = vault::NewJSONBackend(store);
  ASSERT_TRUE(b) << b.error().Text();
  for (const auto& [path, data] : records) {
    vault::StorageRecord r;
    r.Path = path;
    r.Data = vault::SecureBytes(std::string_view(data));
    // Put answers with a base::Error, which is true when it holds an error, so success is
    // ASSERT_FALSE. A base::Result is the other way round: true on success. The tests below mix
    // both.
    ASSERT_FALSE((*b)->Put(base::Deadline(), r)) << path;
  }
  (*b)->Close();
}

// Opens its own backend for each call and closes it again, so it reports what is in the file and
// not what a savedStore under test may hold in memory. It answers with marker strings instead of
// failing, so that callers can compare the result directly.
std::string recordAt(const std::string& store, const std::string& path) {
  auto b = vault::NewJSONBackend(store);
  if (!b) return "<no store>";
  auto r = (*b)->Get(base::Deadline(), path);
  (*b)->Close();
  // A failed Get of whatever kind reads as "<absent>", not just a missing record.
  return r ? std::string(r->Data.view()) : "<absent>";
}

// The user name sits under endpoint.user, with the password method in auth, so the removal has
// something to take out of this record. The value is a canary that the log test searches for.
const std::string kWithUser = R"({"id": "t-1", "display_name": "One", "provider": "telnet", "endpoint": {"host": "one.example", "user": "canary-user-x7"}, "auth": {"method": "password"}, "trust": {}})";
// Nothing to remove here. The compact spacing matters: JSON() writes indented text, as the golden
// records below show, so rewriting this record through it would break the byte-for-byte check.
const std::string kWithoutUser = R"({"id":"t-2","provider":"telnet","endpoint":{"host":"two.example"},"auth":{"method":"none"}})";

// Points the savedKeychain hook at a recording backend for the length of one test and puts the old
// hook back afterwards. The hook is a process-wide variable and the replacement captures this
// fixture, so leaving it in place would give later code a dangling pointer.
class SavedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = std::make_shared<RecordingKeychain>();
    // The lambda reads the member at the time of the call, so a test may put another
    // RecordingKeychain in keychain and the next open gets that one. Ownership is shared, which
    // lets a test ask for deletions and closing after the store is done with the keychain.
    savedKeychain = [this]() -> base::Result<std::shared_ptr<vault::Backend>> {
      ++keychainOpens;
      return std::shared_ptr<vault::Backend>(keychain);
    };
  }
  void TearDown() override { savedKeychain = saved_; }

  std::string storePath() const { return dir.path + "/quindle/terminal-connections.json"; }

  Scratch dir;
  std::shared_ptr<RecordingKeychain> keychain;
  int keychainOpens = 0;
  // Initialized while the fixture is built, before SetUp replaces the hook, so it holds the hook
  // as it was.
  std::function<base::Result<std::shared_ptr<vault::Backend>>()> saved_ = savedKeychain;
};

// The first open must clean both kinds of leftovers and write the marker; the second must find the
// marker and leave the file alone.
TEST_F(SavedStoreTest, MigrationRemovesUsersAndPasswordsOnce) {
  plant(storePath(), {{"/connections/t-1/record", kWithUser}, {"/connections/t-2/record", kWithoutUser}});
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s) << s.error().Text();

  std::string rewritten = recordAt(storePath(), "/connections/t-1/record");
  // Searches for the bare word, so the JSON key has to be gone as well as its value.
  EXPECT_EQ(rewritten.find("user"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("one.example"), std::string::npos);
  EXPECT_EQ(recordAt(storePath(), "/connections/t-2/record"), kWithoutUser);  // byte for byte
  // Compared as a list, so the order counts too: by identifier. The password of t-2 is deleted
  // although its record says the method is "none", because the removal doesn't go by what the
  // record says about passwords.
  EXPECT_EQ(keychain->deleted(),
            (std::vector<std::string>{"/connections/t-1/credentials/password", "/connections/t-2/credentials/password"}));
  EXPECT_TRUE(keychain->closed());
  std::string marker = recordAt(storePath(), "/meta/no-logins");
  // 34 characters and the newline. The text below is spelled out instead of taken from
  // kNoLoginsMarker, so a change to the constant alone fails here.
  EXPECT_EQ(marker.size(), 35u);
  EXPECT_EQ(marker, "telnet keeps no logins (QNDL-1409)\n");

  // Opened again: the marker stops everything, with no keychain and no write.
  struct stat before {};
  ASSERT_EQ(::stat(storePath().c_str(), &before), 0);
  std::string bytesBefore = qdtest::readFile(storePath());
  // The first open already counted one or more keychain opens; from zero, the check below sees
  // just the second open.
  keychainOpens = 0;
  auto again = openSavedStore(storePath());
  ASSERT_TRUE(again);
  struct stat after {};
  ASSERT_EQ(::stat(storePath().c_str(), &after), 0);
  EXPECT_EQ(keychainOpens, 0);
  // Three different traces of a write: a file renamed into place has another inode, a write in
  // place moves the modification time, and the bytes show a change of content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(qdtest::readFile(storePath()), bytesBefore);
}

// With no saved connection there is no password to look for, so the keychain must not even be
// opened, which could prompt the user. The marker is written all the same.
TEST_F(SavedStoreTest, MigrationWithoutConnectionsAsksNoKeychain) {
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  EXPECT_EQ(keychainOpens, 0);
  EXPECT_EQ(recordAt(storePath(), "/meta/no-logins"), std::string(kNoLoginsMarker));
}

// One answer of the keychain's Delete and what the removal makes of it. In both cases below the
// marker and the warning exclude each other: either the work counts as done, or it is reported and
// left open.
struct KeychainCase {
  std::string name;
  base::Error err;  // what Delete answers
  bool marker;      // the marker is written
  bool warned;
};

class MigrationKeychainTest : public SavedStoreTest, public ::testing::WithParamInterface<KeychainCase> {};

TEST_P(MigrationKeychainTest, Outcome) {
  const KeychainCase& c = GetParam();
  // Set before the store is opened, because the removal runs inside openSavedStore.
  keychain->failWith(c.err);
  plant(storePath(), {{"/connections/t-1/record", kWithUser}});
  // Created after planting, so it holds the log of the open and not that of the preparation.
  LogCapture logs;
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  EXPECT_EQ(recordAt(storePath(), "/meta/no-logins") != "<absent>", c.marker);
  EXPECT_EQ(logs.text().find("terminal: the old login details can't all be removed") != std::string::npos, c.warned)
      << logs.text();
  EXPECT_TRUE(keychain->closed());
  // The user name is gone whatever the keychain did.
  EXPECT_EQ(recordAt(storePath(), "/connections/t-1/record").find("canary-user"), std::string::npos);
}

// A missing item counts as removed, so the marker is written without a warning. Any real failure,
// such as the one in "Locked", must leave the marker out: once it is there, later opens skip the
// removal and the password would stay in the keychain.
INSTANTIATE_TEST_SUITE_P(
    Keychain, MigrationKeychainTest,
    ::testing::Values(KeychainCase{"NoItem", vault::ErrNotFound, true, false},
                      KeychainCase{"Locked", base::Error::New("keychain delete error: -25308"), false, true}),
    [](const auto& info) { return info.param.name; });

// Differs from a failing Delete: here the hook itself gives no keychain. There is then nothing to
// delete from, and the marker is written, whereas a Delete that fails keeps it out.
TEST_F(SavedStoreTest, NoKeychainStillWritesTheMarker) {
  savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> {
    return base::Fail("keychain error: -25291");
  };
  plant(storePath(), {{"/connections/t-1/record", kWithUser}});
  ASSERT_TRUE(openSavedStore(storePath()));
  EXPECT_EQ(recordAt(storePath(), "/meta/no-logins"), std::string(kNoLoginsMarker));
}

// A user name, a keychain secret and record data never reach the log, at
// debug level, whether the removal succeeds or fails.
TEST_F(SavedStoreTest, LogCanaries) {
  // The level is global to the process, so the old one is kept to be put back at the end.
  base::log::Level old = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::Debug);
  for (bool fails : {false, true}) {
    // A fresh folder for each pass: the marker written by the first would otherwise stop the
    // removal in the second, and its failure would never be provoked.
    Scratch d;
    std::string store = d.path + "/s.json";
    keychain = std::make_shared<RecordingKeychain>();
    keychain->secret = "canary-secret-q3";
    if (fails) keychain->failWith(base::Error::New("keychain delete error: -25293"));
    // The secret is planted in the store file as well, under the connection's password path, so
    // that a log line quoting either place would show it.
    plant(store, {{"/connections/t-1/record", kWithUser}, {"/connections/t-1/credentials/password", "canary-secret-q3"}});
    LogCapture logs;
    auto s = openSavedStore(store);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->save(base::Deadline(), savedConn{.Name = "canary-name-k9", .Host = "canary-host.example", .Port = 23}));
    (void)(*s)->list(base::Deadline());
    // The first two come from the planted logins, the next two from the connection saved above,
    // and "one.example" is the host in the planted record. Prefixes are searched, so a value cut
    // short is found too.
    for (const char* canary : {"canary-user", "canary-secret", "canary-name", "canary-host", "one.example"})
      EXPECT_EQ(logs.text().find(canary), std::string::npos) << canary << " in " << logs.text();
    // Proves that the failing pass did log something; an empty log would pass the search above
    // without testing anything.
    if (fails) {
      EXPECT_NE(logs.text().find("level=WARN"), std::string::npos);
    }
  }
  base::log::SetLevel(old);
}

// ---- listing, saving, removing

savedConn conn(std::string name, std::string host, int64_t port = 23) {
  // ID stays empty, so save gives out a new one. "xterm" is also what reading fills in for a
  // telnet record that names no emulation, so a connection built here compares equal after a trip
  // through the store.
  return savedConn{.Name = std::move(name), .Host = std::move(host), .Port = port, .Emulation = "xterm"};
}

TEST_F(SavedStoreTest, ListOrder) {
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  auto& st = **s;
  base::Deadline bg;
  // Identifiers chosen so that id order differs from insertion order.
  auto put = [&](std::string id, savedConn c) {
    // A given identifier is used as it is, even when no record exists under it yet.
    c.ID = std::move(id);
    ASSERT_TRUE(st.save(bg, c));
  };
  put("t-5", conn("b", "h1"));
  put("t-4", conn("A", "h2"));
  put("t-3", conn("same", "h3"));
  put("t-2", conn("same", "h4"));
  put("t-1", conn("", "c.example"));  // no name: sorts by its host
  auto l = st.list(bg);
  ASSERT_TRUE(l);
  std::vector<std::string> got;
  for (const auto& c : *l) got.push_back(c.ID);
  // The sort keys are "a", "b", "c.example", "same" and "same". The tie goes to the lower
  // identifier, so t-2 comes before t-3 although t-3 was saved first.
  EXPECT_EQ(got, (std::vector<std::string>{"t-4", "t-5", "t-1", "t-2", "t-3"}));
}

TEST_F(SavedStoreTest, SavingANewConnectionTwiceUpdatesOneRecord) {
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  base::Deadline bg;
  savedConn c = conn("x", "h.example");
  auto id = (*s)->save(bg, c);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::string(*id).starts_with("t-"));
  // "t-" and 16 hexadecimal digits: 2 + 16 = 18.
  EXPECT_EQ(id->size(), 18u);
  // save takes the connection as const and returns the identifier, so the caller must store it.
  // Without this line the second save would have an empty ID and make a second record.
  c.ID = *id;
  c.Port = 2323;
  auto id2 = (*s)->save(bg, c);
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, *id);
  auto l = (*s)->list(bg);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Port, 2323);
}

// ---- two windows over one store file

// Each window opens its own store on the same file. What one window writes
// the other sees at its next read; a form filled before that is not saved
// over the other window's delete or change, and nothing is reported saved
// that was not written.
TEST_F(SavedStoreTest, TwoStoresOverOneFile) {
  // Both stores are open before the first save, so whatever one sees of the other's work must come
  // from reading the file again.
  auto a = openSavedStore(storePath()), b = openSavedStore(storePath());
  ASSERT_TRUE(a && b);
  base::Deadline bg;
  savedConn one = conn("one", "one.example");
  auto id = (*a)->save(bg, one);
  ASSERT_TRUE(id);
  one.ID = *id;

  // B sees A's save without writing anything itself.
  auto lb = (*b)->list(bg);
  ASSERT_TRUE(lb);
  ASSERT_EQ(lb->size(), 1u);
  EXPECT_EQ((*lb)[0], one);

  // B deletes; A's form still holds "one": saving it unchanged is refused,
  // and the file keeps the delete.
  ASSERT_FALSE((*b)->remove(bg, one.ID));
  auto la = (*a)->list(bg);
  ASSERT_TRUE(la);
  EXPECT_TRUE(la->empty());
  // The same object is the new value and the base: the form was not edited. Even so the save must
  // look at the file, where the record is gone.
  auto stale = (*a)->save(bg, one, &one);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrConnDeleted)) << stale.error().Text();
  EXPECT_EQ(recordAt(storePath(), recordPath(one.ID)), "<absent>");
  // Saved again only when asked (no base): it is written, not skipped as
  // "unchanged" against a copy in memory.
  ASSERT_TRUE((*a)->save(bg, one));
  EXPECT_NE(recordAt(storePath(), recordPath(one.ID)), "<absent>");

  // B changes the port; A's form, filled before, changes the name.
  savedConn theirs = one;
  theirs.Port = 2323;
  // The stored record is still equal to one, which was just written again, so this save with a
  // base goes through.
  ASSERT_TRUE((*b)->save(bg, theirs, &one));
  savedConn mine = one;
  mine.Name = "mine";
  std::optional<savedConn> current;
  // The two edits touch different fields, port and name, and the save is refused all the same:
  // records are compared whole and nothing is merged.
  auto changed = (*a)->save(bg, mine, &one, &current);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrConnChanged)) << changed.error().Text();
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, theirs);
  la = (*a)->list(bg);
  ASSERT_TRUE(la && la->size() == 1u);
  EXPECT_EQ((*la)[0], theirs);
  // Filled again from what B saved, A's save goes through.
  mine = *current;
  mine.Name = "mine";
  // The base is now what B stored. The result carries both edits, port 2323 and the name "mine".
  ASSERT_TRUE((*a)->save(bg, mine, &*current));
  lb = (*b)->list(bg);
  ASSERT_TRUE(lb && lb->size() == 1u);
  EXPECT_EQ((*lb)[0], mine);
}

// Another program saves while this window's save waits for the store's
// lock. The form's check comes after the wait, in the same hold of the lock
// as the write: the other program's change or delete is seen and kept, the
// user is told, and nothing is reported saved. (Checked before the wait, the
// form still matched, and its write landed over the other program's work.)
TEST_F(SavedStoreTest, StaleCheckAndWriteAreOneStep) {
  // One thing the other program can do while the save waits: how it does it, on a bare backend,
  // and the error the waiting save must end with.
  struct Behind {
    std::string name;
    std::function<base::Error(vault::JSONBackend&, const savedConn& theirs)> save;
    base::Error want;
  };
  for (const Behind& other : std::vector<Behind>{
           {"changed",
            [](vault::JSONBackend& b, const savedConn& theirs) {
              auto text = toRecord(theirs).JSON();
              vault::StorageRecord r;
              r.Path = recordPath(theirs.ID);
              r.Type.value = vault::EntryType::Manifest;
              r.Data = vault::SecureBytes(std::string_view(*text));
              return b.Put(base::Deadline(), r);
            },
            ErrConnChanged},
           {"deleted",
            [](vault::JSONBackend& b, const savedConn& theirs) {
              return b.Delete(base::Deadline(), recordPath(theirs.ID));
            },
            ErrConnDeleted},
       }) {
    SCOPED_TRACE(other.name);
    auto a = openSavedStore(storePath());
    ASSERT_TRUE(a);
    base::Deadline bg;
    savedConn one = conn("one", "one.example");
    auto id = (*a)->save(bg, one);
    ASSERT_TRUE(id);
    one.ID = *id;
    savedConn mine = one, theirs = one;
    mine.Name = "mine";
    theirs.Port = 2323;

    // The lock is on a file beside the store, so renaming a new store file into place doesn't
    // disturb it. Opened without O_CREAT: if the store used another lock file, this would fail
    // here instead of locking a file that nobody waits for.
    const std::string lock = storePath() + ".lock";
    int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, not to the process, so this hold also stops the
    // save in the thread below, which opens the lock file for itself.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::atomic<pid_t> tid{0};
    std::optional<savedConn> current;
    // Starts as a success, so the ASSERT_FALSE after the join can be met only by an error that the
    // save returned.
    base::Result<std::string> saved = std::string();
    std::thread t([&] {
      tid = qdtest::ThreadId();
      saved = (*a)->save(bg, mine, &one, &current);
    });
    // The change below must come after the save has started and before it gets the lock. Going on
    // without being sure of that would test two saves in sequence.
    ASSERT_TRUE(qdtest::BlockedIn(tid)) << "the save does not wait for the lock";
    // The other program: its own store on a copy of the file, renamed over
    // it as its save would.
    const std::string copy = storePath() + ".other";
    // A backend on the store file itself would wait for the lock held here and the test would
    // hang. The copy has its own path and so its own lock.
    fs::copy_file(storePath(), copy, fs::copy_options::overwrite_existing);
    {
      auto b = vault::NewJSONBackend(copy);
      ASSERT_TRUE(b);
      ASSERT_FALSE(other.save(**b, theirs));
    }
    // Renamed into place while the lock is still held, then released: when the waiting save gets
    // the lock, the file is already the other program's.
    ASSERT_EQ(::rename(copy.c_str(), storePath().c_str()), 0);
    ::flock(held, LOCK_UN);
    ::close(held);
    // saved and current are plain variables written by the thread; they may be read only after
    // this join.
    t.join();

    ASSERT_FALSE(saved) << "reported saved";
    EXPECT_TRUE(base::Is(saved.error(), other.want)) << saved.error().Text();
    auto l = (*a)->list(bg);
    ASSERT_TRUE(l);
    if (other.want.Is(ErrConnChanged)) {
      ASSERT_TRUE(current);
      EXPECT_EQ(*current, theirs);
      ASSERT_EQ(l->size(), 1u);
      EXPECT_EQ((*l)[0], theirs);
    } else {
      EXPECT_TRUE(l->empty());
      EXPECT_EQ(recordAt(storePath(), recordPath(one.ID)), "<absent>");
    }
    // Both passes use the same store file, so the record that the "changed" pass leaves is removed
    // to let the next one start with an empty list.
    if (!l->empty()) {
      ASSERT_FALSE((*a)->remove(bg, one.ID));
    }
  }
}

// A record that can't be parsed is listed as unreadable with the reason,
// not dropped without a word; other providers' records stay out silently.
TEST_F(SavedStoreTest, UnreadableRecordsComeWithTheirReason) {
  const std::string sftp = R"({"id":"s-1","provider":"sftp","endpoint":{"host":"files.example"},"auth":{"method":"key"}})";
  // Planting the marker makes the open skip the login removal, so the records reach list
  // untouched. Its presence is what counts: "x" does as well as the real text.
  plant(storePath(), {{"/connections/t-bad/record", "{ not json"},
                      {"/connections/s-1/record", sftp},
                      {"/connections/t-good/record", kWithoutUser},
                      {"/meta/no-logins", "x"}});
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  std::vector<UnreadableConn> bad;
  auto l = (*s)->list(base::Deadline(), &bad);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Host, "two.example");
  // One entry and not two: the sftp record is neither listed nor reported.
  ASSERT_EQ(bad.size(), 1u);
  // The broken text holds no identifier; this one comes from the folder's name in the path.
  EXPECT_EQ(bad[0].ID, "t-bad");
  EXPECT_FALSE(bad[0].reason.empty());
}

TEST_F(SavedStoreTest, OtherProvidersAreNeverListedNorChanged) {
  const std::string sftp = R"({"id":"s-1","provider":"sftp","endpoint":{"host":"files.example","user":"u"},"auth":{"method":"key"}})";
  // The transport says telnet but the provider is "fish". The provider decides, so this record
  // must not be listed.
  const std::string fish = R"({"id":"f-1","provider":"fish","endpoint":{"host":"f.example"},"auth":{"method":"none"},"custom":{"transport":"telnet"}})";
  plant(storePath(), {{"/connections/s-1/record", sftp}, {"/connections/f-1/record", fish}, {"/meta/no-logins", "x"}});
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  base::Deadline bg;
  // Saving and removing makes the store write the file twice with the foreign records in it, which
  // is when they could be damaged.
  auto id = (*s)->save(bg, conn("n", "h.example"));
  ASSERT_TRUE(id);
  ASSERT_FALSE((*s)->remove(bg, *id));
  auto l = (*s)->list(bg);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_EQ(qdtest::sha256(recordAt(storePath(), "/connections/s-1/record")), qdtest::sha256(sftp));
  EXPECT_EQ(recordAt(storePath(), "/connections/f-1/record"), fish);
}

// The identifier that Delete and Edit use is the folder's name; anything but
// one plain path element is refused, so no record can reach past its folder.
TEST_F(SavedStoreTest, IdentifiersAreFolderNames) {
  // The identifier inside the record is ".." while its folder is t-9. Were the inner one used,
  // Edit and Delete would point outside the folder.
  const std::string odd = R"({"id":"..","provider":"telnet","endpoint":{"host":"odd.example"},"auth":{"method":"none"}})";
  plant(storePath(), {{"/connections/t-9/record", odd},
                      {"/connections/t-8/record", R"({"id":"t-8","provider":"telnet","endpoint":{"host":"keep.example"},"auth":{"method":"none"}})"},
                      {"/meta/no-logins", "x"}});
  auto s = openSavedStore(storePath());
  ASSERT_TRUE(s);
  base::Deadline bg;
  auto l = (*s)->list(bg);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  const savedConn& o = (*l)[1].Host == "odd.example" ? (*l)[1] : (*l)[0];
  EXPECT_EQ(o.ID, "t-9");

  for (std::string bad : {"..", ".", "", "/", "a/b", "../connections"}) {
    EXPECT_TRUE((*s)->remove(bg, bad)) << bad;
    savedConn c = conn("n", "h");
    c.ID = bad;
    // save reads an empty identifier as a new connection, so only remove refuses it.
    if (!bad.empty()) {
      EXPECT_FALSE((*s)->save(bg, c)) << bad;
    }
  }
  // This record lies outside /connections, so it would be the one to suffer if a refused
  // identifier had climbed out.
  EXPECT_EQ(recordAt(storePath(), "/meta/no-logins"), "x");

  // Editing the odd one rewrites its own folder, and Delete removes it.
  savedConn edited = o;
  edited.Name = "renamed";
  ASSERT_TRUE((*s)->save(bg, edited));
  l = (*s)->list(bg);
  ASSERT_TRUE(l);
  // Still two: the edit replaced the record in t-9 and did not add one under another identifier.
  EXPECT_EQ(l->size(), 2u);
  ASSERT_FALSE((*s)->remove(bg, o.ID));
  l = (*s)->list(bg);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Host, "keep.example");
}

// ---- records

struct RecordCase {
  std::string name;
  savedConn conn;
  std::string golden;  // the record's JSON as saved
};

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

// Checks both directions: the exact text written, then what reading that text gives back. The text
// is the stored format, which other programs read, so a difference in a golden is a change of the
// format.
TEST_P(RecordTest, GoldenAndBack) {
  const RecordCase& c = GetParam();
  auto text = toRecord(c.conn).JSON();
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, c.golden);
  auto back = telnetrec::ParseConnectionRecord(*text);
  ASSERT_TRUE(back);
  savedConn want = c.conn;
  // The trip through a record loses two things on purpose, and want is adjusted for both. " Home "
  // comes back as "Home".
  want.Name = std::string(telnetrec::trimSpace(want.Name));
  // The commas keep both assignments under the one if. With TLS off the TLS settings are not
  // written, so "/ignored.pem" in the first case comes back empty.
  if (!want.TLS) want.TLSCAFile = want.TLSClientCert = want.TLSClientKey = "", want.TLSSkipVerify = false;
  EXPECT_EQ(fromRecord(*back), want);
}

INSTANTIATE_TEST_SUITE_P(
    Golden, RecordTest,
    ::testing::Values(
        RecordCase{"Telnet23",
                   {.ID = "t-1", .Name = " Home ", .Host = "bbs.example", .Port = 23, .Emulation = "xterm",
                    .TLSCAFile = "/ignored.pem"},
                   R"({
  "id": "t-1",
  "display_name": "Home",
  "provider": "telnet",
  "endpoint": {
    "host": "bbs.example"
  },
  "auth": {
    "method": "none"
  },
  "trust": {}
})"},
        RecordCase{"TLS992",
                   {.ID = "t-2", .Host = "::1", .Port = 992, .Emulation = "prestel", .FullSpeed = true, .TLS = true,
                    .TLSCAFile = "/ca.pem", .TLSSkipVerify = true, .TLSClientCert = "/c.pem", .TLSClientKey = "/k.pem"},
                   R"({
  "id": "t-2",
  "provider": "telnet",
  "endpoint": {
    "host": "::1"
  },
  "auth": {
    "method": "none",
    "client_cert_file": "/c.pem",
    "client_key_file": "/k.pem"
  },
  "trust": {},
  "tls": {
    "mode": "implicit",
    "ca_files": [
      "/ca.pem"
    ],
    "insecure_skip_verify": true
  },
  "custom": {
    "emulation": "prestel",
    "full_speed": true
  }
})"},
        RecordCase{"TLS23",
                   {.ID = "t-3", .Host = "h.example", .Port = 23, .Emulation = "xterm", .TLS = true},
                   R"({
  "id": "t-3",
  "provider": "telnet",
  "endpoint": {
    "host": "h.example",
    "port": 23
  },
  "auth": {
    "method": "none"
  },
  "trust": {},
  "tls": {
    "mode": "implicit"
  }
})"},
        RecordCase{"WebSocketXterm",
                   {.ID = "t-4", .Host = "ws.example", .Port = 23, .Emulation = "xterm",
                    .WebSocket = "wss://ws.example/tty?x=1&y=2"},
                   R"({
  "id": "t-4",
  "provider": "telnet",
  "endpoint": {
    "host": "ws.example"
  },
  "auth": {
    "method": "none"
  },
  "trust": {},
  "custom": {
    "emulation": "xterm",
    "websocket": "wss://ws.example/tty?x=1\u0026y=2"
  }
})"}),
    [](const auto& info) { return info.param.name; });

// A record as text, perhaps with a port forced in after parsing, and the port and emulation that
// fromRecord must make of it.
struct ReadCase {
  std::string name;
  std::string record;
  int64_t port;
  std::string emulation;
  int64_t storedPort = 0;  // put into the parsed record (the parser refuses negative ports)
};

class ReadRuleTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRuleTest, Reads) {
  auto r = telnetrec::ParseConnectionRecord(GetParam().record);
  ASSERT_TRUE(r) << r.error().Text();
  // Zero means that the parsed port stays. Another value goes in behind the parser's back, so that
  // fromRecord's own handling of bad ports is reached.
  if (GetParam().storedPort) r->Endpoint.Port = GetParam().storedPort;
  savedConn c = fromRecord(*r);
  EXPECT_EQ(c.Port, GetParam().port);
  EXPECT_EQ(c.Emulation, GetParam().emulation);
}

// A port of zero or below becomes 23, or 992 with TLS, which both modes "implicit" and "tls" turn
// on. A WebSocket record without an emulation takes the emu parameter of its address, else
// "minitel". A stored emulation is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadRuleTest,
    ::testing::Values(
        ReadCase{"PortZero", R"({"id":"a","provider":"telnet","endpoint":{"host":"h","port":0}})", 23, "xterm"},
        ReadCase{"PortNegative", R"({"id":"a","provider":"telnet","endpoint":{"host":"h"}})", 23, "xterm", -5},
        ReadCase{"PortZeroTLS", R"({"id":"a","provider":"telnet","endpoint":{"host":"h","port":0},"tls":{"mode":"implicit"}})", 992, "xterm"},
        ReadCase{"PortNegativeTLS", R"({"id":"a","provider":"telnet","endpoint":{"host":"h"},"tls":{"mode":"tls"}})", 992, "xterm", -1},
        ReadCase{"WebSocketEmu", R"({"id":"a","provider":"telnet","endpoint":{"host":"h"},"custom":{"websocket":"ws://h/?emu=prestel"}})", 23, "prestel"},
        ReadCase{"WebSocketDefault", R"({"id":"a","provider":"telnet","endpoint":{"host":"h"},"custom":{"websocket":"ws://h/"}})", 23, "minitel"},
        ReadCase{"PrestelPlusKept", R"({"id":"a","provider":"telnet","endpoint":{"host":"h"},"custom":{"emulation":"prestelplus"}})", 23, "prestelplus"}),
    [](const auto& info) { return info.param.name; });

// ---- the store path

struct PathCase {
  std::string name;
  const char* home;
  const char* config;
  std::string want;
};

class StorePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(StorePathTest, FromEnvironment) {
  const PathCase& c = GetParam();
  // Both variables are set before the hook is called, and each case expects another path, so the
  // hook must read the environment at each call and not keep an earlier answer.
  qdtest::EnvVar home("HOME", c.home), config("XDG_CONFIG_HOME", c.config);
  EXPECT_EQ(savedStorePath(), c.want);
}

// A relative XDG_CONFIG_HOME such as "cfg" is ignored in favour of .config under HOME; using it
// would make the store depend on the working directory. With neither variable the path is empty,
// which callers must take as having no place to store.
INSTANTIATE_TEST_SUITE_P(
    Env, StorePathTest,
    ::testing::Values(PathCase{"ConfigHome", "/home/u", "/cfg", "/cfg/quindle/terminal-connections.json"},
                      PathCase{"RelativeConfigHome", "/home/u", "cfg", "/home/u/.config/quindle/terminal-connections.json"},
                      PathCase{"NoConfigHome", "/home/u", nullptr, "/home/u/.config/quindle/terminal-connections.json"},
                      PathCase{"NoFolderAtAll", nullptr, nullptr, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace terminalapp

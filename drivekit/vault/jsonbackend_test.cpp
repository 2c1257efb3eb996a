#include "drivekit/vault/jsonbackend.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivekit/vault/testsupport/files.hpp"
#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/base/log.hpp"

namespace vault {
namespace {

using namespace std::chrono;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::TempFiles;
using testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Deadline kCtx;

std::unique_ptr<JSONBackend> mustOpen(const std::string& path, std::shared_ptr<Sealer> sealer = nullptr,
                                      std::string mirror = {}) {
  auto b = NewJSONBackend(path, std::move(sealer), std::move(mirror));
  EXPECT_TRUE(b) << b.error().Text();
  return b ? std::move(*b) : nullptr;
}

StorageRecord rec(std::string path, std::string data, int64_t type = 0) {
  StorageRecord r;
  r.Path = std::move(path);
  r.Data = SecureBytes(std::string_view(data));
  r.Type.value = type;
  return r;
}

std::set<std::string> paths(JSONBackend& b) {
  std::set<std::string> out;
  auto l = b.List(kCtx, "/");
  EXPECT_TRUE(l);
  if (l)
    for (auto& r : *l) out.insert(r.Path);
  return out;
}

// A toy whole-file transform: bytes reversed and flipped. Seal can be made
// to fail, to stand for a save that fails part-way.
class ToySealer : public Sealer {
 public:
  bool failSeal = false;
  base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> in) override {
    if (!in.empty() && in[0] != 0xA5) return base::Fail("toy sealer: not mine");
    std::vector<uint8_t> out(in.rbegin(), in.rend() - (in.empty() ? 0 : 1));
    for (auto& c : out) c ^= 0x5A;
    return out;
  }
  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> in) override {
    if (failSeal) return base::Fail("toy sealer: refused");
    std::vector<uint8_t> out(in.rbegin(), in.rend());
    for (auto& c : out) c ^= 0x5A;
    out.insert(out.begin(), 0xA5);
    return out;
  }
};

TEST(JSONBackend, NewStoreIsEmptyObjectInPrivateFolder) {
  TempDir d;
  std::string path = d / "a/b/store.json";
  auto b = mustOpen(path);
  EXPECT_EQ(ReadFile(path), "{}\n");
  EXPECT_EQ(testing::FileMode(path), 0600u);
  EXPECT_EQ(testing::FileMode(d / "a"), 0700u);
  EXPECT_EQ(testing::FileMode(d / "a/b"), 0700u);
  EXPECT_EQ(testing::FileMode(path + ".lock"), 0600u);
  EXPECT_TRUE(paths(*b).empty());
}

TEST(JSONBackend, EmptyPathIsRefused) {
  auto b = NewJSONBackend("");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "json backend requires path");
}

// Files that hold no records open as an empty store and stay as they are.
TEST(JSONBackend, BlankFilesOpenEmptyAndAreNotRewritten) {
  for (std::string content : {"", "  \n\t\r\n", "null", " null\n"}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    TempDir d;
    std::string path = d / "s.json";
    WriteFile(path, content);
    struct stat before {};
    ::stat(path.c_str(), &before);
    auto b = mustOpen(path);
    EXPECT_TRUE(paths(*b).empty());
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  }
}

const char kValid[] =
    "{\n"
    "  \"/a\": {\n"
    "    \"Path\": \"/a\",\n"
    "    \"Type\": 1,\n"
    "    \"Data\": \"aGVsbG8=\",\n"
    "    \"CreatedAt\": \"2024-03-01T10:00:00.5+05:30\",\n"
    "    \"UpdatedAt\": \"2024-03-02T11:00:00Z\"\n"
    "  },\n"
    "  \"/b\": {\n"
    "    \"Path\": \"/b\",\n"
    "    \"Type\": 0,\n"
    "    \"Data\": \"\",\n"
    "    \"CreatedAt\": \"2023-12-31T23:59:59.123456789-08:00\",\n"
    "    \"UpdatedAt\": \"2024-01-01T00:00:00Z\"\n"
    "  }\n"
    "}\n";

struct CorruptCase {
  const char* name;
  std::string content;
};

TEST(JSONBackend, CorruptFilesAreRefusedAndKept) {
  const CorruptCase cases[] = {
      {"list", "[]"},
      {"bom", "\xEF\xBB\xBF{}"},
      {"bad_base64", R"({"/a":{"Path":"/a","Data":"aGVsbG8"}})"},
      {"base64_with_newline", "{\"/a\":{\"Data\":\"aGVs\\nbG8=\"}}"},
      {"base64_stray_bits", R"({"/a":{"Data":"aGVsbG9="}})"},
      {"fractional_type", R"({"/a":{"Path":"/a","Type":1.5}})"},
      {"string_type", R"({"/a":{"Type":"1"}})"},
      {"record_not_object", R"({"/a":3})"},
      {"bad_time", R"({"/a":{"CreatedAt":"2024-02-30T00:00:00Z"}})"},
      {"string", "\"x\""},
      {"trailing_garbage", "{} x"},
  };
  std::string logged;
  base::log::SetSink([&](std::string_view line) { logged += line; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    TempDir d;
    std::string path = d / "s.json";
    WriteFile(path, c.content);
    std::string before;
    testing::Run("sha256sum " + path, &before);
    auto b = NewJSONBackend(path);
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().Text(), StartsWith("failed to parse json store records: "));
    // The message names where, never what: no bytes of the file in it.
    EXPECT_THAT(b.error().Text(), ::testing::Not(HasSubstr("aGVs")));
    // Reader errors are logged, with the file's name but none of its bytes.
    EXPECT_THAT(logged, HasSubstr("msg=\"cannot read the json store\""));
    EXPECT_THAT(logged, HasSubstr(path));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("aGVs")));
    std::string after;
    testing::Run("sha256sum " + path, &after);
    EXPECT_EQ(before, after);
    EXPECT_TRUE(TempFiles(d.path()).empty());
  }
  base::log::SetSink({});
}

// A store file cut short opens only when nothing but white space was lost.
TEST(JSONBackend, TruncatedFileOpensOnlyWhenEmptyOrCutInTrailingSpace) {
  std::string full = kValid;
  size_t textEnd = full.find_last_not_of(" \n") + 1;
  base::log::SetSink([](std::string_view) {});  // hundreds of refusals
  TempDir d;
  for (size_t cut = 0; cut <= full.size(); cut++) {
    SCOPED_TRACE(cut);
    std::string path = d / ("s" + std::to_string(cut) + ".json");
    std::string content = full.substr(0, cut);
    WriteFile(path, content);
    auto b = NewJSONBackend(path);
    bool wantOpen = cut == 0 || cut >= textEnd;
    EXPECT_EQ(static_cast<bool>(b), wantOpen) << (b ? "" : b.error().Text());
    EXPECT_EQ(ReadFile(path), content);
  }
  base::log::SetSink({});
}

TEST(JSONBackend, RecordsReadBackExactlyAfterAnUnrelatedSave) {
  for (const char* tz : {"Asia/Kolkata", "Europe/London"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    TempDir d;
    std::string path = d / "s.json";
    WriteFile(path, kValid);
    auto b = mustOpen(path);
    ASSERT_FALSE(b->Put(kCtx, rec("/c", "x")));
    std::string out = ReadFile(path);
    // /a and /b come back byte for byte: each time keeps its own offset.
    std::string ab = std::string(kValid).substr(0, std::string(kValid).rfind("  }\n}") + 3);
    EXPECT_EQ(out.substr(0, ab.size()), ab);
    auto c = b->Get(kCtx, "/c");
    ASSERT_TRUE(c);
    // Put stamps the local zone.
    EXPECT_EQ(c->UpdatedAt.offset, Time::NowLocal().offset);
  }
  unsetenv("TZ");
  tzset();
}

TEST(JSONBackend, LocalTimesCarryTheirZone) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"Asia/Kolkata", "2026-01-15T17:30:00.25+05:30"},
      // London in winter is UTC: a zero offset is written "Z", not +00:00.
      {"Europe/London", "2026-01-15T12:00:00.25Z"},
      {"America/New_York", "2026-01-15T07:00:00.25-05:00"},
  };
  auto instant = sys_days{2026y / 1 / 15} + 12h + 250ms;
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(fstypes::FormatRFC3339(Time::InLocal(instant)), c.want) << c.tz;
  }
  unsetenv("TZ");
  tzset();
}

TEST(JSONBackend, PutGetListDeleteFollowTheStoreRules) {
  TempDir d;
  std::string path = d / "s.json";
  auto b = mustOpen(path);

  // CreatedAt: stamped when unset, then kept whatever the caller passes.
  ASSERT_FALSE(b->Put(kCtx, rec("/x", "1")));
  auto first = b->Get(kCtx, "/x");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->CreatedAt.set);
  auto again = rec("/x", "2");
  again.CreatedAt = Time::At(sys_days{2001y / 1 / 1});
  ASSERT_FALSE(b->Put(kCtx, again));
  auto second = b->Get(kCtx, "/x");
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_FALSE(second->UpdatedAt.Before(first->UpdatedAt));
  EXPECT_EQ(second->Data.view(), "2");

  // A given CreatedAt is kept for a new record.
  auto given = rec("/given", "g");
  given.CreatedAt = Time::At(sys_days{2001y / 1 / 1}, 3600);
  ASSERT_FALSE(b->Put(kCtx, given));
  EXPECT_EQ(b->Get(kCtx, "/given")->CreatedAt, given.CreatedAt);

  // Paths are normalised on the way in and on lookup.
  ASSERT_FALSE(b->Put(kCtx, rec("connections//a/./b", "n")));
  EXPECT_TRUE(b->Get(kCtx, "connections/a/b"));
  EXPECT_THAT(ReadFile(path), HasSubstr("\"/connections/a/b\": {"));

  ASSERT_FALSE(b->Put(kCtx, rec("/connections", "self")));
  ASSERT_FALSE(b->Put(kCtx, rec("/", "root")));
  auto conn = b->List(kCtx, "/conn");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->empty());
  auto connections = b->List(kCtx, "/connections");
  ASSERT_EQ(connections->size(), 2u);
  EXPECT_EQ((*connections)[0].Path, "/connections");
  EXPECT_EQ((*connections)[1].Path, "/connections/a/b");
  EXPECT_EQ(paths(*b), (std::set<std::string>{"/", "/connections", "/connections/a/b", "/given", "/x"}));

  // Records handed out are copies.
  auto copy = b->Get(kCtx, "/x");
  copy->Data.data()[0] = 'Z';
  EXPECT_EQ(b->Get(kCtx, "/x")->Data.view(), "2");

  // Deleting nothing saves nothing.
  struct stat before {}, after {};
  ::stat(path.c_str(), &before);
  EXPECT_FALSE(b->Delete(kCtx, "/absent"));
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_FALSE(b->Delete(kCtx, "/x"));
  EXPECT_TRUE(b->Get(kCtx, "/x").error().Is(ErrNotFound));
  EXPECT_TRUE(b->Get(kCtx, "/x").error().Is(fstypes::ErrNotExist));
  EXPECT_EQ(b->Get(kCtx, "/x").error().Text(), "file does not exist");

  EXPECT_EQ(b->Put(kCtx, rec("", "e")).Text(), "invalid storage record");

  base::Deadline cancelled;
  cancelled.Cancel();
  EXPECT_TRUE(b->Put(cancelled, rec("/c", "c")).Is(base::ErrCanceled));
  EXPECT_TRUE(b->Get(cancelled, "/given").error().Is(base::ErrCanceled));
  EXPECT_FALSE(b->Get(kCtx, "/c"));

  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(b->Get(kCtx, "/given").error().Is(ErrBackendClosed));
  EXPECT_EQ(b->Put(kCtx, rec("/y", "y")).Text(), "backend is closed");
  EXPECT_TRUE(b->Delete(kCtx, "/given").Is(ErrBackendClosed));
  EXPECT_TRUE(b->List(kCtx, "/").error().Is(ErrBackendClosed));
}

TEST(JSONBackend, MembersAreWrittenInByteOrder) {
  TempDir d;
  std::string path = d / "s.json";
  auto b = mustOpen(path);
  ASSERT_FALSE(b->Put(kCtx, rec("/b", "")));
  ASSERT_FALSE(b->Put(kCtx, rec("/a", "<&>")));
  std::string out = ReadFile(path);
  EXPECT_LT(out.find("\"/a\""), out.find("\"/b\""));
  EXPECT_THAT(out, HasSubstr("\"Data\": \"\",\n"));
  EXPECT_THAT(out, HasSubstr("\"Data\": \"PCY+\""));
}

TEST(JSONBackend, HandEditedKeysAndNullDataAreKept) {
  TempDir d;
  std::string path = d / "s.json";
  WriteFile(path, R"({"odd//key": {"path": "odd//key", "DATA": null, "Extra": [1]}})");
  auto b = mustOpen(path);
  EXPECT_FALSE(b->Get(kCtx, "odd//key"));
  ASSERT_FALSE(b->Put(kCtx, rec("/n", "")));
  std::string out = ReadFile(path);
  EXPECT_THAT(out, HasSubstr("  \"odd//key\": {\n    \"Path\": \"odd//key\",\n    \"Type\": 0,\n    \"Data\": null,\n"));
  EXPECT_THAT(out, HasSubstr("\"CreatedAt\": \"0001-01-01T00:00:00Z\""));
}

TEST(JSONBackend, SealedStores) {
  TempDir d;
  auto sealer = std::make_shared<ToySealer>();
  {
    std::string path = d / "new.json";
    auto b = mustOpen(path, sealer);
    std::string out = ReadFile(path);
    EXPECT_THAT(out, StartsWith("QDSEALED1\n"));
    auto plain = sealer->Open(std::span(reinterpret_cast<const uint8_t*>(out.data()) + 10, out.size() - 10));
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "{}\n");
    ASSERT_FALSE(b->Put(kCtx, rec("/s", "secret")));
    EXPECT_THAT(ReadFile(path), ::testing::Not(HasSubstr("c2VjcmV0")));
    b.reset();
    auto again = mustOpen(path, sealer);
    EXPECT_EQ(again->Get(kCtx, "/s")->Data.view(), "secret");
    again.reset();
    auto without = NewJSONBackend(path);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().Text(), "the store file is sealed, and no key store was given to open it");
  }
  {
    // A plain store is sealed at open.
    std::string path = d / "plain.json";
    WriteFile(path, kValid);
    auto b = mustOpen(path, sealer);
    EXPECT_THAT(ReadFile(path), StartsWith("QDSEALED1\n"));
    EXPECT_EQ(b->Get(kCtx, "/a")->Data.view(), "hello");
  }
  for (std::string tail : {"", "{}", "garbage"}) {
    std::string path = d / "prefix.json";
    WriteFile(path, "QDSEALED1\n" + tail);
    auto b = NewJSONBackend(path);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "the store file is sealed, and no key store was given to open it");
    auto bad = NewJSONBackend(path, sealer);
    if (!tail.empty()) {
      ASSERT_FALSE(bad);
      EXPECT_THAT(bad.error().Text(), StartsWith("failed to open the sealed json store: "));
    }
  }
}

TEST(JSONBackend, MirrorHoldsTheStoreBytes) {
  TempDir d;
  std::string path = d / "s.json";
  std::string mirror = d / "m/copy.json";
  auto b = mustOpen(path, nullptr, mirror);
  EXPECT_EQ(ReadFile(mirror), "{}\n");
  ASSERT_FALSE(b->Put(kCtx, rec("/a", "1")));
  EXPECT_EQ(ReadFile(mirror), ReadFile(path));
  EXPECT_FALSE(b->MirrorError());
  b.reset();

  // A mirror that cannot be written is recorded, never fatal.
  WriteFile(d / "blocker", "x");
  auto c = mustOpen(path, nullptr, d / "blocker/copy.json");
  EXPECT_THAT(c->MirrorError().Text(), StartsWith("copying the store to " + d / "blocker/copy.json" + ": "));
  EXPECT_FALSE(c->Put(kCtx, rec("/b", "2")));
  EXPECT_TRUE(c->MirrorError());
}

// A save that fails leaves both the file and the map as they were, so the
// next unrelated save cannot write the failed change.
TEST(JSONBackend, FailedSaveRollsBack) {
  TempDir d;
  std::string path = d / "s.json";
  auto sealer = std::make_shared<ToySealer>();
  auto b = mustOpen(path, sealer);
  ASSERT_FALSE(b->Put(kCtx, rec("/keep", "old")));
  std::string before = ReadFile(path);
  sealer->failSeal = true;
  EXPECT_THAT(b->Put(kCtx, rec("/keep", "new")).Text(), StartsWith("failed to seal the json store: "));
  EXPECT_THAT(b->Put(kCtx, rec("/added", "x")).Text(), StartsWith("failed to seal the json store: "));
  EXPECT_TRUE(b->Delete(kCtx, "/keep"));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(b->Get(kCtx, "/keep")->Data.view(), "old");
  EXPECT_FALSE(b->Get(kCtx, "/added"));
  sealer->failSeal = false;
  ASSERT_FALSE(b->Put(kCtx, rec("/other", "y")));
  b.reset();
  auto again = mustOpen(path, sealer);
  EXPECT_EQ(paths(*again), (std::set<std::string>{"/keep", "/other"}));
  EXPECT_EQ(again->Get(kCtx, "/keep")->Data.view(), "old");
}

// Two programs (here two backends) on one store: neither loses the other's
// saves.
TEST(JSONBackend, SavesOfAnotherBackendAreKept) {
  TempDir d;
  std::string path = d / "s.json";
  auto a = mustOpen(path);
  auto b = mustOpen(path);
  ASSERT_FALSE(a->Put(kCtx, rec("/from-a", "a")));
  ASSERT_FALSE(b->Put(kCtx, rec("/from-b", "b")));
  ASSERT_FALSE(a->Delete(kCtx, "/from-b"));
  ASSERT_FALSE(b->Put(kCtx, rec("/from-b2", "b")));
  auto c = mustOpen(path);
  EXPECT_EQ(paths(*c), (std::set<std::string>{"/from-a", "/from-b2"}));

  // A removed file counts as empty.
  ::unlink(path.c_str());
  ASSERT_FALSE(a->Put(kCtx, rec("/fresh", "f")));
  EXPECT_EQ(paths(*mustOpen(path)), (std::set<std::string>{"/fresh"}));

  // A file that no longer parses fails the save and is left untouched.
  WriteFile(path, "{broken");
  EXPECT_THAT(b->Put(kCtx, rec("/x", "x")).Text(), StartsWith("failed to parse json store records: "));
  EXPECT_EQ(ReadFile(path), "{broken");
}

TEST(JSONBackend, LockWaitGivesUp) {
  TempDir d;
  std::string path = d / "s.json";
  auto b = NewJSONBackend(path, nullptr, "", JSONOptions{milliseconds(300)});
  ASSERT_TRUE(b);
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = steady_clock::now();
  auto err = (*b)->Put(kCtx, rec("/a", "1"));
  auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_THAT(err.Text(), StartsWith("failed to lock json store file: "));
  EXPECT_TRUE(base::Is(err, ErrLockHeld));
  // The message gives the time this call waited.
  auto at = err.Text().find("held the lock for ");
  ASSERT_NE(at, std::string::npos) << err.Text();
  long ms = std::stol(err.Text().substr(at + 18));
  EXPECT_GE(ms, 300);
  EXPECT_LE(ms, waited.count());
  // Removing a path the file does not hold waits for nothing.
  start = steady_clock::now();
  EXPECT_FALSE((*b)->Delete(kCtx, "/absent"));
  EXPECT_LT(steady_clock::now() - start, milliseconds(300));
  // An existing store opens, and reads, while another program holds the
  // lock; a new one must be written, so it waits.
  auto open = NewJSONBackend(path, nullptr, "", JSONOptions{milliseconds(100)});
  ASSERT_TRUE(open) << open.error().Text();
  auto fresh = NewJSONBackend(d / "new.json", nullptr, "", JSONOptions{milliseconds(100)});
  ASSERT_TRUE(fresh);
  int fd2 = ::open((d / "other.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd2, LOCK_EX), 0);
  auto refused = NewJSONBackend(d / "other.json", nullptr, "", JSONOptions{milliseconds(100)});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("failed to lock json store file: "));
  ::close(fd2);
  ::close(fd);
  EXPECT_FALSE((*b)->Put(kCtx, rec("/a", "1")));
  EXPECT_TRUE((*open)->Get(kCtx, "/a"));
}

// Reads answer from the file as it is now: what another backend (another
// window) saved, or removed, is seen without this one writing first.
TEST(JSONBackend, ReadsSeeAnotherBackendsSaves) {
  TempDir d;
  std::string path = d / "s.json";
  auto a = mustOpen(path);
  auto b = mustOpen(path);
  ASSERT_FALSE(a->Put(kCtx, rec("/x", "1")));
  auto got = b->Get(kCtx, "/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data.view(), "1");
  ASSERT_FALSE(a->Put(kCtx, rec("/x", "2")));
  EXPECT_EQ(b->Get(kCtx, "/x")->Data.view(), "2");
  ASSERT_FALSE(a->Delete(kCtx, "/x"));
  EXPECT_TRUE(b->Get(kCtx, "/x").error().Is(ErrNotFound));
  EXPECT_TRUE(paths(*b).empty());

  // A file made unreadable is an error for readers too, and reading
  // recovers when the file is whole again.
  WriteFile(path, "{broken");
  EXPECT_THAT(b->Get(kCtx, "/x").error().Text(), StartsWith("failed to parse json store records: "));
  EXPECT_FALSE(b->List(kCtx, "/"));
  EXPECT_TRUE(a->Delete(kCtx, "/none"));
  EXPECT_EQ(ReadFile(path), "{broken");
  WriteFile(path, "{}\n");
  EXPECT_TRUE(paths(*b).empty());
}

TEST(JSONBackend, ExternalLockHolderDelaysAPut) {
  TempDir d;
  std::string path = d / "s.json";
  auto b = mustOpen(path);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("flock", "flock", "-x", (path + ".lock").c_str(), "sleep", "2", (char*)nullptr);
    _exit(127);
  }
  // Wait until flock(1) holds the lock.
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  auto until = steady_clock::now() + seconds(30);
  while (steady_clock::now() < until) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) break;
    ::flock(fd, LOCK_UN);
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::close(fd);
  auto start = steady_clock::now();
  EXPECT_FALSE(b->Put(kCtx, rec("/a", "1")));
  EXPECT_GE(steady_clock::now() - start, milliseconds(1500));
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(b->Get(kCtx, "/a"));
}

TEST(JSONBackend, StaleTemporaryFilesGoAtOpen) {
  TempDir d;
  std::string path = d / "s.json";
  WriteFile(d / "store-123.json.tmp", "half");
  WriteFile(d / "store-.json.tmp", "half");
  WriteFile(d / "other.tmp", "keep");
  auto b = mustOpen(path);
  EXPECT_TRUE(TempFiles(d.path()).empty());
  EXPECT_TRUE(Exists(d / "other.tmp"));
}

// Eight programs write one store at once while a ninth keeps opening it.
TEST(JSONBackend, ConcurrentProcessesLoseNothing) {
  TempDir d;
  std::string path = d / "s.json";
  mustOpen(path).reset();
  constexpr int kWriters = 8, kPuts = 50;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      auto b = NewJSONBackend(path);
      if (!b) _exit(2);
      for (int i = 0; i < kPuts; i++) {
        // A failure says why on stderr (ctest shows it) before the exit code.
        if (auto err = (*b)->Put(kCtx, rec("/w" + std::to_string(w) + "/r" + std::to_string(i), "v"))) {
          fprintf(stderr, "writer %d put %d: %s\n", w, i, err.Text().c_str());
          _exit(3);
        }
        if (i % 5 == 4) {
          if (auto err = (*b)->Delete(kCtx, "/w" + std::to_string(w) + "/r" + std::to_string(i - 2))) {
            fprintf(stderr, "writer %d delete %d: %s\n", w, i - 2, err.Text().c_str());
            _exit(4);
          }
        }
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  int stopPipe[2];
  ASSERT_EQ(pipe2(stopPipe, O_CLOEXEC), 0);
  pid_t reader = fork();
  if (reader == 0) {
    ::close(stopPipe[1]);
    int opens = 0;
    fcntl(stopPipe[0], F_SETFL, fcntl(stopPipe[0], F_GETFL) | O_NONBLOCK);
    for (;;) {
      auto b = NewJSONBackend(path);
      if (!b) _exit(5);
      opens++;
      char c;
      if (::read(stopPipe[0], &c, 1) == 0) break;
    }
    _exit(opens > 0 ? 0 : 6);
  }
  ::close(stopPipe[0]);
  for (pid_t p : writers) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  ::close(stopPipe[1]);
  int st = 0;
  waitpid(reader, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  std::set<std::string> want;
  for (int w = 0; w < kWriters; w++)
    for (int i = 0; i < kPuts; i++) {
      bool deleted = i % 5 == 2 && i + 2 < kPuts;
      if (!deleted) want.insert("/w" + std::to_string(w) + "/r" + std::to_string(i));
    }
  EXPECT_EQ(paths(*mustOpen(path)), want);
  EXPECT_TRUE(TempFiles(d.path()).empty());
}

TEST(JSONBackend, ThreadsShareOneBackend) {
  TempDir d;
  auto b = mustOpen(d / "s.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_FALSE(b->Put(kCtx, rec(p, "x")));
        EXPECT_TRUE(b->Get(kCtx, p));
        EXPECT_TRUE(b->List(kCtx, "/t" + std::to_string(t)));
        if (i % 2) {
          EXPECT_FALSE(b->Delete(kCtx, p));
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(paths(*b).size(), 80u);
}

// ---- checked puts

// Another program's save, made while the test holds the store's lock: the
// change goes into a copy of the file (a store of its own, with its own
// lock) that is renamed over the file, as a save replaces it.
void saveBehind(const std::string& path, const std::function<void(JSONBackend&)>& change) {
  const std::string copy = path + ".other";
  WriteFile(copy, ReadFile(path));
  {
    auto o = NewJSONBackend(copy);
    ASSERT_TRUE(o) << o.error().Text();
    change(**o);
  }
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
}

// Two backends on one file, as two windows: A read the record, B changed
// it, then deleted it. A's checked put is refused each time and B's work
// stays in the file; the check sees no record when there is none, and an
// expected absence lets the put through.
TEST(JSONBackend, CheckedPutRefusesARecordChangedSinceItWasRead) {
  TempDir d;
  std::string path = d / "s.json";
  auto a = mustOpen(path);
  auto b = mustOpen(path);
  ASSERT_FALSE(a->Put(kCtx, rec("/x", "v1", 1)));
  auto seen = a->Get(kCtx, "/x");
  ASSERT_TRUE(seen);
  ASSERT_FALSE(b->Put(kCtx, rec("/x", "v2", 1)));
  auto asSeen = [&](const StorageRecord* r) { return r && r->Data == seen->Data; };
  EXPECT_TRUE(a->PutIf(kCtx, rec("/x", "mine", 1), asSeen).Is(ErrRecordChanged));
  EXPECT_EQ(mustOpen(path)->Get(kCtx, "/x")->Data.view(), "v2");

  ASSERT_FALSE(b->Delete(kCtx, "/x"));
  int checks = 0;
  bool sawNone = false;
  auto refused = a->PutIf(kCtx, rec("/x", "mine", 1), [&](const StorageRecord* r) {
    ++checks;
    sawNone = r == nullptr;
    return r != nullptr;
  });
  EXPECT_TRUE(refused.Is(ErrRecordChanged)) << refused.Text();
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(sawNone);
  EXPECT_TRUE(mustOpen(path)->Get(kCtx, "/x").error().Is(ErrNotFound));

  EXPECT_FALSE(a->PutIf(kCtx, rec("/x", "mine", 1), [](const StorageRecord* r) { return r == nullptr; }));
  EXPECT_EQ(b->Get(kCtx, "/x")->Data.view(), "mine");

  // The same kind and bytes again: nothing to write, the file stays as it is.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_FALSE(a->PutIf(kCtx, rec("/x", "mine", 1), [](const StorageRecord*) { return true; }));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A refused put changes nothing in memory either: the next unrelated save
  // writes no "mine2".
  EXPECT_TRUE(a->PutIf(kCtx, rec("/x", "mine2", 1), [](const StorageRecord*) { return false; }).Is(ErrRecordChanged));
  ASSERT_FALSE(a->Put(kCtx, rec("/y", "y")));
  EXPECT_EQ(mustOpen(path)->Get(kCtx, "/x")->Data.view(), "mine");
}

// The check and the write are one hold of the store's lock. Another program
// holds the lock while the put waits for it, and saves a change meanwhile:
// the check comes after the wait, so it sees that change and refuses (a
// check made before the wait, as a Get then a Put would, passes and the
// change is written over). While the check runs, nobody else can take the
// lock.
TEST(JSONBackend, CheckedPutChecksInTheLockHoldItWritesIn) {
  TempDir d;
  std::string path = d / "s.json", lockPath = path + ".lock";
  auto opened = NewJSONBackend(path, nullptr, "", JSONOptions{seconds(120)});
  ASSERT_TRUE(opened);
  auto& a = *opened;
  ASSERT_FALSE(a->Put(kCtx, rec("/x", "v1", 1)));

  int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<int> checks{0};
  std::atomic<bool> lockedWhileChecking{false};
  base::Error err;
  std::thread t([&] {
    tid = qdtest::ThreadId();
    err = a->PutIf(kCtx, rec("/x", "mine", 1), [&](const StorageRecord* r) {
      ++checks;
      int probe = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
      lockedWhileChecking = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(probe);
      return r && r->Data.view() == "v1";
    });
  });
  // The put waits for the lock, and has checked nothing yet.
  ASSERT_TRUE(qdtest::BlockedIn(tid));
  EXPECT_EQ(checks, 0);
  saveBehind(path, [](JSONBackend& o) { ASSERT_FALSE(o.Put(kCtx, rec("/x", "theirs", 1))); });
  ::flock(held, LOCK_UN);
  ::close(held);
  t.join();
  EXPECT_TRUE(err.Is(ErrRecordChanged)) << err.Text();
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(lockedWhileChecking);
  EXPECT_EQ(mustOpen(path)->Get(kCtx, "/x")->Data.view(), "theirs");
}

}  // namespace
}  // namespace vault

/*
 * Checks StoreFS over a real JSONBackend whose store file sits in a temporary folder made for each
 * test. Records are planted straight in the backend or written through the view, and results are
 * read back from either side. A base::Error is true when it holds a failure, while a base::Result
 * is true on success; hence EXPECT_FALSE around Close or EnsureFile expects it to work. Content
 * written through a handle reaches the backend only when that handle is closed, so stored data is
 * examined after Close.
 */
#include "drivekit/vault/storefs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivekit/vault/jsonbackend.hpp"
#include "drivekit/vault/testsupport/files.hpp"

namespace vault {
namespace {

using namespace std::chrono;
using testing::ReadFile;
using testing::TempDir;

const base::Deadline kCtx;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class StoreFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = NewJSONBackend(dir_ / "s.json");
    ASSERT_TRUE(b);
    // The fixture and the StoreFS share one backend, so a test can plant a record below the view
    // and see what the view stored.
    backend_ = std::shared_ptr<JSONBackend>(std::move(*b));
    store_ = std::make_unique<StoreFS>(backend_);
  }
  void put(std::string path, std::string data, Time updated = {}) {
    StorageRecord r;
    r.Path = std::move(path);
    r.Data = SecureBytes(std::string_view(data));
    ASSERT_FALSE(backend_->Put(kCtx, r));
    (void)updated;
  }
  std::string read(std::string_view path) {
    auto f = store_->OpenFile(kCtx, path, OpenMode{OpenMode::ReadOnly}, FileMode{});
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) return {};
    std::string out;
    // Three bytes force longer content through several Reads: "abcde" arrives as "abc" and "de",
    // which exercises the handle's position.
    uint8_t buf[3];
    for (;;) {
      auto r = (*f)->Read(buf);
      // Bytes are kept before the error is looked at, so data returned together with EOF is not
      // lost.
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.Is(base::ErrEOF));
        break;
      }
    }
    EXPECT_FALSE((*f)->Close());
    return out;
  }
  std::vector<std::string> names(std::string_view dir) {
    auto l = store_->ListDir(kCtx, dir);
    EXPECT_TRUE(l) << l.error().Text();
    std::vector<std::string> out;
    if (l)
      for (auto& s : *l) out.push_back(s.Name + (s.IsDir() ? "/" : ""));
    return out;
  }

  // Declared first, thus destroyed last: the folder outlives the backend and the view that use it.
  TempDir dir_;
  std::shared_ptr<JSONBackend> backend_;
  std::unique_ptr<StoreFS> store_;
};

TEST_F(StoreFSTest, EmptyRootListsTheFixedFolders) {
  auto l = store_->ListDir(kCtx, "/");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 4u);
  const char* want[] = {"connections", "identities", "keys", "trust"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ((*l)[i].Name, want[i]);
    EXPECT_EQ((*l)[i].Mode.String(), "drwx------");
    // With no record beneath it, a fixed folder has no time to borrow and reports the epoch.
    EXPECT_EQ((*l)[i].Mtime, Time::Epoch());
    EXPECT_EQ((*l)[i].Btime, Time::Epoch());
  }
  EXPECT_EQ(names("/trust"), (std::vector<std::string>{"cas/", "hostkeys/"}));
  EXPECT_EQ(*store_->Exists(kCtx, "/connections"), true);
  EXPECT_EQ(*store_->Exists(kCtx, "/meta"), false);
  put("/meta/no-logins", "1");
  EXPECT_EQ(*store_->Exists(kCtx, "/meta"), true);
  EXPECT_EQ(names("/"), (std::vector<std::string>{"connections/", "identities/", "keys/", "meta/", "trust/"}));
  auto root = store_->ListDir(kCtx, "/");
  // Index 3 is meta in the sorted list; an implied folder takes its time from the records under
  // it, here a single one.
  EXPECT_EQ((*root)[3].Mtime, backend_->Get(kCtx, "/meta/no-logins")->UpdatedAt);
}

TEST_F(StoreFSTest, StatsOfRecordsAndImpliedFolders) {
  put("/connections/x/record", "hello");
  put("/connections/x/other", "o");
  auto rec = backend_->Get(kCtx, "/connections/x/record");
  auto st = store_->GetStat(kCtx, "/connections/x/record");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "record");
  EXPECT_EQ(st->Size, 5u);
  EXPECT_EQ(st->Mode.String(), "-rw-------");
  EXPECT_EQ(st->Mtime, rec->UpdatedAt);
  auto dir = store_->GetStat(kCtx, "connections/x/");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Name, "x");
  EXPECT_TRUE(dir->IsDir());
  // "other" was put last, so its time is the newest under the folder and becomes the folder's
  // Mtime.
  EXPECT_EQ(dir->Mtime, backend_->Get(kCtx, "/connections/x/other")->UpdatedAt);
  auto root = store_->GetStat(kCtx, "/");
  EXPECT_EQ(root->Name, "/");
  EXPECT_TRUE(store_->GetStat(kCtx, "/nothing").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->ListDir(kCtx, "/connections/x/record").error().Is(fstypes::ErrNotDir));
  EXPECT_TRUE(store_->ListDir(kCtx, "/nothing").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->OpenFile(kCtx, "/connections", OpenMode{}, FileMode{}).error().Is(fstypes::ErrIsDir));
  EXPECT_TRUE(store_->OpenFile(kCtx, "/", OpenMode{}, FileMode{}).error().Is(fstypes::ErrIsDir));
  EXPECT_TRUE(store_->OpenFile(kCtx, "/absent", OpenMode{}, FileMode{}).error().Is(ErrNotFound));
}

// One path may be both a record and a prefix of others: /a and /a/b must give a single entry,
// shown as a folder.
TEST_F(StoreFSTest, FileBesideFolderOfTheSameNameListsAsOneFolder) {
  put("/a", "file");
  put("/a/b", "below");
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a/", "connections/", "identities/", "keys/", "trust/"}));
}

TEST_F(StoreFSTest, WritesReachTheStoreOnlyAtClose) {
  auto f = store_->OpenFile(kCtx, "/connections/n/record", OpenMode{OpenMode::WriteOnly}, FileMode{0600});
  ASSERT_TRUE(f);
  EXPECT_FALSE(backend_->Get(kCtx, "/connections/n/record"));
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE(backend_->Get(kCtx, "/connections/n/record"));  // never written: nothing stored

  auto g = store_->OpenFile(kCtx, "/connections/n/record", OpenMode{OpenMode::WriteOnly}, FileMode{0600});
  EXPECT_EQ((*g)->Write(bytes("abc")).n, 3u);
  uint8_t b[1];
  EXPECT_TRUE((*g)->Read(b).err.Is(fstypes::ErrPermission));
  EXPECT_FALSE((*g)->Close());
  EXPECT_FALSE((*g)->Close());
  EXPECT_TRUE((*g)->Write(bytes("x")).err.Is(fstypes::ErrClosed));
  auto stored = backend_->Get(kCtx, "/connections/n/record");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Data.view(), "abc");
  // The type is derived from the path; the writer passes none.
  EXPECT_EQ(stored->Type.value, EntryType::Manifest);
  EXPECT_EQ(stored->CreatedAt.offset, 0);

  auto ro = store_->OpenFile(kCtx, "/connections/n/record", OpenMode{OpenMode::ReadOnly}, FileMode{});
  EXPECT_TRUE((*ro)->Write(bytes("x")).err.Is(fstypes::ErrReadOnly));
  EXPECT_TRUE(store_->OpenFile(kCtx, "/connections/n/record",
                            OpenMode{OpenMode::WriteOnly | OpenMode::Exclusive}, FileMode{})
                  .error()
                  .Is(fstypes::ErrExist));
  // Append starts at the end of the loaded content: "abc" plus "de" is saved as "abcde", where a
  // write at position 0 would have given "dec".
  auto app = store_->OpenFile(kCtx, "/connections/n/record", OpenMode{OpenMode::ReadWrite | OpenMode::Append},
                           FileMode{});
  (*app)->Write(bytes("de"));
  EXPECT_FALSE((*app)->Close());
  EXPECT_EQ(read("/connections/n/record"), "abcde");
}

TEST_F(StoreFSTest, SeekReadAtAndFarWrites) {
  put("/k", "abc");
  auto f = store_->OpenFile(kCtx, "/k", OpenMode{OpenMode::ReadWrite}, FileMode{});
  ASSERT_TRUE(f);
  auto& h = **f;
  uint8_t four[4];
  // Offset 1 of the three bytes leaves "bc": a short read reports its 2 bytes and EOF in the same
  // result.
  auto r = h.ReadAt(four, 1);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.err.Is(base::ErrEOF));
  EXPECT_TRUE(h.ReadAt(four, 3).err.Is(base::ErrEOF));
  EXPECT_TRUE(h.ReadAt(four, -1).err.Is(fstypes::ErrInvalidOffset));
  // Whence 2 counts from the end, so 3 + 5 gives 8. The write then puts "z" at index 8 and zeros
  // fill 3 to 7, making 9 bytes.
  EXPECT_EQ(*h.Seek(5, 2), 8);
  EXPECT_EQ(h.Write(bytes("z")).n, 1u);
  EXPECT_TRUE(h.Seek(0, 3).error().Is(fstypes::ErrInvalid));
  EXPECT_TRUE(h.Seek(-100, 1).error().Is(fstypes::ErrInvalidOffset));
  // Past 16 MiB a write is refused instead of allocating what the offset asks.
  EXPECT_EQ(*h.Seek(int64_t(1) << 40, 0), int64_t(1) << 40);
  EXPECT_TRUE(h.Write(bytes("q")).err.Is(fstypes::ErrInvalidOffset));
  // Exactly at the limit the Seek is allowed, but one more byte would end at the limit plus one.
  EXPECT_EQ(*h.Seek(kMaxStoreFileContent, 0), kMaxStoreFileContent);
  EXPECT_TRUE(h.Write(bytes("q")).err.Is(fstypes::ErrInvalidOffset));
  EXPECT_FALSE(h.Close());
  // The length is spelled out because the text holds NUL bytes; the refused writes left the
  // content unchanged.
  EXPECT_EQ(read("/k"), std::string("abc\0\0\0\0\0z", 9));
  EXPECT_TRUE(h.Seek(0, 0).error().Is(fstypes::ErrClosed));
}

TEST_F(StoreFSTest, EnsureFileKindsAndUnchangedData) {
  struct Case {
    const char* path;
    int64_t kind;
  } cases[] = {{"/meta/no-logins", 0}, {"/connections/x/record", 1}, {"/trust/cas/a", 2}};
  for (const auto& c : cases) {
    ASSERT_FALSE(store_->EnsureFile(kCtx, c.path, FileMode{0600}, bytes("v")));
    EXPECT_EQ(backend_->Get(kCtx, c.path)->Type.value, c.kind) << c.path;
  }
  std::string path = dir_ / "s.json";
  struct stat before {}, after {};
  ::stat(path.c_str(), &before);
  ASSERT_FALSE(store_->EnsureFile(kCtx, "/connections/x/record", FileMode{0600}, bytes("v")));
  ::stat(path.c_str(), &after);
  // A save renames a new temporary file over the store, so the same inode and mtime show that
  // equal data caused no save.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  ASSERT_FALSE(store_->EnsureFile(kCtx, "/connections/x/record", FileMode{0600}, bytes("w")));
  EXPECT_EQ(backend_->Get(kCtx, "/connections/x/record")->Data.view(), "w");
}

// RemoveAll must take the record at the path itself and everything below it, yet /connections/xy
// shares only the leading characters, so matching has to stop at a slash.
TEST_F(StoreFSTest, RemoveAllSparesSiblingsWithALongerName) {
  put("/connections/x/record", "1");
  put("/connections/x/deep/er", "2");
  put("/connections/x", "3");
  put("/connections/xy/record", "4");
  ASSERT_FALSE(store_->RemoveAll(kCtx, "/connections/x"));
  auto l = backend_->List(kCtx, "/");
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Path, "/connections/xy/record");
  EXPECT_FALSE(store_->RemoveAll(kCtx, "/nothing"));
  ASSERT_FALSE(store_->RemoveAll(kCtx, "/"));
  EXPECT_TRUE(backend_->List(kCtx, "/")->empty());
}

TEST_F(StoreFSTest, SubtreeRootAndReadOnlyViews) {
  put("/trust/cas/x", "pem");
  StoreFS sub(backend_, {"/trust", false});
  auto root = sub.GetStat(kCtx, "/");
  EXPECT_EQ(root->Name, "/");
  EXPECT_TRUE(root->IsDir());
  // A relative path resolves under the view's root: cas/x reaches /trust/cas/x, whose 3 bytes are
  // read below.
  auto f = sub.OpenFile(kCtx, "cas/x", OpenMode{}, FileMode{});
  ASSERT_TRUE(f);
  uint8_t b[8];
  EXPECT_EQ((*f)->Read(b).n, 3u);

  StoreFS ro(backend_, {"", true});
  EXPECT_TRUE(ro.OpenFile(kCtx, "/a", OpenMode{OpenMode::WriteOnly}, FileMode{}).error().Is(fstypes::ErrReadOnly));
  // Truncate changes content even without a write flag, so a read-only view refuses it as well.
  EXPECT_TRUE(ro.OpenFile(kCtx, "/a", OpenMode{OpenMode::Truncate}, FileMode{}).error().Is(fstypes::ErrReadOnly));
  EXPECT_TRUE(ro.RemoveAll(kCtx, "/trust").Is(fstypes::ErrReadOnly));
}

// One handle may be used from several threads; each has its own lock.
TEST_F(StoreFSTest, OneHandleSharedByThreads) {
  auto f = store_->OpenFile(kCtx, "/shared", OpenMode{OpenMode::ReadWrite | OpenMode::Append}, FileMode{0600});
  ASSERT_TRUE(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      uint8_t buf[4];
      for (int i = 0; i < 100; i++) {
        EXPECT_EQ((*f)->Write(bytes("ab")).n, 2u);
        (void)(*f)->ReadAt(buf, 0);
        EXPECT_TRUE(store_->Exists(kCtx, "/connections"));
      }
    });
  // Writes after Close get ErrClosed, so the threads must finish before the handle is closed.
  for (auto& t : threads) t.join();
  ASSERT_FALSE((*f)->Close());
  // 4 threads times 100 writes of 2 bytes make 800; an append that reused another's offset would
  // leave fewer.
  EXPECT_EQ(backend_->Get(kCtx, "/shared")->Data.size(), 800u);
}

TEST_F(StoreFSTest, ClosedViewRefusesEverything) {
  put("/k", "v");
  auto open = store_->OpenFile(kCtx, "/k", OpenMode{OpenMode::ReadWrite}, FileMode{});
  ASSERT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close());
  EXPECT_TRUE(store_->GetStat(kCtx, "/k").error().Is(ErrBackendClosed));
  EXPECT_TRUE(store_->ListDir(kCtx, "/").error().Is(ErrBackendClosed));
  EXPECT_TRUE(store_->Exists(kCtx, "/k").error().Is(ErrBackendClosed));
  EXPECT_TRUE(store_->RemoveAll(kCtx, "/k").Is(ErrBackendClosed));
  EXPECT_TRUE(store_->OpenFile(kCtx, "/k", OpenMode{}, FileMode{}).error().Is(ErrBackendClosed));
  // A handle opened before keeps working and reports the backend's state.
  (*open)->Write(bytes("x"));
  // The Write only changed memory; the backend is asked at Close, so its refusal surfaces there.
  EXPECT_TRUE((*open)->Close().Is(ErrBackendClosed));
}

}  // namespace
}  // namespace vault

// A save watched and broken from outside with strace: the order of its
// system calls, injected failures, and a kill at each of its calls.
#include <sys/stat.h>

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivekit/vault/jsonbackend.hpp"
#include "drivekit/vault/testsupport/files.hpp"

namespace vault {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TempFiles;
using ::testing::HasSubstr;

const base::Deadline kCtx;
const std::string kHelper = VAULT_PUT_HELPER;
// LeakSanitizer cannot run its exit check under ptrace.
const std::string kStrace = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";

void seed(const std::string& path) {
  auto b = NewJSONBackend(path);
  ASSERT_TRUE(b);
  StorageRecord r;
  r.Path = "/keep";
  r.Data = SecureBytes(std::string_view("old"));
  ASSERT_FALSE((*b)->Put(kCtx, r));
}

std::set<std::string> paths(const std::string& path) {
  auto b = NewJSONBackend(path);
  EXPECT_TRUE(b) << b.error().Text();
  std::set<std::string> out;
  if (!b) return out;
  auto list = (*b)->List(kCtx, "/");
  EXPECT_TRUE(list);
  if (!list) return out;
  for (auto& r : *list) {
    out.insert(r.Path);
    if (r.Path == "/keep") {
      EXPECT_EQ(r.Data.view(), "old");
    }
  }
  return out;
}

TEST(StoreSyscalls, PutLocksWritesFlushesRenamesFlushesFolderUnlocks) {
  TempDir d;
  std::string path = d / "s.json";
  seed(path);
  std::string log = d / "trace";
  ASSERT_EQ(testing::Run(kStrace + "-o " + log + " -e trace=openat,flock,fsync,rename " + kHelper + " " + path +
                " /n v"),
            0);
  std::istringstream in(ReadFile(log));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The Put is the part after the open's unlock.
  size_t i = 0;
  auto next = [&](const std::string& what, const std::string& also = "") {
    for (; i < lines.size(); i++)
      if (lines[i].find(what) != std::string::npos && lines[i].find(also) != std::string::npos) return true;
    ADD_FAILURE() << "no " << what << " " << also << " after line " << i << ":\n" << ReadFile(log);
    return false;
  };
  ASSERT_TRUE(next("flock(", "LOCK_UN"));
  i++;
  ASSERT_TRUE(next("flock(", "LOCK_EX"));
  ASSERT_TRUE(next("openat(", ".json.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600)"));
  ASSERT_TRUE(next("fsync("));
  ASSERT_TRUE(next("rename(", "s.json\") = 0"));
  ASSERT_TRUE(next("openat(", "O_DIRECTORY"));
  ASSERT_TRUE(next("fsync(", "= 0"));
  ASSERT_TRUE(next("flock(", "LOCK_UN"));
}

// A folder the store makes is flushed into its parent, or a power cut can
// take the folder and the store inside it away.
TEST(StoreSyscalls, NewFoldersAreFlushedIntoTheirParents) {
  TempDir d;
  std::string log = d / "trace";
  ASSERT_EQ(testing::Run(kStrace + "-o " + log + " -e trace=mkdir,openat,fsync " + kHelper + " " +
                         (d / "new/sub/s.json") + " /n v"),
            0);
  std::string trace = ReadFile(log);
  for (auto [made, parent] : {std::pair{d / "new", d.path()}, std::pair{d / "new/sub", d / "new"}}) {
    size_t at = trace.find("mkdir(\"" + made + "\", 0700) = 0");
    ASSERT_NE(at, std::string::npos) << trace;
    size_t open = trace.find("openat(AT_FDCWD, \"" + parent + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY)", at);
    ASSERT_NE(open, std::string::npos) << trace;
    EXPECT_NE(trace.find("fsync(", open), std::string::npos);
  }
  EXPECT_EQ(testing::FileMode(d / "new"), 0700u);
}

TEST(StoreSyscalls, FailedSystemCallsLeaveTheOldStore) {
  for (std::string inject : {"write:error=ENOSPC", "fsync:error=EIO", "rename:error=EXDEV", "fchmod:error=EPERM"}) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime probes memory with write(2) and stops when
    // every write fails; the plain build covers this case.
    if (inject.starts_with("write")) continue;
#endif
    SCOPED_TRACE(inject);
    TempDir d;
    std::string path = d / "s.json";
    seed(path);
    std::string before = ReadFile(path);
    EXPECT_EQ(testing::Run(kStrace + "-o /dev/null -e inject=" + inject + " " + kHelper + " " + path +
                  " /keep new old"),
              10);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_TRUE(TempFiles(d.path()).empty());
  }
}

// Killed at any system call of a save, a writer leaves the old store or the
// new one, and its temporary file goes at the next open.
TEST(StoreSyscalls, KillAtEachCallLeavesOldOrNew) {
  const std::set<std::string> oldSet{"/keep"}, newSet{"/keep", "/new"};
  for (std::string call : {"openat", "close", "read", "newfstatat", "fstat", "flock", "getrandom", "fchmod", "write",
                           "fsync", "rename", "unlink"}) {
    for (int n = 1; n < 200; n++) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      TempDir d;
      std::string path = d / "s.json";
      seed(path);
      int rc = testing::Run(kStrace + "-o /dev/null -e inject=" + call +
                   ":signal=KILL:when=" + std::to_string(n) + " " + kHelper + " " + path + " /new v");
      auto got = paths(path);
      EXPECT_TRUE(got == oldSet || got == newSet);
      EXPECT_TRUE(TempFiles(d.path()).empty());
      if (rc == 0) {
        EXPECT_EQ(got, newSet);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vault

#include "pkg/ui/share/share.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace share {
namespace {

TEST(Share, FilesKeepsItsErrors) {
  std::vector<std::string> revealed;
  auto saved = Reveal;
  Reveal = [&](const std::string& p) {
    revealed.push_back(p);
    return base::Error{};
  };
  EXPECT_EQ(Files(0, {}, 1, 2).Text(), "no native window to share from yet");
  EXPECT_TRUE(Files(0, {"/a/b"}, 1, 2).Is(ErrNoWindow));
  EXPECT_EQ(Files(7, {}, 1, 2).Text(), "nothing to share");
  EXPECT_TRUE(revealed.empty());
  // Each folder once; the file manager shows them.
  EXPECT_FALSE(Files(7, {"/home/u/a.qdterminal", "/home/u/b.qdterminal", "/tmp/c"}, 1, 2));
  EXPECT_EQ(revealed, (std::vector<std::string>{"/home/u/a.qdterminal", "/tmp/c"}));
  // A reveal that fails is reported, not hidden.
  Reveal = [](const std::string&) { return base::Error::New("no file manager"); };
  EXPECT_EQ(Files(7, {"/x/y"}, 0, 0).Text(), "no file manager");
  Reveal = saved;
}

TEST(Share, FolderOf) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {{"/home/u/a b.txt", "/home/u"}, {"name", "."}, {"/top", "/"}, {"dir/file", "dir"}};
  for (auto& c : cases) EXPECT_EQ(folderOf(c.path), c.want) << c.path;
}

// The default reveal starts xdg-open (a fake first on PATH that records its
// arguments) with the folder as one argument, spaces and all.
TEST(Share, DefaultRevealRunsXdgOpenWithTheFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("share_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "bin");
  auto out = dir / "argv";
  {
    std::ofstream f(dir / "bin" / "xdg-open");
    f << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
      << out.string() << "'\n";
  }
  chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
  base::Error err = Files(7, {"/srv/shared files/conn.qdterminal"}, 10, 10);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(err) << err.Text();
  // The fake writes its file whole (rename), so its presence means done.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1|/srv/shared files|");
  std::filesystem::remove_all(dir);

  setenv("PATH", "/nonexistent", 1);
  err = revealWithXdgOpen("/a/b");
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace share

// The desktop files as the desktop's own tools see them: the entry passes
// desktop-file-validate, the MIME package makes xdg-mime answer our type,
// and `cmake --install` of the desktop component lays out a data folder in
// which our provider finds the type and the entry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/filetypes/desktopdb.hpp"
#include "pkg/filetypes/linuxprovider.hpp"
#include "pkg/filetypes/mimedb.hpp"
#include "pkg/filetypes/testsupport/files.hpp"

namespace filetypes {
namespace {

using testing::readFile;
using testing::run;
using testing::TempDir;
using testing::writeFile;

std::string sourceDir() { return QD_SOURCE_DIR; }

std::string entryPath() { return sourceDir() + "/data/desktop/qdterminal.desktop"; }

TEST(DesktopEntry, PassesDesktopFileValidate) {
  ASSERT_FALSE(sourceDir().empty());
  auto r = run({"desktop-file-validate", entryPath()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(DesktopEntry, OpensOnlyShareFilesAndShareLinks) {
  auto text = readSmallFile(entryPath());
  ASSERT_TRUE(text);
  auto kf = parseKeyFile(*text);
  // The parsed group is a list of pairs; the map allows lookup by key and keeps the first pair
  // when a key is repeated.
  std::map<std::string, std::string> e(kf["Desktop Entry"].begin(), kf["Desktop Entry"].end());
  EXPECT_EQ(e["Exec"], "qdterminal %u");
  EXPECT_EQ(e["Name"], "Quindle - Terminal");
  // The whole list is compared, so an extra type claimed by the entry fails the test as much as a
  // missing one.
  EXPECT_EQ(splitList(e["MimeType"]),
            (std::vector<std::string>{"application/x-qdterminal", "x-scheme-handler/quindle-terminal"}));
}

class MimePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // update-mime-database compiles the XML files under packages/ into the folder it is given, so
    // the source must be in place before it runs.
    writeFile(tmp / "share/mime/packages/qdterminal.xml", readFile(sourceDir() + "/data/desktop/qdterminal-mime.xml"));
    auto r = run({"update-mime-database", tmp / "share/mime"});
    // A fatal failure in SetUp keeps the test body from running against a half-built database.
    ASSERT_EQ(r.status, 0);
    writeFile(tmp / "work/x.qdterminal", "[{\"id\":\"3f2a\",\"provider\":\"telnet\"}]\n");
  }
  std::map<std::string, std::string> env(const std::string& desktop) {
    // The data home is a folder this fixture never creates, which keeps the user's own MIME
    // settings out. The private share comes first, and /usr/share adds the system's types.
    return {{"XDG_DATA_HOME", tmp / "no-home"},
            {"XDG_DATA_DIRS", tmp / "share" + ":/usr/share"},
            {"XDG_CURRENT_DESKTOP", desktop}};
  }
  TempDir tmp;
};

TEST_F(MimePackage, XdgMimeAnswersOurType) {
  // GNOME asks gio; an unknown desktop takes xdg-mime's generic path (mimetype).
  for (const char* desktop : {"GNOME", "X-Generic"}) {
    auto r = run({"xdg-mime", "query", "filetype", "x.qdterminal"}, env(desktop), tmp / "work");
    EXPECT_EQ(r.status, 0) << desktop;
    EXPECT_EQ(r.out, "application/x-qdterminal\n") << desktop;
  }
}

TEST_F(MimePackage, ProviderReadsTheBuiltDatabase) {
  XdgDirs dirs;
  // Same order as in env(): the private folder before the system's, so one provider can answer for
  // both our type and png.
  dirs.DataDirs = {tmp / "share", "/usr/share"};
  LinuxProvider p(0, dirs);
  auto a = p.QueryExtension("qdterminal");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->MIMEType, "application/x-qdterminal");
  EXPECT_EQ(a->Description, "Quindle Terminal shared connection");
  auto db = MimeDatabase::load(dirs.dataSearch());
  EXPECT_EQ(db.parents("application/x-qdterminal").front(), "application/json");
  // The system's own database through the same reader.
  auto png = p.QueryExtension("png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->MIMEType, "image/png");
  EXPECT_FALSE(png->Description.empty());
}

TEST(Install, DesktopComponentLandsInTheDataFolders) {
  const std::string build = QD_BUILD_DIR;
  TempDir prefix;
  // cmake puts DESTDIR in front of the install prefix, so a value inherited from a package build
  // would send the files elsewhere; it is emptied here.
  auto r = run({"cmake", "--install", build, "--component", "desktop", "--prefix", prefix.path().string()},
               {{"DESTDIR", ""}});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string share = prefix / "share";
  for (const char* f : {"applications/qdterminal.desktop", "mime/packages/qdterminal.xml",
                        "icons/hicolor/scalable/apps/qdterminal.svg",
                        // made by the post-install update of the databases
                        "mime/application/x-qdterminal.xml", "applications/mimeinfo.cache"}) {
    EXPECT_TRUE(testing::fs::exists(share + "/" + f)) << f;
  }

  XdgDirs dirs;
  // Only the installed folder is given as a data folder, which keeps the system's own applications
  // out of the launchers found below.
  dirs.DataDirs = {share};
  LinuxProvider p(0, dirs);
  auto a = p.QueryExtension("qdterminal");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->MIMEType, "application/x-qdterminal");
  for (const char* mime : {"application/x-qdterminal", "x-scheme-handler/quindle-terminal"}) {
    auto launchers = p.QueryLaunchers("", mime, false);
    ASSERT_EQ(launchers.size(), 1u) << mime;
    EXPECT_EQ(launchers[0].ID, "qdterminal.desktop");
    EXPECT_EQ(launchers[0].Name, "Quindle - Terminal");
    EXPECT_TRUE(launchers[0].IsDefault);
  }
  // The data folder is fresh from the install, so an empty answer shows that our entry does not
  // claim these schemes.
  for (const char* mime : {"x-scheme-handler/telnet", "x-scheme-handler/ws", "x-scheme-handler/wss"}) {
    EXPECT_TRUE(p.QueryLaunchers("", mime, false).empty()) << mime;
  }
}

}  // namespace
}  // namespace filetypes

#include "pkg/filetypes/linuxprovider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/filetypes/desktopdb.hpp"
#include "pkg/filetypes/icons.hpp"
#include "pkg/filetypes/mimedb.hpp"
#include "pkg/filetypes/testsupport/files.hpp"
#include "pkg/filetypes/thumbnail.hpp"

namespace filetypes {
namespace {

using testing::TempDir;
using testing::writeFile;
using testing::writePNG;

// A desktop of our own: one data folder with a MIME database, desktop
// entries, an icon theme and a thumbnail cache, and a config folder.
class XdgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = tmp / "data";
    writeFile(data + "/mime/globs2",
              "# comment\n"
              "50:application/x-qdtest:*.qdtest\n"
              "50:text/x-qdnote:*.qdnote\n"
              "50:application/x-qdtest-gz:*.qdtest.gz\n"
              "40:application/gzip:*.gz\n"
              "60:application/x-qdcase:*.QDC:cs\n"
              "50:application/x-qdlower:*.qdc\n"
              "50:application/x-qdflags:*.qdf:cs,future\n");
    writeFile(data + "/mime/aliases", "application/x-qdold application/x-qdtest\n");
    writeFile(data + "/mime/subclasses", "text/x-qdnote text/x-qdbase\ntext/x-qdbase text/x-qdnote\n");
    writeFile(data + "/mime/icons", "application/x-qdtest:qdtest-icon\n");
    writeFile(data + "/mime/application/x-qdtest.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<mime-type xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\" type=\"application/x-qdtest\">\n"
              "  <!--Created automatically by update-mime-database. DO NOT EDIT!-->\n"
              "  <comment>QD test &amp; sample file</comment>\n"
              "  <comment xml:lang=\"de\">QD-Testdatei &#228;</comment>\n"
              "  <comment xml:lang=\"fr_CA\">Fichier QD</comment>\n"
              "  <commentary>not a comment</commentary>\n"
              "</mime-type>\n");
    writeFile(data + "/mime/text/x-qdnote.xml", "<mime-type type=\"text/x-qdnote\"><comment>QD note</comment></mime-type>");
    writePNG(data + "/icons/hicolor/32x32/mimetypes/qdtest-icon.png", 32, 32, 0xFF000080);
    writePNG(data + "/icons/hicolor/128x128/mimetypes/qdtest-icon.png", 128, 128, 0x00FF00FF);
    writePNG(data + "/icons/hicolor/48x48/apps/qdviewer.png", 48, 24, 0x0000FFFF);

    const std::string apps = data + "/applications";
    writeFile(apps + "/viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=QD Viewer\nName[de]=QD Betrachter\nExec=true %f\n"
              "Icon=qdviewer\nMimeType=application/x-qdtest;\n"
              "[Desktop Action other]\nName=Not this one\n");
    writeFile(apps + "/editor.desktop",
              "[Desktop Entry]\nType=Application\nName=QD\\sEditor\nExec=true %f\nMimeType=application/x-qdtest;\n");
    writeFile(apps + "/hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nExec=true\nHidden=true\n");
    writeFile(apps + "/missing.desktop",
              "[Desktop Entry]\nType=Application\nName=Missing\nExec=qd-no-such-program\nTryExec=qd-no-such-program\n");
    writeFile(apps + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=http://example.com/\n");
    writeFile(apps + "/removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\nExec=true\n");
    writeFile(apps + "/sub/tool.desktop", "[Desktop Entry]\nType=Application\nName=Sub Tool\nExec=true\n");
    writeFile(apps + "/files.desktop", "[Desktop Entry]\nType=Application\nName=Files\nExec=true\n");
    writeFile(apps + "/mimeinfo.cache",
              "[MIME Cache]\n"
              "application/x-qdtest=editor.desktop;viewer.desktop;hidden.desktop;missing.desktop;link.desktop;"
              "removed.desktop;gone.desktop;\n"
              "text/plain=sub-tool.desktop;\n"
              "inode/directory=files.desktop;\n");
    writeFile(tmp / "config/mimeapps.list",
              "[Default Applications]\napplication/x-qdtest=gone.desktop;viewer.desktop;\n"
              "[Removed Associations]\napplication/x-qdtest=removed.desktop;\n");

    dirs.DataHome = tmp / "home-data";
    dirs.DataDirs = {data};
    dirs.ConfigHome = tmp / "config";
    dirs.ConfigDirs = {tmp / "etc"};
    dirs.CacheHome = tmp / "cache";
  }

  LinuxProvider provider(int iconSize = 64) { return LinuxProvider(iconSize, dirs); }

  TempDir tmp;
  XdgDirs dirs;
};

TEST(XdgDirs, FromEnvironmentWithDefaults) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"},
                                            {"XDG_DATA_DIRS", "/opt/share/:relative:/usr/share"},
                                            {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME:../x"},
                                            {"LANG", "de_DE.UTF-8"}};
  auto d = xdgDirsFrom([&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(d.DataHome, "/home/u/.local/share");
  EXPECT_EQ(d.DataDirs, (std::vector<std::string>{"/opt/share", "/usr/share"}));
  EXPECT_EQ(d.ConfigHome, "/home/u/.config");
  EXPECT_EQ(d.ConfigDirs, std::vector<std::string>{"/etc/xdg"});
  EXPECT_EQ(d.CacheHome, "/home/u/.cache");
  EXPECT_EQ(d.Desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
  EXPECT_EQ(d.Lang, "de_DE");
  EXPECT_EQ(d.dataSearch(), (std::vector<std::string>{"/home/u/.local/share", "/opt/share", "/usr/share"}));

  env = {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"LC_ALL", "C"}};
  d = xdgDirsFrom([&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(d.DataHome, "/h/.local/share");
  EXPECT_EQ(d.DataDirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  EXPECT_EQ(d.Lang, "");
}

TEST_F(XdgFixture, GlobsPickWeightThenLongestPatternAndKeepCase) {
  auto db = MimeDatabase::load(dirs.dataSearch());
  EXPECT_EQ(db.typeForName("a.qdtest"), "application/x-qdtest");
  EXPECT_EQ(db.typeForName("/some/dir/A.QDTEST"), "application/x-qdtest");
  EXPECT_EQ(db.typeForName("b.qdtest.gz"), "application/x-qdtest-gz");
  EXPECT_EQ(db.typeForName("c.gz"), "application/gzip");
  EXPECT_EQ(db.typeForName("d.QDC"), "application/x-qdcase");
  EXPECT_EQ(db.typeForName("d.qdc"), "application/x-qdlower");
  EXPECT_EQ(db.typeForName("D.Qdc"), "application/x-qdlower");
  EXPECT_EQ(db.typeForName("e.qdf"), "application/x-qdflags");
  EXPECT_EQ(db.typeForName("e.QDF"), "");
  EXPECT_EQ(db.typeForName("nothing.here"), "");
  EXPECT_EQ(db.typeForName(""), "");
}

TEST_F(XdgFixture, NoGlobsInAFolderOfHigherPrecedenceHidesLowerPatterns) {
  writeFile(tmp / "home-data/mime/globs2", "50:application/x-qdtest:__NOGLOBS__\n50:application/x-qdmine:*.mine\n");
  auto db = MimeDatabase::load(dirs.dataSearch());
  EXPECT_EQ(db.typeForName("a.qdtest"), "");
  EXPECT_EQ(db.typeForName("a.mine"), "application/x-qdmine");
}

TEST_F(XdgFixture, CommentsAliasesAndParents) {
  auto db = MimeDatabase::load(dirs.dataSearch());
  EXPECT_EQ(db.comment("application/x-qdtest", ""), "QD test & sample file");
  EXPECT_EQ(db.comment("application/x-qdtest", "de_AT"), "QD-Testdatei \xC3\xA4");
  EXPECT_EQ(db.comment("application/x-qdtest", "fr_CA"), "Fichier QD");
  EXPECT_EQ(db.comment("application/x-qdtest", "fr_FR"), "QD test & sample file");
  EXPECT_EQ(db.comment("Application/X-QDOLD", ""), "QD test & sample file");
  EXPECT_EQ(db.comment("../../etc/passwd", ""), "");
  EXPECT_EQ(parseTypeComments("<comment>a &#x110000; &#65; &bogus; & b</comment>")[""],
            "a \xEF\xBF\xBD A &bogus; & b");
  EXPECT_EQ(db.canonical("application/x-qdold; charset=x"), "application/x-qdtest");
  // A cycle in subclasses ends; text/* always has text/plain as a parent.
  EXPECT_EQ(db.parents("text/x-qdnote"), (std::vector<std::string>{"text/x-qdbase", "text/plain"}));
  EXPECT_TRUE(db.parents("application/x-qdtest").empty());
  EXPECT_EQ(db.iconNames("application/x-qdtest"),
            (std::vector<std::string>{"qdtest-icon", "application-x-qdtest", "application-x-generic"}));
}

TEST_F(XdgFixture, QueryExtensionAndMIME) {
  auto p = provider();
  auto a = p.QueryExtension("qdtest");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->MIMEType, "application/x-qdtest");
  EXPECT_EQ(a->Description, "QD test & sample file");
  // The 128-pixel icon is the smallest that covers 64 pixels.
  ASSERT_TRUE(a->Icon);
  EXPECT_EQ(a->Icon->Width, 64);
  EXPECT_EQ(a->Icon->Height, 64);
  EXPECT_EQ(a->Icon->Pix[1], 0xFF);  // green

  EXPECT_TRUE(p.QueryExtension(".qdtest"));
  EXPECT_FALSE(p.QueryExtension("nope"));
  EXPECT_FALSE(p.QueryExtension(""));

  auto m = p.QueryMIME("application/x-qdold");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MIMEType, "application/x-qdtest");
  EXPECT_EQ(m->Description, "QD test & sample file");
  EXPECT_FALSE(p.QueryMIME("application/x-unknown"));
  EXPECT_FALSE(p.QueryMIME(""));

  auto noIcon = provider(0).QueryMIME("application/x-qdtest");
  ASSERT_TRUE(noIcon);
  EXPECT_EQ(noIcon->Icon, nullptr);

  p.dirs.Lang = "de_DE";
  EXPECT_EQ(p.QueryExtension("qdtest")->Description, "QD-Testdatei \xC3\xA4");
}

TEST_F(XdgFixture, LaunchersDefaultFirstWithoutHiddenRemovedOrUninstalled) {
  auto p = provider();
  for (auto launchers : {p.QueryLaunchers("qdtest", "", false), p.QueryLaunchers("/any/where/x.qdtest", "", false),
                         p.QueryLaunchers("", "application/x-qdold", false)}) {
    ASSERT_EQ(launchers.size(), 2u);
    EXPECT_EQ(launchers[0].ID, "viewer.desktop");
    EXPECT_EQ(launchers[0].Name, "QD Viewer");
    EXPECT_EQ(launchers[0].Path, tmp / "data/applications/viewer.desktop");
    EXPECT_TRUE(launchers[0].IsDefault);
    ASSERT_TRUE(launchers[0].Icon);
    EXPECT_EQ(launchers[0].Icon->Width, 64);
    // A 48 x 24 icon sits centred in the square: transparent above, blue in the middle.
    EXPECT_EQ(launchers[0].Icon->Pix[3], 0);
    EXPECT_EQ(launchers[0].Icon->Pix[(32 * 64 + 32) * 4 + 2], 0xFF);
    EXPECT_EQ(launchers[1].ID, "editor.desktop");
    EXPECT_EQ(launchers[1].Name, "QD Editor");
    EXPECT_FALSE(launchers[1].IsDefault);
    EXPECT_EQ(launchers[1].Icon, nullptr);
  }
  p.dirs.Lang = "de";
  EXPECT_EQ(p.QueryLaunchers("qdtest", "", false)[0].Name, "QD Betrachter");
}

TEST_F(XdgFixture, LaunchersOfParentsFoldersAndNothing) {
  auto p = provider();
  auto notes = p.QueryLaunchers("qdnote", "", false);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ID, "sub-tool.desktop");
  EXPECT_TRUE(notes[0].IsDefault);

  auto folders = p.QueryLaunchers("", "", true);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].ID, "files.desktop");
  EXPECT_EQ(p.QueryLaunchers(tmp.path().string() + "/data", "", false).size(), 1u);

  EXPECT_TRUE(p.QueryLaunchers("nobody-claims-this", "", false).empty());
  EXPECT_TRUE(p.QueryLaunchers("", "", false).empty());
  EXPECT_TRUE(p.QueryLaunchers("", "application/x-unknown", false).empty());
}

TEST_F(XdgFixture, IconsByNameOrAbsolutePathNeverOutsideTheThemes) {
  writePNG(tmp / "elsewhere/own.png", 8, 8, 0xFFFFFFFF);
  EXPECT_EQ(findIconFile(dirs, {tmp / "elsewhere/own.png"}, 64), tmp / "elsewhere/own.png");
  EXPECT_EQ(findIconFile(dirs, {tmp / "elsewhere/missing.png", "qdviewer"}, 16),
            tmp / "data/icons/hicolor/48x48/apps/qdviewer.png");
  // A name is a file name in a theme folder, never a way out of it.
  EXPECT_EQ(findIconFile(dirs, {"../../../elsewhere/own", "..", ""}, 64), "");
  EXPECT_EQ(loadIcon(dirs, {"qdviewer"}, 0), nullptr);
  writeFile(tmp / "data/icons/hicolor/64x64/apps/broken.png", "\x89PNG\r\n\x1a\n not a png");
  EXPECT_EQ(loadIcon(dirs, {"broken"}, 64), nullptr);
}

TEST(KeyFile, ValuesEscapesAndLists) {
  auto kf = parseKeyFile("# c\n[A]\nk = v\nName[de]=x\n\n[B]\nbad line\nk=w\n");
  ASSERT_EQ(kf["A"].size(), 2u);
  EXPECT_EQ(kf["A"][0], (std::pair<std::string, std::string>{"k", "v"}));
  EXPECT_EQ(kf["A"][1].first, "Name[de]");
  EXPECT_EQ(kf["B"].size(), 1u);
  EXPECT_EQ(unescapeValue(R"(a\sb\tc\\d\x)"), "a b\tc\\d\\x");
  EXPECT_EQ(splitList("a.desktop;;b.desktop; "), (std::vector<std::string>{"a.desktop", "b.desktop"}));
}

TEST(Thumbnail, URIAndCacheNameFollowTheThumbnailStandard) {
  // The example of the Thumbnail Managing Standard.
  EXPECT_EQ(thumbnailName("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");
  EXPECT_EQ(fileURI("/tmp/a b/\xC3\xBC%#?.png"), "file:///tmp/a%20b/%C3%BC%25%23%3F.png");
}

TEST_F(XdgFixture, ThumbnailFromTheCacheOnlyWhileFresh) {
  const std::string file = tmp / "pics/photo one.png";
  writeFile(file, "not really a picture");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string uri = fileURI(file);
  const std::string mtime = std::to_string(static_cast<long long>(st.st_mtime));
  writePNG(tmp / ("cache/thumbnails/normal/" + thumbnailName(uri)), 128, 96, 0xFF0000FF,
           {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}});
  writePNG(tmp / ("cache/thumbnails/large/" + thumbnailName(uri)), 256, 192, 0x00FF00FF,
           {{"Thumb::URI", uri}, {"Thumb::MTime", "1"}});

  auto p = provider();
  auto t = p.QueryThumbnail(file, 100, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Width, 128);
  EXPECT_EQ(t->Height, 96);
  EXPECT_EQ(t->Pix[0], 0xFF);
  // The large one is stale (another mtime), so the normal one serves a big box too.
  t = p.QueryThumbnail(file, 400, 300);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Width, 128);

  EXPECT_EQ(p.QueryThumbnail(file, 0, 100), nullptr);
  EXPECT_EQ(p.QueryThumbnail(file, 100, -1), nullptr);
  EXPECT_EQ(p.QueryThumbnail("", 100, 100), nullptr);
  EXPECT_EQ(p.QueryThumbnail(tmp / "pics/missing.png", 100, 100), nullptr);

  // A damaged cache file is no thumbnail, never a crash.
  const std::string other = tmp / "pics/other.png";
  writeFile(other, "x");
  writeFile(tmp / ("cache/thumbnails/normal/" + thumbnailName(fileURI(other))), "\x89PNG\r\n\x1a\n garbage");
  EXPECT_EQ(p.QueryThumbnail(other, 64, 64), nullptr);
}

TEST(NewProvider, MakesTheDesktopProvider) {
  auto p = newProvider();
  ASSERT_NE(p, nullptr);
  auto* lp = dynamic_cast<LinuxProvider*>(p.get());
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->iconSize, 64);
}

}  // namespace
}  // namespace filetypes

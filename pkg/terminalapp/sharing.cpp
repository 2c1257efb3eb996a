// Sharing and importing saved connections on the App's side: the share
// dialog of a row, copying the link, saving the share file through the save
// panel, and every import path (the command line, a drop on a connect page,
// "Import…"), which all end in the one "Add this connection?" offer.
// UI thread only: the panels answer there too.
#include <algorithm>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/saved/sharing.hpp"
#include "pkg/terminalapp/savedlist.hpp"
#include "pkg/ui/share/share.hpp"

namespace terminalapp {
namespace {

constexpr const char* kCantAdd = "This connection can't be added";

bool hasShareExtension(std::string_view s) {
  size_t slash = s.rfind('/');
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return base::LowerASCII(s.substr(dot)) == ".qdterminal";
}

}  // namespace

void App::shareSaved(const savedConn& c) {
  telnetrec::Shared s = sharedOf(c);
  auto file = s.File();
  if (!file) {
    dlg.show("Couldn't share " + c.label(), file.error().Text(), {});
    invalidate();
    return;
  }
  std::string link = s.Link();
  std::string name = shareFileName(c);
  std::vector<dialogAction> acts;
  if (viewRef != 0) acts.push_back({"Share…", [this, name, data = *file] { shareFile(name, data); }});
  acts.push_back({"Save file…", [this, name, data = *file] { saveSharedFile(name, data); }});
  acts.push_back({"Copy link", [this, link] { clip = link; }});
  dlg.show("Share " + c.label(), shareMessage(s, link), std::move(acts));
  invalidate();
}

void App::shareFile(const std::string& name, const std::string& data) {
  // Linux has no share picker: share::Files shows the file in the file
  // manager, from where the user takes it. The dialog names the file, since
  // the file manager shows a whole folder of them.
  auto path = writeShareFile(shareFolder(), name, data);
  if (!path) {
    dlg.show("Couldn't share the file", path.error().Text(), {});
    invalidate();
    return;
  }
  std::vector<dialogAction> copy{{"Copy path", [this, p = *path] { clip = p; }}};
  base::Error err = share::Files(viewRef, {*path}, 0, 0);
  dlg.show(err ? "Couldn't share the file" : "Shared as a file", sharedFileMessage(*path, err), std::move(copy));
  invalidate();
}

void App::saveSharedFile(const std::string& name, const std::string& data) {
  // The panels answer on the UI thread here, so the file is written and the
  // outcome shown in the one step.
  panels->savePanel(name, [this, data](std::string path) {
    if (path.empty()) return;
    if (base::Error err = writeSavedShare(path, data)) {
      dlg.show("Couldn't save the file", err.Text(), {});
    } else {
      std::filesystem::path p(path);
      dlg.show("Saved", p.filename().string() + " is in " + p.parent_path().string() + ".", {});
    }
    invalidate();
  });
}

bool App::openShared(const std::string& arg) {
  // A link pasted from a chat or a mail often has its spaces unescaped
  // ("name=My BBS"): it is still a link, read with them escaped.
  std::string text = arg;
  if (base::LowerASCII(std::string_view(text).substr(0, 17)) == "quindle-terminal:") {
    std::string esc;
    for (char ch : text) esc += ch == ' ' ? std::string("%20") : std::string(1, ch);
    text = esc;
  }
  if (auto u = boost::urls::parse_uri(text); u && base::LowerASCII(u->scheme()) == "quindle-terminal") {
    auto s = telnetrec::ParseSharedLink(text);
    offerShared(s ? base::Error() : s.error(), s ? *s : telnetrec::Shared{});
    return true;
  }
  std::string path = text;
  // A launcher's %u may hand over a local file as a file:// address.
  if (base::LowerASCII(text).starts_with("file://")) path = pathFromURI(text);
  if (hasShareExtension(path)) {
    importFile(path);
    return true;
  }
  return false;
}

void App::importFile(const std::string& path) {
  auto data = readShareFile(path);
  if (!data) {
    offerShared(data.error(), {});
    return;
  }
  auto s = telnetrec::ParseSharedFile(*data);
  offerShared(s ? base::Error() : s.error(), s ? *s : telnetrec::Shared{});
}

void App::importPicked() {
  panels->pickShare([this](std::string path) {
    if (path.empty()) return;
    post([this, p = std::move(path)] { importFile(p); });
  });
}

bool App::dropShared(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (hasShareExtension(p)) {
      importFile(p);
      return true;
    }
  return false;
}

void App::offerShared(const base::Error& err, const telnetrec::Shared& s) {
  if (err) {
    dlg.show(kCantAdd, base::Is(err, telnetrec::ErrNotShared) ? err.Text() : "It can't be read: " + err.Text(), {});
  } else if (connStore() && !storeLoaded) {
    // The store is still opening (a share given on the command line comes
    // that early): offer once it has answered, so a broken store is named
    // before the user says Yes. Jobs run in order, so this one's answer
    // comes after the opening's.
    storeJob([this, s](StoreThread::Slot&) -> std::function<void()> { return [this, s] { offerShared({}, s); }; });
    return;
  } else if (!connStore()) {
    // A store that failed to open is named with its error; nothing is written to it.
    dlg.show(kCantAdd, storeErr ? storeErr.Text() : "There is no place to keep connections on this system.", {});
  } else if (auto same = std::find_if(conns.begin(), conns.end(),
                                      [add = savedFromShared(s)](savedConn c) {
                                        c.ID.clear();
                                        return c == add;
                                      });
             same != conns.end()) {
    // Adding it again would make a second, identical row.
    dlg.show("Already saved", sharedDetails(s) + "\n\nThis connection is already in the saved connections, as " +
                                  same->label() + ".",
             {});
  } else {
    dlg.show("Add this connection?",
             sharedDetails(s) + "\n\nSomeone gave you this connection. Add it only if you know where it came from.",
             {{"Yes", [this, s] {
                 tabSaved(this, tabs[active]->id).saveConn(savedFromShared(s), std::nullopt, [this](SaveOutcome o) {
                   if (o.err) dlg.show("Couldn't add the connection", o.err.Text(), {});
                   invalidate();
                 });
               }}});
    dlg.cancelLabel = "No";
  }
  invalidate();
}

void App::writeClip(const gfx::Context& ctx) {
  if (!clip.empty()) ctx.WriteClipboard(clip);
  clip.clear();
}

}  // namespace terminalapp

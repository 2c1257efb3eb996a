/*
 * Joins the saved-connection list and its edit form to a store that works on its own thread. Each
 * frame updateSaved turns clicks into opens, edits and deletes, and the layout methods draw from
 * the same savedForm state. A save or delete goes through savedHost to tabSaved, which queues a
 * store job; the job's answer is posted back with a freshly read list, followed by the caller's
 * callback. Those callbacks test savedForm::alive first, as the page may have gone. The saving
 * flag and the deleting set must be filled before the request, because an answer can come at once.
 */
#include "pkg/terminalapp/savedlist.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/log.hpp"
#include "pkg/base/text.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/button.hpp"
#include "pkg/terminalapp/connect.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {
namespace {

// The row's box, and its text inside.
constexpr gfx::NRGBA kRowBg = gfx::RGB(0x0F1217);

gfx::FlexChild space(float dp) { return gfx::Rigid(gfx::Spacer(0, dp)); }

// The text is moved into the closure, as layout runs after the caller's string has gone. The theme
// is held by reference, so it must outlive the returned child.
gfx::FlexChild line(const theme::Theme& th, float sp, gfx::NRGBA c, std::string s) {
  return gfx::Rigid([&th, sp, c, s = std::move(s)](gfx::Context x) { return th.Label(sp, c).Layout(x, s); });
}

// One line cut short with an ellipsis.
gfx::Dimensions oneLine(const theme::Theme& th, float sp, gfx::NRGBA c, const std::string& s, gfx::Context x) {
  gfx::Label l = th.Label(sp, c);
  l.MaxLines = 1;
  // The row's text area sets its minimum width to its maximum; clearing the minimum lets the label
  // be narrower than that. x is a copy, so the caller's constraints stay as they were.
  x.Constraints.Min.X = 0;
  return l.Layout(x, s);
}

// Rejects empty text, signs and spaces, so that std::stoi in startEdit is given digits and nothing
// else.
bool isDecimal(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

// ---- the App's side

base::Error tabSaved::openError() { return a_->storeErr; }

std::vector<UnreadableConn> tabSaved::unreadable() { return a_->unreadable; }

// True only with a store whose first list has not arrived. Without a store it is false, so the
// page goes on to the open error or the empty-list text instead of waiting.
bool tabSaved::loading() { return a_->connStore() && !a_->storeLoaded; }

std::vector<savedConn> tabSaved::savedConns() {
  // The result is not needed here: conns is returned with or without a store. The caller gets a
  // copy, which later changes to the App's list do not touch.
  a_->connStore();
  return a_->conns;
}

namespace {

// What a change on the store thread posts back: the list read after it
// (when it could be), then the caller's answer.
template <class T>
std::function<void()> answer(App* a, StoreThread::Slot& s, std::function<void(T)> done, T v) {
  // Read on the store thread, after the change, so the list includes it. Without a store this
  // holds the store's error, and the closure below then leaves the App's list alone.
  auto l = s.store() ? s.list() : base::Result<std::vector<savedConn>>(base::Fail(s.err()));
  // Everything is moved or copied in, since this runs later on the UI thread; the App is not
  // touched before that. The new list is handed over ahead of done, so a callback that closes the
  // form or drops a row acts after the list has been passed on.
  return [a, l = std::move(l), err = s.err(), bad = s.bad(), done = std::move(done), v = std::move(v)]() mutable {
    if (l) a->savedListed(std::move(*l), err, std::move(bad));
    done(std::move(v));
  };
}

// The error met while opening the store comes first; with none recorded, the reason is that there
// is nowhere to keep one.
base::Error noStore(App* a) { return a->storeErr ? a->storeErr : base::Error::New(std::string(kNoPlaceToKeep)); }

}  // namespace

void tabSaved::saveConn(const savedConn& c, std::optional<savedConn> base, std::function<void(SaveOutcome)> done) {
  // A store that failed to open is never written: its error says which file
  // to repair.
  if (!a_->connStore()) return done({noStore(a_), {}});
  // The job outlives this call, so it owns copies of the connection and of base. The App pointer
  // is only passed along to answer, not used on the store thread.
  a_->storeJob([a = a_, c, base = std::move(base), done = std::move(done)](StoreThread::Slot& s) {
    SaveOutcome o;
    if (savedStore* st = s.store()) {
      // A null base asks for a save without comparison. o.current is filled by the store, so that
      // saveDone can show the record that stood in the way.
      auto id = st->save(base::Deadline(), c, base ? &*base : nullptr, &o.current);
      if (!id) o.err = id.error();
    } else {
      o.err = s.err();
    }
    return answer<SaveOutcome>(a, s, done, std::move(o));
  });
}

void tabSaved::deleteConn(const std::string& id, std::function<void(base::Error)> done) {
  if (!a_->connStore()) return done(noStore(a_));
  a_->storeJob([a = a_, id, done = std::move(done)](StoreThread::Slot& s) {
    savedStore* st = s.store();
    base::Error err = st ? st->remove(base::Deadline(), id) : s.err();
    return answer<base::Error>(a, s, done, err);
  });
}

void tabSaved::choose(std::string title, std::string message, std::vector<dialogAction> actions, std::string cancel) {
  a_->dlg.show(std::move(title), std::move(message), std::move(actions));
  a_->dlg.cancelLabel = std::move(cancel);
  a_->invalidate();
}

void tabSaved::shareSaved(const savedConn& c) { a_->shareSaved(c); }
void tabSaved::importPicked() { a_->importPicked(); }

void tabSaved::openSaved(const savedConn& c) {
  // The tab is looked up by its id at each call, as it may have closed since. A tab with no
  // connect page, or one already busy, ignores the request.
  tab* t = a_->findTab(tab_);
  if (!t || !t->page || t->page->busy) return;
  a_->connect(tab_, savedTarget(c));
}

// Every field but Term comes from the record; Term is always the default.
target savedTarget(const savedConn& c) {
  target t;
  t.Host = c.Host;
  t.Port = int(c.Port);
  t.Term = std::string(kDefaultTerm);
  t.Emulation = c.Emulation;
  t.FullSpeed = c.FullSpeed;
  t.WebSocket = c.WebSocket;
  t.TLS = c.TLS;
  t.TLSCAFile = c.TLSCAFile;
  t.TLSSkipVerify = c.TLSSkipVerify;
  t.TLSClientCert = c.TLSClientCert;
  t.TLSClientKey = c.TLSClientKey;
  return t;
}

// For host one.example, port 23 gives "one.example · " and the label, while port 2323 gives
// "one.example:2323 · " and the label. With a WebSocket address, host and port are not shown.
std::string savedDetail(const savedConn& c) {
  std::string d = c.WebSocket;
  if (d.empty()) {
    d = c.Host;
    if (c.Port != 23) d += fmt::format(":{}", c.Port);
  }
  return d + " · " + terminal::registry::EmulationLabel(c.Emulation);
}

// ---- the form

void connectPage::startEdit(const savedConn& c) {
  savedConn e = c;
  // An empty ID means a new connection: it starts from what is already typed on the page. The
  // address is taken as it stands, even a whole URL, and is only parsed by formTarget when the
  // form is saved.
  if (e.ID.empty()) {
    e.Host = base::TrimSpace(address.Text());
    e.Emulation = emulation;
    e.FullSpeed = fullSpeed.Value;
    std::string p(base::TrimSpace(port.Text()));
    // Five digits at most keep std::stoi within int, so it cannot throw on a long entry. "2323" is
    // taken over; "" or "23a" leaves the record's own port.
    if (isDecimal(p) && p.size() <= 5) e.Port = std::stoi(p);
  }
  setText(saved.name, e.Name);
  setText(address, e.Host);
  // Cleared first, because only the plain case below fills it: a WebSocket or TLS address carries
  // its port inside the address field.
  setText(port, "");
  if (!e.WebSocket.empty()) {
    setText(address, e.WebSocket);
  } else if (e.TLS) {
    std::string host = e.Host.find(':') != std::string::npos ? "[" + e.Host + "]" : e.Host;
    setText(address, fmt::format("telnets://{}:{}", host, e.Port));
  } else if (e.Port != 0 && e.Port != 23) {
    setText(port, std::to_string(e.Port));
  }
  if (!e.Emulation.empty()) emulation = e.Emulation;
  fullSpeed.Value = e.FullSpeed;
  setTLS(e.TLSCAFile, e.TLSSkipVerify, e.TLSClientCert, e.TLSClientKey);
  tlsOn.Value = e.TLS && e.WebSocket.empty();
  tlsAuto = false;
  local = false;
  err.clear();
  focus = false;
  // Last, since it moves e away. This copy is also what saveEdit later passes as base, so it must
  // stay as the form was filled, not follow the typing.
  saved.editing = std::move(e);
}

// Ends the edit and empties the shared fields, so that the connection just edited is not left
// behind as the page's next target.
void connectPage::stopEdit() {
  saved.editing.reset();
  setText(address, "");
  setText(port, "");
  setTLS("", false, "", "");
  tlsOn.Value = false;
  tlsAuto = false;
  err.clear();
  focus = true;
}

// With blind set, the save goes over whatever is stored; the dialog's "Save it again" and "Save
// mine" use it. A call without a form, or during a running save, does nothing.
void connectPage::saveEdit(bool blind) {
  if (!saved.editing || !saved.host || saved.saving) return;
  // Starts from the record being edited, so the ID and anything the form doesn't set are carried
  // over. An address that doesn't parse leaves the form open with its error and sends nothing.
  savedConn c = *saved.editing;
  auto t = formTarget();
  if (!t) {
    err = t.error().Text();
    return;
  }
  c.Name = base::TrimSpace(saved.name.Text());
  c.Host = t->Host;
  c.Port = t->Port;
  c.Emulation = t->Emulation;
  c.FullSpeed = t->FullSpeed;
  c.WebSocket = t->WebSocket;
  c.TLS = t->TLS;
  c.TLSCAFile = t->TLSCAFile;
  c.TLSSkipVerify = t->TLSSkipVerify;
  c.TLSClientCert = t->TLSClientCert;
  c.TLSClientKey = t->TLSClientKey;
  // The form was filled from editing: the save goes ahead only over that
  // record, so an edit another window made meanwhile is never overwritten
  // unseen, and a connection it deleted never comes back unasked.
  std::optional<savedConn> base;
  if (!blind && !c.ID.empty()) base = *saved.editing;
  // Set before the call: saveConn may answer at once, and saveDone's reset would otherwise be
  // overwritten, leaving the form refusing every further save.
  saved.saving = true;
  err.clear();
  saved.host->saveConn(c, std::move(base), [this, alive = std::weak_ptr<char>(saved.alive), c](SaveOutcome o) {
    if (!alive.expired()) saveDone(c, std::move(o));
  });
}

void connectPage::saveDone(const savedConn& c, SaveOutcome o) {
  saved.saving = false;
  // The form may have been cancelled, or moved to another connection, while
  // the save ran: a failure is still told, on the page.
  bool same = saved.editing && saved.editing->ID == c.ID;
  if (!o.err) {
    if (same) stopEdit();
    return;
  }
  // The dialog belongs to the window and can outlast this page, so its actions check alive before
  // they touch it.
  std::weak_ptr<char> alive = saved.alive;
  auto again = [this, alive] {
    if (!alive.expired()) saveEdit(true);
  };
  // Named as the list showed it, not as the form renamed it.
  std::string label = same ? saved.editing->label() : c.label();
  if (same && base::Is(o.err, ErrConnDeleted)) {
    err = "Not saved: another window deleted " + label + ".";
    saved.host->choose("Another window deleted " + label,
                       label + " is no longer in the saved connections. Save it again with what this form holds, "
                               "or leave it deleted.",
                       {{"Save it again", again}}, "Leave it deleted");
    return;
  }
  // Conflicts get a dialog only while their form is still shown, since both choices act on that
  // form. Otherwise the plain message at the end tells of the failure.
  if (same && base::Is(o.err, ErrConnChanged)) {
    err = "Not saved: another window changed " + label + ".";
    std::vector<dialogAction> acts;
    std::string msg = label + " was changed in another window since this form was filled.";
    if (o.current) {
      msg += " It now reads:\n" + savedDetail(*o.current) +
             "\n\nShow its settings in this form, or save yours over them.";
      acts.push_back({"Show theirs", [this, alive, cur = *o.current] {
                        if (alive.expired()) return;
                        // Refills the form and makes the stored record the new base, so the next
                        // Save is compared with that one. The message has to follow, because
                        // startEdit clears err.
                        startEdit(cur);
                        err = "These are the settings another window saved.";
                      }});
    } else {
      msg += " Save yours over it, or cancel this form to keep it.";
    }
    acts.push_back({"Save mine", again});
    saved.host->choose("Another window changed " + label, msg, std::move(acts), "Close");
    return;
  }
  err = "Couldn't save the connection: " + o.err.Text() + ".";
  // Logged too: the line under the form is gone once the form is.
  base::log::Warn("terminal: the connection was not saved", {{"err", o.err}});
}

void connectPage::updateSaved(responsive::Input in, const gfx::Context& ctx) {
  if (!saved.host) return;
  if (saved.add.Clicked(ctx)) startEdit(savedConn{});
  if (saved.imprt.Clicked(ctx)) saved.host->importPicked();
  // The loop runs over its own copy of the list, so nothing done for one row can invalidate the
  // next.
  for (const savedConn& c : saved.host->savedConns()) {
    savedRow& r = saved.row(c.ID);
    // Clicks that arrived together are taken together: of the n last ones,
    // those that were the second or later of a quick succession count with
    // a pointer; every tap counts with touch.
    int n = 0;
    while (r.open.Clicked(ctx)) ++n;
    // A double click within one frame gives n = 2 and Clicks() = 2, so min(2, 1) opens once. Split
    // over two frames it gives min(1, 0) = 0, then min(1, 1) = 1. Two taps with touch count as 2.
    int counted = in == responsive::Input::Touch ? n : std::min(n, std::max(0, r.open.Clicks() - 1));
    // While the form is shown, rows don't open, even if Add or another row's Edit started it
    // earlier in this same pass.
    for (int i = 0; i < counted && !saved.editing; ++i) saved.host->openSaved(c);
    if (r.edit.Clicked(ctx)) startEdit(c);
    if (r.share.Clicked(ctx)) saved.host->shareSaved(c);
    if (r.del.Clicked(ctx)) r.confirm = true;
    if (r.no.Clicked(ctx)) r.confirm = false;
    if (r.yes.Clicked(ctx) && !saved.deleting.contains(c.ID)) {
      r.confirm = false;
      // Marked before the request for the same reason as saving: the answer may come at once and
      // must find the mark to erase.
      saved.deleting.insert(c.ID);
      // r may be gone when done runs (the row of a deleted connection goes).
      saved.host->deleteConn(c.ID, [this, alive = std::weak_ptr<char>(saved.alive), c](base::Error e) {
        if (alive.expired()) return;
        saved.deleting.erase(c.ID);
        if (e) {
          err = "Couldn't delete " + c.label() + ": " + e.Text() + ".";
          return;
        }
        saved.rows.erase(c.ID);
        // A form open on the deleted connection is closed, as its record no longer exists.
        if (saved.editing && saved.editing->ID == c.ID) stopEdit();
      });
    }
  }
  if (!saved.editing) return;
  for (const gfx::EditorEvent& e : saved.name.Update(ctx)) {
    if (e.Kind == gfx::EditorEvent::Submit) saveEdit();
    if (e.Kind == gfx::EditorEvent::UnusedKey && onUnusedKey) onUnusedKey(e.Key);
  }
  // Enter in the name field may have saved and closed the form at once, so editing is tested again
  // before the buttons are read, and once more before Cancel.
  if (!saved.editing) return;
  if (saved.save.Clicked(ctx)) saveEdit();
  if (saved.editing && saved.cancel.Clicked(ctx)) stopEdit();
}

// ---- layout

connectPage::Rows connectPage::savedRows(const theme::Theme& th, responsive::Input in) {
  // The rows are laid out after this returns, so their closures hold no reference to its locals;
  // the theme and the page must still be there.
  Rows r;
  r.push_back(gfx::Rigid([this, &th, in](gfx::Context x) {
    gfx::Flex row;
    row.Alignment = gfx::Alignment::Middle;
    return row.Layout(x, {gfx::Flexed(1,
                                      [&](gfx::Context l) {
                                        l.Constraints.Min.X = l.Constraints.Max.X;
                                        return th.Label(theme::TextTitle, theme::Text).Layout(l, "Saved Connections");
                                      }),
                          gfx::Rigid([&](gfx::Context b) {
                            return button(th, in, saved.imprt, "Import…", theme::ButtonBg, b, theme::Text);
                          }),
                          gfx::Rigid(gfx::Spacer(6, 0)),
                          gfx::Rigid([&](gfx::Context b) {
                            return button(th, in, saved.add, "Add a connection", theme::ButtonBg, b, theme::Text);
                          })});
  }));
  r.push_back(space(6));
  std::vector<savedConn> conns = saved.host->savedConns();
  // Listed ahead of the empty check, so unreadable records are reported even when no other
  // connection is left to show.
  for (const UnreadableConn& u : saved.host->unreadable())
    r.push_back(line(th, theme::TextSmall, theme::Danger,
                     "A saved connection (" + u.ID + ") can't be read: " + u.reason + ". It is left as it is."));
  if (conns.empty()) {
    // The order matters: a list still being read is not called empty, and an open error is told in
    // place of "(no connections yet)".
    base::Error openErr = saved.host->openError();
    if (saved.host->loading())
      r.push_back(line(th, theme::TextSmall, theme::Muted, "Reading the saved connections…"));
    else if (openErr)
      r.push_back(line(th, theme::TextSmall, theme::Danger, "The saved connections can't be opened: " + openErr.Text()));
    else
      r.push_back(line(th, theme::TextSmall, theme::Muted, "(no connections yet)"));
    r.push_back(space(20));
    return r;
  }
  r.push_back(line(th, theme::TextSmall, theme::Muted,
                   in == responsive::Input::Touch ? "Tap a connection to open it."
                                                  : "Double-click a connection to open it."));
  r.push_back(space(6));
  // Each connection moves into its own closure, because conns is gone by the time the rows are
  // drawn.
  for (savedConn& c : conns)
    r.push_back(gfx::Rigid([this, &th, in, c = std::move(c)](gfx::Context x) {
      return gfx::Inset{0, 4, 0, 0}.Layout(x, [&](gfx::Context y) { return savedRowView(th, in, y, c); });
    }));
  r.push_back(space(20));
  return r;
}

gfx::Dimensions connectPage::savedRowView(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx,
                                          const savedConn& c) {
  // Creates the row's state the first time its ID is seen. Map elements stay in place when others
  // are added, so r holds throughout the layout.
  savedRow& r = saved.row(c.ID);
  // The child runs after btn has returned, so label and colours are copied; click refers to the
  // row's own state, which lives on in the map.
  auto btn = [&](gfx::Clickable& click, const char* label, gfx::NRGBA bg, gfx::NRGBA fg) {
    return gfx::Rigid([&th, in, &click, label, bg, fg](gfx::Context b) { return button(th, in, click, label, bg, b, fg); });
  };
  std::vector<gfx::FlexChild> items;
  items.push_back(gfx::Flexed(1, [&](gfx::Context x) {
    x.Constraints.Min.X = x.Constraints.Max.X;
    gfx::Context g = responsive::Grow(in, x);
    return r.open.Layout(g, [&](gfx::Context cc) {
      gfx::NRGBA fill = r.open.Hovered() ? theme::Hover(kRowBg) : kRowBg;
      return gfx::Stack{gfx::Direction::W}.Layout(
          cc, {gfx::Expanded([fill](gfx::Context b) { return theme::FillRoundedBox(b, fill, theme::RadiusSmall); }),
               gfx::Stacked([&](gfx::Context l) {
                 l.Constraints.Min.X = l.Constraints.Max.X;
                 return gfx::Inset{6, 6, 10, 10}.Layout(l, [&](gfx::Context t) {
                   return gfx::Flex{gfx::Axis::Vertical}.Layout(
                       t, {gfx::Rigid([&](gfx::Context a) { return oneLine(th, theme::TextBody, theme::Text, c.label(), a); }),
                           gfx::Rigid([&](gfx::Context a) {
                             return oneLine(th, theme::TextSmall, theme::Muted, savedDetail(c), a);
                           })});
                 });
               })});
    });
  }));
  items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
  // A running delete hides all the buttons, so the row can be neither edited nor deleted again
  // until the answer comes.
  if (saved.deleting.contains(c.ID)) {
    items.push_back(gfx::Rigid([&](gfx::Context x) { return th.Label(theme::TextSmall, theme::Muted).Layout(x, "Deleting…"); }));
  } else if (r.confirm) {
    items.push_back(btn(r.yes, "Delete", theme::Danger, theme::White));
    items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
    items.push_back(btn(r.no, "Keep", theme::ButtonBg, theme::Text));
  } else {
    items.push_back(btn(r.edit, "Edit", theme::ButtonBg, theme::Text));
    items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
    items.push_back(btn(r.share, "Share", theme::ButtonBg, theme::Text));
    items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
    items.push_back(btn(r.del, "Delete", theme::ButtonBg, theme::Text));
  }
  gfx::Flex row;
  row.Alignment = gfx::Alignment::Middle;
  return row.Layout(ctx, items);
}

// Only draws; updateSaved acts on the clicks. Cancel stays usable during a save: it closes the
// form but does not stop the store job, whose failure saveDone then reports on the page.
gfx::Dimensions connectPage::editButtons(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx) {
  return gfx::Flex{}.Layout(
      ctx, {gfx::Flexed(1, gfx::Empty), gfx::Rigid([&](gfx::Context b) {
              return button(th, in, saved.cancel, "Cancel", theme::ButtonBg, b, theme::Text);
            }),
            gfx::Rigid(gfx::Spacer(8, 0)), gfx::Rigid([&](gfx::Context b) {
              // Clicks while saving are dropped by saveEdit.
              return button(th, in, saved.save, saved.saving ? "Saving…" : "Save",
                            saved.saving ? theme::ButtonBg : theme::Success, b, theme::White);
            })});
}

}  // namespace terminalapp

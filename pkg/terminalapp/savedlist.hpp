// The saved connections on every connect page: the list at the top of the
// page (open with a double click or a tap, Edit, Delete) and the edit form
// that reuses the page's own fields with a name field added.
//
// The list reaches the application only through savedHost, so the page
// keeps no pointer into the App; tabSaved is the App's side, one per tab,
// naming its tab by the tab's stable id. UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/terminalapp/address.hpp"
#include "pkg/terminalapp/dialog.hpp"
#include "pkg/terminalapp/saved/saved.hpp"
#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/editor.hpp"

namespace terminalapp {

class App;

// What a save answered: no error, or why nothing was written; with
// ErrConnChanged, the stored connection when it can be read.
struct SaveOutcome {
  base::Error err;
  std::optional<savedConn> current;
};

// What the list and the form ask of the application. The store may be
// slow (another program holding its lock), so saving and deleting answer
// through done, on the UI thread, at once or in a later frame.
class savedHost {
 public:
  virtual ~savedHost() = default;
  virtual void deleteConn(const std::string& id, std::function<void(base::Error)> done) = 0;
  virtual void importPicked() = 0;
  virtual void openSaved(const savedConn& c) = 0;
  // With base (the connection as the form was filled from it), the save
  // happens only over that record (savedStore::save).
  virtual void saveConn(const savedConn& c, std::optional<savedConn> base, std::function<void(SaveOutcome)> done) = 0;
  virtual std::vector<savedConn> savedConns() = 0;
  virtual void shareSaved(const savedConn& c) = 0;
  // Why the store could not be opened, or no error (also when there is no
  // configuration folder to keep a store in).
  virtual base::Error openError() = 0;
  // The first list is on its way.
  virtual bool loading() { return false; }
  // The saved records that can't be read, with why.
  virtual std::vector<UnreadableConn> unreadable() { return {}; }
  // A question in the window's dialog: the actions, then the cancel button.
  virtual void choose(std::string title, std::string message, std::vector<dialogAction> actions,
                      std::string cancel) = 0;
};

// The answer when the system has no configuration folder.
inline constexpr std::string_view kNoPlaceToKeep = "there is no place to keep them on this system";

// The App's side of one tab's list.
class tabSaved final : public savedHost {
 public:
  tabSaved(App* a, uint64_t tabId) : a_(a), tab_(tabId) {}
  void deleteConn(const std::string& id, std::function<void(base::Error)> done) override;
  void importPicked() override;
  void openSaved(const savedConn& c) override;
  void saveConn(const savedConn& c, std::optional<savedConn> base, std::function<void(SaveOutcome)> done) override;
  std::vector<savedConn> savedConns() override;
  void shareSaved(const savedConn& c) override;
  base::Error openError() override;
  bool loading() override;
  std::vector<UnreadableConn> unreadable() override;
  void choose(std::string title, std::string message, std::vector<dialogAction> actions, std::string cancel) override;

 private:
  App* a_;
  uint64_t tab_;
};

// One row's click states; confirm is set while the delete confirmation shows.
struct savedRow {
  gfx::Clickable open, edit, share, del, yes, no;
  bool confirm = false;
};

// The list and form state of one connect page.
struct savedForm {
  std::unique_ptr<savedHost> host;  // no list while it is absent
  std::map<std::string, savedRow> rows;
  gfx::Clickable add, imprt;
  std::optional<savedConn> editing;  // the form is shown while it is set
  gfx::Editor name;                  // single line; Enter submits
  gfx::Clickable save, cancel;
  bool saving = false;               // a save of the form is on its way
  std::set<std::string> deleting;    // identifiers whose delete is on its way
  // Answers that arrive after the page went find this gone and do nothing.
  std::shared_ptr<char> alive = std::make_shared<char>();

  savedRow& row(const std::string& id) { return rows[id]; }
};

// The target that opens a saved connection.
target savedTarget(const savedConn& c);
// The row's second line: the WebSocket address, else the host (and the port
// when it is not 23), then " · " and the emulation's label.
std::string savedDetail(const savedConn& c);

}  // namespace terminalapp

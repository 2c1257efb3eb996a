// The user's saved connections: one connection record per connection at
// /connections/<id>/record of the credential store file, reached through the
// store's file view; the one-off removal of the user names and keychain
// passwords that older versions stored with them; the mapping between a
// savedConn and its record.
//
// Nothing here knows the App: the App keeps the list it shows, and the store
// is opened and used on the store's own thread (storethread.hpp), never on
// the user-interface thread, with a background context. Other windows and
// programs write the same file: every read sees the file as it is now.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/vault/record.hpp"
#include "drivekit/vault/storefs.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/telnetrec/record.hpp"

namespace terminalapp {

// A save from a form filled before another window (or program) deleted or
// changed the connection: nothing was written.
inline const base::Error ErrConnDeleted = base::Error::Sentinel("another window deleted this connection");
inline const base::Error ErrConnChanged = base::Error::Sentinel("another window changed this connection");

// The keychain service whose items older versions kept passwords in.
inline constexpr std::string_view kKeychainService = "Quindle - Terminal";
// The marker that the login removal has run for a store file.
inline constexpr std::string_view kNoLoginsPath = "/meta/no-logins";
inline constexpr std::string_view kNoLoginsMarker = "telnet keeps no logins (QNDL-1409)\n";

// One saved connection as the application works with it.
struct savedConn {
  // Every field has an initializer, so that a designated initializer may
  // leave any of them out.
  std::string ID{};  // empty for a connection not yet saved
  std::string Name{};
  std::string Host{};
  int64_t Port = 0;  // never 0 once read from the store
  std::string Emulation{};
  bool FullSpeed = false;
  std::string WebSocket{};  // a ws:// or wss:// address, or empty for telnet
  bool TLS = false;
  std::string TLSCAFile{};
  bool TLSSkipVerify = false;
  std::string TLSClientCert{};
  std::string TLSClientKey{};

  // Name, or Host when Name is empty.
  const std::string& label() const { return Name.empty() ? Host : Name; }
  bool operator==(const savedConn&) const = default;
};

// A saved connection whose record can't be read or understood: listed with
// the reason, so that it does not vanish without a word.
struct UnreadableConn {
  std::string ID;
  std::string reason;
  bool operator==(const UnreadableConn&) const = default;
};

// "/connections/<id>/record" and "/connections/<id>/credentials/password".
std::string recordPath(std::string_view id);
std::string passwordPath(std::string_view id);

// An identifier the store accepts: one plain path element (not empty, no
// "/", not "." or ".."), so that it names exactly one folder under
// /connections and never a parent of it.
bool validConnID(std::string_view id);

// "t-" and 16 lower-case hexadecimal digits from the secure random source.
std::string newConnID();

// The record the application writes for c: no user, password or other
// login detail, ever.
telnetrec::ConnectionRecord toRecord(const savedConn& c);
// The reading rules: default ports, the emulation of a WebSocket address,
// the TLS file settings only when TLS is on.
savedConn fromRecord(const telnetrec::ConnectionRecord& r);

// The store's not-found error or the file system's not-exist error.
bool notFound(const base::Error& err);
// The whole record at path.
base::Result<std::string> readAll(const base::Deadline& ctx, vault::StoreFS& fs, std::string_view path);

class savedStore {
 public:
  explicit savedStore(std::unique_ptr<vault::StoreFS> records) : records_(std::move(records)) {}

  // The one-off login removal: user names out of the records, the keychain
  // passwords of every saved connection deleted, then the marker written.
  // Once the marker is there, nothing is read or written.
  base::Error dropLogins(const base::Deadline& ctx);
  // The telnet connections, by label (lower-cased), then identifier; the
  // records that can't be read or parsed go to *bad (in identifier order).
  base::Result<std::vector<savedConn>> list(const base::Deadline& ctx, std::vector<UnreadableConn>* bad = nullptr);
  // Saves c under its identifier (a new one when empty); the identifier.
  // With base (the connection as the form was filled from it), the stored
  // record must still be base: another window's delete gives
  // ErrConnDeleted, its change ErrConnChanged with the stored connection in
  // *current when it can be read. The check and the write are one step
  // under the store file's lock (the backend's checked put), so a save that
  // lands while this one waits for the lock is seen, not written over.
  // Without base the record is written as is.
  base::Result<std::string> save(const base::Deadline& ctx, const savedConn& c, const savedConn* base = nullptr,
                                 std::optional<savedConn>* current = nullptr);
  // Removes the connection's folder and everything in it.
  base::Error remove(const base::Deadline& ctx, std::string_view id);

  vault::StoreFS& records() { return *records_; }

 private:
  std::unique_ptr<vault::StoreFS> records_;
};

// Opens (or creates) the store file and runs dropLogins; a failed removal is
// logged and the store is used all the same.
base::Result<std::unique_ptr<savedStore>> openSavedStore(const std::string& path);

// Hooks the tests replace.
// The store file: the configuration folder ($XDG_CONFIG_HOME when absolute,
// else ~/.config) joined with "quindle/terminal-connections.json"; empty
// when there is no configuration folder.
extern std::function<std::string()> savedStorePath;
// The keychain the old passwords are in: the Secret Service for
// kKeychainService, or why there is none to use.
extern std::function<base::Result<std::shared_ptr<vault::Backend>>()> savedKeychain;

}  // namespace terminalapp

/*
 * Keeps the terminal's telnet connections as JSON records in one store file, each at
 * /connections/<id>/record. openSavedStore opens the file, runs dropLogins on it and only then
 * hands out the savedStore whose list, save and remove do the work. toRecord and fromRecord
 * translate between the stored record and savedConn, and save also relies on fromRecord to tell
 * whether a record changed since editing began. Passwords sit in the system keychain under
 * matching paths; this code only deletes them there.
 */
#include "pkg/terminalapp/saved/saved.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "drivekit/vault/jsonbackend.hpp"
#include "drivekit/vault/secretservice.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/quote.hpp"
#include "pkg/filetypes/xdgdirs.hpp"
#include "pkg/telnetrec/accessors.hpp"
#include "pkg/telnetrec/text.hpp"

namespace terminalapp {
namespace {

constexpr std::string_view kConnections = "/connections";
const vault::FileMode kRecordMode{0600};

// The record text is zeroed when the buffer goes, like every store buffer.
struct WipedString {
  // Filled by moving: a copy would leave a second text behind that nobody wipes.
  std::string s;
  ~WipedString() { vault::WipeBytes(s.data(), s.size()); }
};

// Only a view: the string behind it must outlive the call it is passed to.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Reads the environment at each call and gives "" when there is no config folder, which callers
// must check for. With /home/u/.config the result is
// /home/u/.config/quindle/terminal-connections.json.
std::function<std::string()> savedStorePath = [] {
  filetypes::XdgDirs d = filetypes::xdgDirsFrom([](const char* n) { return std::getenv(n); });
  if (d.ConfigHome.empty()) return std::string();
  return d.ConfigHome + "/quindle/terminal-connections.json";
};

// Opens the keychain anew at each call, and the caller closes it. A variable, so that another
// keychain can be put in its place.
std::function<base::Result<std::shared_ptr<vault::Backend>>()> savedKeychain =
    []() -> base::Result<std::shared_ptr<vault::Backend>> {
  auto b = vault::OpenSecretService(std::string(kKeychainService));
  if (!b) return base::Fail(b.error());
  return std::shared_ptr<vault::Backend>(std::move(*b));
};

// "t-1" gives "/connections/t-1/record". Neither path function checks the id, so callers that go
// to the store test it with validConnID first.
std::string recordPath(std::string_view id) { return fmt::format("{}/{}/record", kConnections, id); }
std::string passwordPath(std::string_view id) { return fmt::format("{}/{}/credentials/password", kConnections, id); }

// An id has to be exactly one path segment: a slash would add a level, and ".." would point above
// /connections.
bool validConnID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Eight random bytes become "t-" and 16 hex digits; a byte 0x0a is written "0a", so the length is
// always 18. The store isn't searched for a duplicate, since 64 random bits make one very
// unlikely.
std::string newConnID() {
  uint8_t b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it got to.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // the kernel's random source is always there on Linux 3.17+
    got += size_t(n);
  }
  std::string id = "t-";
  for (uint8_t x : b) id += fmt::format("{:02x}", x);
  return id;
}

// Starts from an empty record, so only what savedConn carries is written. A new field has to be
// added both here and in fromRecord, or an edit would lose it.
telnetrec::ConnectionRecord toRecord(const savedConn& c) {
  telnetrec::ConnectionRecord r;
  r.ID = c.ID;
  r.DisplayName = std::string(telnetrec::trimSpace(c.Name));
  r.Provider = "telnet";
  r.Endpoint.Host = c.Host;
  r.Endpoint.Port = c.Port;
  r.Auth.Method = "none";
  telnetrec::SetTelnetTLS(&r, c.TLS);
  // With TLS off the certificate fields are not stored, even if c still has them filled in.
  if (c.TLS && r.TLSOptions) {
    if (!c.TLSCAFile.empty()) r.TLSOptions->CAFiles = {c.TLSCAFile};
    r.TLSOptions->InsecureSkipVerify = c.TLSSkipVerify;
    r.Auth.ClientCertFile = c.TLSClientCert;
    r.Auth.ClientKeyFile = c.TLSClientKey;
  }
  // The usual port is stored as 0, and fromRecord gets the number back through TelnetPort. Port
  // 992 without TLS, or 23 with it, is unusual and stays as it is.
  if ((c.TLS && c.Port == 992) || (!c.TLS && c.Port == 23)) r.Endpoint.Port = 0;
  telnetrec::SetWebSocket(&r, c.WebSocket, c.Emulation);
  // Written only when on; fromRecord reads a missing member, or one that isn't a boolean, as off.
  if (c.FullSpeed) r.Custom["full_speed"] = json::Value::Bool(true);
  return r;
}

savedConn fromRecord(const telnetrec::ConnectionRecord& r) {
  savedConn c;
  c.Port = telnetrec::TelnetPort(&r);
  c.ID = r.ID;
  c.Name = r.DisplayName;
  c.Host = r.Endpoint.Host;
  c.Emulation = telnetrec::TelnetEmulation(&r);
  c.WebSocket = telnetrec::WebSocketURL(&r);
  c.TLS = telnetrec::TelnetTLS(&r);
  // A WebSocket connection keeps its emulation elsewhere and may leave it empty; the "xterm"
  // default is for plain telnet alone.
  if (!c.WebSocket.empty()) c.Emulation = telnetrec::WebSocketEmulation(&r);
  else if (c.Emulation.empty()) c.Emulation = "xterm";
  if (auto it = r.Custom.find("full_speed"); it != r.Custom.end() && it->second.kind == json::Kind::Bool)
    c.FullSpeed = it->second.flag;
  if (c.TLS) {
    trust::Options o = telnetrec::TelnetTLSOptions(&r);
    if (!o.CAFiles.empty()) c.TLSCAFile = o.CAFiles.front();
    c.TLSSkipVerify = o.SkipVerify;
    c.TLSClientCert = o.ClientCertFile;
    c.TLSClientKey = o.ClientKeyFile;
  }
  return c;
}

bool notFound(const base::Error& err) {
  return base::Is(err, vault::ErrNotFound) || base::Is(err, fstypes::ErrNotExist);
}

// On success the text passes to the caller unwiped, which is why the callers move it straight into
// a WipedString.
base::Result<std::string> readAll(const base::Deadline& ctx, vault::StoreFS& fs, std::string_view path) {
  auto f = fs.OpenFile(ctx, path, vault::OpenMode{vault::OpenMode::ReadOnly}, vault::FileMode{0});
  if (!f) return base::Fail(f.error());
  std::string out;
  uint8_t buf[4096];
  base::Error err;
  for (;;) {
    fstypes::IOResult r = (*f)->Read(buf);
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end of the file.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) err = r.err;
      break;
    }
    // A read of nothing without an error also ends the loop, which could otherwise spin for ever.
    if (r.n == 0) break;
  }
  vault::WipeBytes(buf, sizeof buf);
  (void)(*f)->Close();
  if (err) {
    vault::WipeBytes(out.data(), out.size());
    return base::Fail(err);
  }
  return out;
}

// Blanks the user name in the records, deletes the passwords from the keychain and writes the
// marker last. An error return on the way leaves no marker, so the next opening starts over;
// repeating is harmless, as finished steps find nothing to do.
base::Error savedStore::dropLogins(const base::Deadline& ctx) {
  vault::StoreFS& fs = *records_;
  if (auto done = fs.Exists(ctx, kNoLoginsPath); done && *done) return {};
  std::vector<std::string> ids;
  auto has = fs.Exists(ctx, kConnections);
  if (has && *has) {
    auto entries = fs.ListDir(ctx, kConnections);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      // Taken before any check, so that the password goes even when the record can't be read or
      // parsed.
      ids.push_back(e.Name);
      if (!validConnID(e.Name)) continue;
      auto data = readAll(ctx, fs, recordPath(e.Name));
      if (!data) continue;
      WipedString text{std::move(*data)};
      auto rec = telnetrec::ParseConnectionRecord(text.s);
      if (!rec || rec->Endpoint.User.empty()) continue;
      rec->Endpoint.User.clear();
      auto out = rec->JSON();
      if (!out) return out.error();
      WipedString written{std::move(*out)};
      if (auto err = fs.EnsureFile(ctx, recordPath(e.Name), kRecordMode, bytes(written.s))) return err;
    }
  }
  // Without connections the keychain isn't opened at all. One that can't be opened is passed over,
  // and the marker is written all the same.
  if (!ids.empty()) {
    auto kc = savedKeychain();
    if (kc) {
      for (const std::string& id : ids) {
        // A password that was never there is fine. Any other error, such as a locked keychain,
        // ends the run before the marker.
        if (auto err = (*kc)->Delete(ctx, passwordPath(id)); err && !notFound(err)) {
          (void)(*kc)->Close();
          return err;
        }
      }
      (void)(*kc)->Close();
    }
  }
  return fs.EnsureFile(ctx, kNoLoginsPath, kRecordMode, bytes(kNoLoginsMarker));
}

// A store without the connections folder gives an empty list, not an error. One bad record doesn't
// fail the list: it is skipped and, if the caller passed bad, reported there.
base::Result<std::vector<savedConn>> savedStore::list(const base::Deadline& ctx, std::vector<UnreadableConn>* bad) {
  vault::StoreFS& fs = *records_;
  auto has = fs.Exists(ctx, kConnections);
  if (!has) return base::Fail(has.error());
  std::vector<savedConn> out;
  if (!*has) return out;
  auto entries = fs.ListDir(ctx, kConnections);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  for (const std::string& id : names) {
    if (!validConnID(id)) continue;
    auto data = readAll(ctx, fs, recordPath(id));
    if (!data) {
      // A folder without a record is no connection; anything else is one
      // the user should hear about.
      if (bad && !notFound(data.error())) bad->push_back({id, data.error().Text()});
      continue;
    }
    WipedString text{std::move(*data)};
    auto rec = telnetrec::ParseConnectionRecord(text.s);
    if (!rec) {
      if (bad) bad->push_back({id, rec.error().Text()});
      continue;
    }
    // Other programs' kinds of connection are theirs: left out silently.
    if (!telnetrec::IsTelnet(&*rec) || telnetrec::IsTelnetFISH(&*rec)) continue;
    savedConn c = fromRecord(*rec);
    // The folder names the connection: Edit and Delete act on it, whatever
    // the record inside says its id is.
    c.ID = id;
    out.push_back(std::move(c));
  }
  // Stable on top of the sort by id above, so equal labels keep a fixed order: "Box" as t-1 stays
  // before "box" as t-2 at each call.
  std::stable_sort(out.begin(), out.end(), [](const savedConn& a, const savedConn& b) {
    return telnetrec::lower(a.label()) < telnetrec::lower(b.label());
  });
  return out;
}

// base is the connection as it was when editing began. If the stored one differs by now, nothing
// is written, the caller gets ErrConnChanged and current receives the stored state. Without base,
// or for a connection that has no id yet, the record is written unchecked.
base::Result<std::string> savedStore::save(const base::Deadline& ctx, const savedConn& c, const savedConn* base,
                                          std::optional<savedConn>* current) {
  savedConn s = c;
  if (s.ID.empty()) s.ID = newConnID();
  if (!validConnID(s.ID)) return base::Fail(fmt::format("the connection identifier {} can't be used", base::Quote(s.ID)));
  // Compared as the list reads it, so a record another program wrote in
  // another member order or spacing still counts as unchanged.
  auto same = [&](std::string_view stored, std::optional<savedConn>& now) {
    // A stored text that can't be parsed leaves now empty and counts as changed. The id is set to
    // the folder's, as list does, so that a different id inside the record isn't taken for a
    // change.
    auto rec = telnetrec::ParseConnectionRecord(stored);
    if (rec) {
      now = fromRecord(*rec);
      now->ID = s.ID;
    }
    return now && *now == *base;
  };
  auto* checked = dynamic_cast<vault::CheckedPut*>(&records_->backend());
  if (base && !c.ID.empty() && checked) {
    auto text = toRecord(s).JSON();
    if (!text) return base::Fail(text.error());
    WipedString body{std::move(*text)};
    const std::string path = recordPath(s.ID);
    vault::Time now = vault::Time::NowUTC();
    vault::StorageRecord rec{path, vault::InferEntryType(path), vault::SecureBytes(std::string_view(body.s)), now, now};
    bool deleted = false;
    std::optional<savedConn> stored;
    // One step with the write, so that no other window's save can come
    // between the check and the write.
    base::Error err = checked->PutIf(ctx, rec, [&](const vault::StorageRecord* r) {
      // PutIf passes null when the record is gone. The refusal reads the same in both cases, so
      // this flag tells deleted from changed.
      deleted = !r;
      return r && same(r->Data.view(), stored);
    });
    if (base::Is(err, vault::ErrRecordChanged)) {
      if (deleted) return base::Fail(ErrConnDeleted);
      if (current) *current = std::move(stored);
      return base::Fail(ErrConnChanged);
    }
    if (err) return base::Fail(err);
    return s.ID;
  }
  if (base && !c.ID.empty()) {
    // A backend without a checked put: checked, then written, in two steps.
    auto data = readAll(ctx, *records_, recordPath(s.ID));
    if (!data) return base::Fail(notFound(data.error()) ? ErrConnDeleted : data.error());
    WipedString text{std::move(*data)};
    std::optional<savedConn> now;
    if (!same(text.s, now)) {
      if (current) *current = std::move(now);
      return base::Fail(ErrConnChanged);
    }
  }
  auto text = toRecord(s).JSON();
  if (!text) return base::Fail(text.error());
  WipedString body{std::move(*text)};
  // Reached for a new connection, for a save without base, or after the two-step check has passed.
  if (auto err = records_->EnsureFile(ctx, recordPath(s.ID), kRecordMode, bytes(body.s))) return base::Fail(err);
  return s.ID;
}

base::Error savedStore::remove(const base::Deadline& ctx, std::string_view id) {
  // The check matters here above all: an empty id would make the path "/connections/", and
  // RemoveAll would be aimed at every connection.
  if (!validConnID(id)) return base::Error::New(fmt::format("the connection identifier {} can't be used", base::Quote(id)));
  return records_->RemoveAll(ctx, fmt::format("{}/{}", kConnections, id));
}

base::Result<std::unique_ptr<savedStore>> openSavedStore(const std::string& path) {
  auto b = vault::NewJSONBackend(path);
  // The error names the file, so that the user knows what to repair.
  if (!b) return base::Fail(base::Error::Wrap(path, b.error()));
  auto fs = std::make_unique<vault::StoreFS>(std::shared_ptr<vault::Backend>(std::move(*b)), vault::StoreFSOptions{});
  auto s = std::make_unique<savedStore>(std::move(fs));
  // A failed removal is only logged, so the user still gets at the connections; without the marker
  // it is tried again at the next opening.
  if (auto err = s->dropLogins(base::Deadline()))
    base::log::Warn("terminal: the old login details can't all be removed", {{"file", path}, {"err", err}});
  return s;
}

}  // namespace terminalapp

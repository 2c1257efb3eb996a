/*
 * Stores vault records as items of the desktop Secret Service, reached over D-Bus with sd-bus. An
 * item is found by its service and account attributes, the account being the normalized record
 * path, while its description attribute holds the kind. Get, Put, Delete and List check the
 * context, take mu_, refuse once closed, connect if needed, and then send their calls through one
 * Call, so those calls share a deadline. Secrets are read and written under a session whose path
 * is cached in session_ and dropped with the connection. Bus failures travel as Failure values
 * until opError turns them into the caller's error.
 */
#include "drivekit/vault/secretservice.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "drivekit/fstypes/path.hpp"

namespace vault {
namespace {

constexpr const char* kDest = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// Written with each secret; readSecret does not look at the type that comes back.
constexpr const char* kContentType = "application/octet-stream";

using Clock = std::chrono::steady_clock;

// A bus failure: the status the message shows and the D-Bus error behind it.
struct Failure {
  // Stays at the general failure unless classify or the failing step picks a more precise status.
  int status = kStatusFailed;
  base::Error cause;
  std::string name;  // the D-Bus error name, when there is one
};

// Result type of the internal helpers. It keeps the status and the D-Bus error name at hand, which
// a base::Error from opError no longer offers separately.
template <class T>
using Res = std::expected<T, Failure>;

std::unexpected<Failure> fail(int status, std::string text, std::string name = {}) {
  return std::unexpected(Failure{status, base::Error::New(std::move(text)), std::move(name)});
}

// Strings and arrays read from a message point into it, so they may be used only while the owning
// MsgPtr is alive.
struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MsgPtr = std::unique_ptr<sd_bus_message, MsgUnref>;

// Maps an sd-bus result to a status. A D-Bus error name, when present, supplies the text as "name:
// message"; otherwise the text comes from errno, with either sign of r accepted. A timeout can
// show up as -ETIMEDOUT or as one of three error names, and all of them give kStatusTimedOut.
// Names that match no case keep kStatusFailed.
Failure classify(int r, const sd_bus_error* e) {
  std::string name = (e && e->name) ? e->name : "";
  std::string text = name.empty() ? std::string(std::strerror(r < 0 ? -r : r))
                                  : fmt::format("{}: {}", name, (e->message ? e->message : ""));
  int status = kStatusFailed;
  if (r == -ETIMEDOUT || name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut")
    status = kStatusTimedOut;
  else if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn."))
    status = kStatusNoService;
  else if (name == "org.freedesktop.Secret.Error.IsLocked")
    status = kStatusLocked;
  return Failure{status, base::Error::New(std::move(text)), std::move(name)};
}

// Expects the negative errno that sd-bus read functions return. The name stays empty because the
// service itself reported no error.
Failure parseFailure(int r) { return Failure{kStatusFailed, base::Error::New(fmt::format("bad reply: {}", std::strerror(-r))), ""}; }

// The time from an item's Created or Modified seconds; an item without one
// is stamped now.
Time fromSeconds(uint64_t s) {
  if (s == 0) return Time::NowUTC();
  return Time::At(Time::Instant(std::chrono::seconds(int64_t(s))));
}

// Reverses EntryType::String for the stored description. Everything else, including a missing
// description or "unknown", reads as a secret.
int64_t kindOf(std::string_view description) {
  if (description == "trust") return EntryType::Trust;
  if (description == "manifest") return EntryType::Manifest;
  return EntryType::Secret;
}

// The message carries only the operation and the status, and the detail sits in the cause. The
// D-Bus error name is not passed on as a field, so code that branches on it, as Delete does, must
// do so before this call.
base::Error opError(std::string_view op, const Failure& f) {
  return base::Error::WithCause(fmt::format("keychain {} error: {}", op, f.status), f.cause);
}

// The deadline of one operation: the caller's, cut to the budget.
Clock::time_point until(const base::Deadline& ctx, std::chrono::milliseconds budget) {
  // With a budget of 5 s and a context that ends in 2 s the result is 2 s from now; a context
  // without an end leaves the full 5 s.
  Clock::time_point t = Clock::now() + budget;
  if (auto w = ctx.When()) t = std::min(t, *w);
  return t;
}

// Appends one a{ss} argument. The first negative result skips the remaining steps and is returned,
// so a caller can chain this with its own appends. An empty map still produces a valid empty
// array.
int appendAttrs(sd_bus_message* m, const std::map<std::string, std::string>& attrs) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [k, v] : attrs) {
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", k.c_str(), v.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Appends the API's secret structure in its fixed field order: session path, algorithm parameters,
// value, content type. The parameters are an empty array because the plain session uses none. The
// session must already be open, since its path goes into the structure.
int appendSecret(sd_bus_message* m, const std::string& session, std::span<const uint8_t> data) {
  int r = sd_bus_message_open_container(m, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append(m, "o", session.c_str());
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', "", 0);
  // sd-bus copies the bytes into the message; an empty secret is an empty array.
  static const uint8_t none = 0;
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', data.empty() ? &none : data.data(), data.size());
  if (r >= 0) r = sd_bus_message_append(m, "s", kContentType);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// One method call on the bus within the operation's deadline.
class SecretServiceBackend::Call {
 public:
  // The end is a fixed point in time, not a span per call, so all calls made through one object
  // draw on the same budget. The bus is borrowed: the backend must keep mu_ held and the
  // connection in place while this object is in use.
  Call(sd_bus* bus, Clock::time_point until) : bus_(bus), until_(until) {}

  // A new method call message; `fill` appends its arguments.
  template <class Fill>
  Res<MsgPtr> run(const char* dest, const char* path, const char* iface, const char* member, Fill&& fill) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, dest, path, iface, member);
    if (r < 0) return std::unexpected(classify(r, nullptr));
    // Takes ownership at once, so the early returns below release the message.
    MsgPtr msg(m);
    // A negative result from fill stops the call before anything is sent.
    r = fill(m);
    if (r < 0) return std::unexpected(classify(r, nullptr));
    // Recomputed for each call: if the budget is 5 s and earlier calls used 4.2 s, 800000
    // microseconds remain. Zero must not reach sd_bus_call, which would take it as a request for
    // its default timeout.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until_ - Clock::now());
    if (left.count() <= 0) return fail(kStatusTimedOut, "the Secret Service did not answer in time");
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, m, uint64_t(left.count()), &err, &reply);
    if (r < 0) {
      // The name and message are copied into the Failure here, before the error that owns them is
      // freed.
      Failure f = classify(r, &err);
      sd_bus_error_free(&err);
      return std::unexpected(std::move(f));
    }
    sd_bus_error_free(&err);
    return MsgPtr(reply);
  }
  Res<MsgPtr> run(const char* dest, const char* path, const char* iface, const char* member) {
    return run(dest, path, iface, member, [](sd_bus_message*) { return 0; });
  }

  // Dismisses a prompt the service handed back ("/" is none).
  void dismiss(const std::string& prompt) {
    // The outcome of the Dismiss call is ignored, as the callers go on to report the prompt itself
    // as the error.
    if (prompt.empty() || prompt == "/") return;
    (void)run(kDest, prompt.c_str(), kPromptIface, "Dismiss");
  }

 private:
  sd_bus* bus_;
  Clock::time_point until_;
};

// What readItem gathers about one item. The full attribute map is kept so that Put can write back
// entries it does not manage itself. The times are in seconds and stay 0 when the service gives
// none.
struct SecretServiceBackend::ItemInfo {
  std::string path;
  bool locked = false;
  std::map<std::string, std::string> attrs;
  uint64_t created = 0, modified = 0;
};

namespace {

// Consumes one array of strings or object paths at the message's read position, so a second call
// on the same message reads the array that follows. sd-bus allocates the list and each string, and
// both are freed here after copying. A null list gives an empty vector.
Res<std::vector<std::string>> readPaths(sd_bus_message* r) {
  char** v = nullptr;
  int rc = sd_bus_message_read_strv(r, &v);
  if (rc < 0) return std::unexpected(parseFailure(rc));
  std::vector<std::string> out;
  for (char** p = v; p && *p; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(v);
  return out;
}

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::string serviceName, SecretServiceOptions opts)
    : serviceName_(std::move(serviceName)), opts_(std::move(opts)) {}

// Close sets bus_ to null, so a backend that was closed first is not released twice.
SecretServiceBackend::~SecretServiceBackend() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Call with mu_ held. An open connection is reused; one that has dropped is released and replaced,
// which lets a later operation recover after the bus went away.
base::Error SecretServiceBackend::connectLocked(const base::Deadline&) {
  if (bus_ && sd_bus_is_open(bus_) > 0) return {};
  if (bus_) {
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
    // A session belongs to the connection that opened it, so the cached path is useless on the
    // next one and sessionLocked must ask again.
    session_.clear();
  }
  int r;
  sd_bus* b = nullptr;
  // A configured address needs the steps that sd_bus_open_user does by itself, including bus
  // client mode, which makes sd-bus register with the bus daemon when it starts.
  if (!opts_.busAddress.empty()) {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, opts_.busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  } else {
    r = sd_bus_open_user(&b);
  }
  if (r < 0) {
    // A step after sd_bus_new can fail with b already allocated.
    if (b) sd_bus_unref(b);
    return base::Error::WithCause(fmt::format("keychain error: {}", kStatusNoService),
                                  base::Error::New(fmt::format("no session bus: {}", std::strerror(-r))));
  }
  bus_ = b;
  return {};
}

// Asks the bus daemon, not the service, so the check does not start it. A current owner of the
// name is enough; failing that, the name must be on the list of those the daemon can start on
// demand. Call with mu_ held.
base::Error SecretServiceBackend::availableLocked(const base::Deadline& ctx) {
  if (auto err = connectLocked(ctx)) return err;
  Call c(bus_, until(ctx, opts_.budget));
  auto owned = c.run("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kDest); });
  if (!owned) return opError("open", owned.error());
  // sd-bus reads a D-Bus boolean into an int, so a bool here would be too small.
  int has = 0;
  if (int r = sd_bus_message_read(owned->get(), "b", &has); r < 0) return opError("open", parseFailure(r));
  if (has) return {};
  auto names = c.run("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames");
  if (!names) return opError("open", names.error());
  auto list = readPaths(names->get());
  if (!list) return opError("open", list.error());
  if (std::find(list->begin(), list->end(), kDest) != list->end()) return {};
  return opError("open", Failure{kStatusNoService,
                                 base::Error::New("org.freedesktop.secrets is neither running nor activatable"), ""});
}

base::Error SecretServiceBackend::Available(const base::Deadline& ctx) {
  // Tested before the lock, so a context that is already done does not wait behind another
  // operation.
  if (auto err = ctx.Err()) return err;
  std::lock_guard lk(mu_);
  if (closed_) return ErrBackendClosed;
  return availableLocked(ctx);
}

// May be called again without effect. closed_ is never reset, so later operations return
// ErrBackendClosed instead of connecting anew.
base::Error SecretServiceBackend::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (bus_) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  session_.clear();
  return {};
}

namespace {

// Returns item paths paired with a locked flag. The reply holds two arrays, unlocked then locked,
// and the two readPaths calls must keep that order or the flags would be swapped. An unlocked /x
// and a locked /y give (/x, false), (/y, true).
Res<std::vector<std::pair<std::string, bool>>> searchItems(auto& c, const std::map<std::string, std::string>& attrs) {
  auto reply = c.run(kDest, kServicePath, kServiceIface, "SearchItems",
                     [&](sd_bus_message* m) { return appendAttrs(m, attrs); });
  if (!reply) return std::unexpected(reply.error());
  auto unlocked = readPaths(reply->get());
  if (!unlocked) return std::unexpected(unlocked.error());
  auto locked = readPaths(reply->get());
  if (!locked) return std::unexpected(locked.error());
  std::vector<std::pair<std::string, bool>> out;
  for (auto& p : *unlocked) out.emplace_back(std::move(p), false);
  for (auto& p : *locked) out.emplace_back(std::move(p), true);
  return out;
}

// Fetches all properties of an item in one call and walks the returned a{sv} dictionary. Each
// round enters an entry, reads its key, consumes its variant and leaves the entry. Entering
// returns 0 at the end of the array, which ends the loop normally, while a negative rc ends it as
// a parse failure.
template <class Item>
Res<Item> readItem(auto& c, const std::string& path, bool locked) {
  auto reply = c.run(kDest, path.c_str(), kPropsIface, "GetAll",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kItemIface); });
  if (!reply) return std::unexpected(reply.error());
  sd_bus_message* r = reply->get();
  Item it;
  it.path = path;
  it.locked = locked;
  int rc = sd_bus_message_enter_container(r, 'a', "{sv}");
  while (rc >= 0 && (rc = sd_bus_message_enter_container(r, 'e', "sv")) > 0) {
    const char* key = nullptr;
    rc = sd_bus_message_read(r, "s", &key);
    if (rc < 0) break;
    std::string_view k = key;
    if (k == "Attributes") {
      // Two containers are entered, the variant and the array inside it, so two exits must follow
      // before the entry itself can be left.
      rc = sd_bus_message_enter_container(r, 'v', "a{ss}");
      if (rc >= 0) rc = sd_bus_message_enter_container(r, 'a', "{ss}");
      const char *ak = nullptr, *av = nullptr;
      while (rc >= 0 && (rc = sd_bus_message_read(r, "{ss}", &ak, &av)) > 0) it.attrs[ak] = av;
      if (rc >= 0) rc = sd_bus_message_exit_container(r);
      if (rc >= 0) rc = sd_bus_message_exit_container(r);
    } else if (k == "Created" || k == "Modified") {
      uint64_t t = 0;
      rc = sd_bus_message_read(r, "v", "t", &t);
      (k == "Created" ? it.created : it.modified) = t;
    } else if (k == "Locked") {
      int b = 0;
      rc = sd_bus_message_read(r, "v", "b", &b);
      // Either source is enough: an item the search listed as unlocked still counts as locked when
      // its own property says so.
      it.locked = it.locked || b;
    } else {
      // The value has to be consumed even when it is not wanted, because sd-bus refuses to leave a
      // container with unread content.
      rc = sd_bus_message_skip(r, "v");
    }
    if (rc >= 0) rc = sd_bus_message_exit_container(r);
  }
  if (rc < 0) return std::unexpected(parseFailure(rc));
  return it;
}

// Asks for the item's secret under the given session. The fields are read in wire order, so the
// session path and parameters are read only to reach the value; the content type after it is left
// unread.
Res<SecureBytes> readSecret(auto& c, const std::string& item, const std::string& session) {
  auto reply = c.run(kDest, item.c_str(), kItemIface, "GetSecret",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); });
  if (!reply) return std::unexpected(reply.error());
  sd_bus_message* r = reply->get();
  const void* params = nullptr;
  const void* value = nullptr;
  size_t np = 0, nv = 0;
  const char* sess = nullptr;
  int rc = sd_bus_message_enter_container(r, 'r', "oayays");
  if (rc >= 0) rc = sd_bus_message_read(r, "o", &sess);
  if (rc >= 0) rc = sd_bus_message_read_array(r, 'y', &params, &np);
  if (rc >= 0) rc = sd_bus_message_read_array(r, 'y', &value, &nv);
  if (rc < 0) return std::unexpected(parseFailure(rc));
  // value points into the reply, so the bytes are copied out before that buffer is wiped.
  SecureBytes out(std::span<const uint8_t>(static_cast<const uint8_t*>(value), nv));
  // The reply's own copy is wiped too: the message is released right after.
  if (nv > 0) WipeBytes(const_cast<void*>(value), nv);
  return out;
}

}  // namespace

namespace {

// The record of an item read whole: its kind from the description, its
// dates from Created and Modified.
template <class Item>
StorageRecord recordOf(std::string path, const Item& it, SecureBytes data) {
  StorageRecord rec;
  // The path comes from the caller: Get passes the normalized path it searched for, List the
  // item's account attribute.
  rec.Path = std::move(path);
  auto d = it.attrs.find("description");
  rec.Type.value = kindOf(d == it.attrs.end() ? "" : d->second);
  rec.Data = std::move(data);
  rec.CreatedAt = fromSeconds(it.created);
  rec.UpdatedAt = fromSeconds(it.modified);
  return rec;
}

}  // namespace

// Opens a session on first need and then reuses it until the connection is replaced or closed. The
// plain algorithm has no key exchange, so the output variant is skipped to reach the session path.
// Call with mu_ held and the bus connected.
base::Error SecretServiceBackend::sessionLocked(Call& c) {
  if (!session_.empty()) return {};
  auto reply = c.run(kDest, kServicePath, kServiceIface, "OpenSession",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "sv", "plain", "s", ""); });
  if (!reply) return opError("session", reply.error());
  const char* p = nullptr;
  int r = sd_bus_message_skip(reply->get(), "v");
  if (r >= 0) r = sd_bus_message_read(reply->get(), "o", &p);
  if (r < 0) return opError("session", parseFailure(r));
  // Copies the path, since p points into the reply that is released on return.
  session_ = p;
  return {};
}

namespace {

// The newest of the matches (by Modified, then Created).
template <class Item>
const Item* newest(const std::vector<Item>& items) {
  // Pairs compare Modified first. Among (20, 5), (20, 9) and (10, 30) the second wins, and on a
  // full tie the earlier item stays. The result is null only for an empty list, which Get and Put
  // rule out beforehand, and it points into the vector passed in.
  const Item* best = nullptr;
  for (const Item& it : items)
    if (!best || std::pair(it.modified, it.created) > std::pair(best->modified, best->created)) best = &it;
  return best;
}

}  // namespace

// Several items may match one path, so all of them are read and the newest supplies the record. A
// single item that can't be read fails the whole call, because it might have been the newest.
base::Result<StorageRecord> SecretServiceBackend::Get(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return base::Fail(err);
  std::string p = fstypes::NormalizePath(path);
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(ErrBackendClosed);
  if (auto err = connectLocked(ctx)) return base::Fail(err);
  Call c(bus_, until(ctx, opts_.budget));
  auto found = searchItems(c, {{"service", serviceName_}, {"account", p}});
  if (!found) return base::Fail(opError("get", found.error()));
  if (found->empty()) return base::Fail(ErrNotFound);
  std::vector<ItemInfo> items;
  for (const auto& [ip, locked] : *found) {
    auto it = readItem<ItemInfo>(c, ip, locked);
    if (!it) return base::Fail(opError("get", it.error()));
    items.push_back(std::move(*it));
  }
  const ItemInfo* best = newest(items);
  // Checked after the choice: a locked newest item is an error even if an older unlocked match
  // exists, so old data is not returned in its place.
  if (best->locked)
    return base::Fail(opError("get", Failure{kStatusLocked, base::Error::New("the item is locked"), ""}));
  if (auto err = sessionLocked(c)) return base::Fail(err);
  auto data = readSecret(c, best->path, session_);
  if (!data) return base::Fail(opError("get", data.error()));
  return recordOf(p, *best, std::move(*data));
}

// Updates the newest matching item in place, or creates one in the default collection when there
// is no match. The record's own dates are not sent; the dates Get returns come from the item's
// properties.
base::Error SecretServiceBackend::Put(const base::Deadline& ctx, const StorageRecord& rec) {
  if (auto err = ctx.Err()) return err;
  std::string p = fstypes::NormalizePath(rec.Path);
  // The root names no record, so it is refused before the bus is touched.
  if (p == "/") return ErrInvalidRecord;
  std::lock_guard lk(mu_);
  if (closed_) return ErrBackendClosed;
  if (auto err = connectLocked(ctx)) return err;
  Call c(bus_, until(ctx, opts_.budget));
  if (auto err = sessionLocked(c)) return err;
  std::string description(rec.Type.String());
  auto found = searchItems(c, {{"service", serviceName_}, {"account", p}});
  if (!found) return opError("put", found.error());
  if (!found->empty()) {
    std::vector<ItemInfo> items;
    for (const auto& [ip, locked] : *found) {
      auto it = readItem<ItemInfo>(c, ip, locked);
      if (!it) return opError("put", it.error());
      items.push_back(std::move(*it));
    }
    const ItemInfo* best = newest(items);
    if (best->locked) return opError("put", Failure{kStatusLocked, base::Error::New("the item is locked"), ""});
    auto set = c.run(kDest, best->path.c_str(), kItemIface, "SetSecret",
                     [&](sd_bus_message* m) { return appendSecret(m, session_, rec.Data.span()); });
    if (!set) return opError("put", set.error());
    // Setting the property replaces the whole map. Starting from the item's present attributes
    // keeps those added by others, and the three managed here are then overwritten.
    std::map<std::string, std::string> attrs = best->attrs;
    attrs["service"] = serviceName_;
    attrs["account"] = p;
    attrs["description"] = description;
    auto props = c.run(kDest, best->path.c_str(), kPropsIface, "Set", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "ss", kItemIface, "Attributes");
      // A property value travels as a variant, so the attribute map is wrapped in one.
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
      if (r >= 0) r = appendAttrs(m, attrs);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
    if (!props) return opError("put", props.error());
    return {};
  }
  auto alias = c.run(kDest, kServicePath, kServiceIface, "ReadAlias",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "default"); });
  if (!alias) return opError("put", alias.error());
  const char* coll = nullptr;
  if (int r = sd_bus_message_read(alias->get(), "o", &coll); r < 0) return opError("put", parseFailure(r));
  // The API uses the path "/" for "no object", here an alias with no collection behind it.
  if (std::string_view(coll) == "/")
    return opError("put", Failure{kStatusFailed, base::Error::New("there is no default collection"), ""});
  // A service name of "app" and the path /a/b give the label "app /a/b". Lookups go by attributes,
  // not by this text.
  std::string label = fmt::format("{} {}", serviceName_, p);
  std::map<std::string, std::string> attrs{{"service", serviceName_}, {"account", p}, {"description", description}};
  auto made = c.run(kDest, coll, kCollectionIface, "CreateItem", [&](sd_bus_message* m) {
    // The arguments are the property dictionary, the secret and the replace flag. The label fits a
    // single append, but the attributes nest a map in a variant in a dictionary entry, so each
    // level is opened by hand and the three closes run from the inside out: variant, entry, array.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
    if (r >= 0) r = appendAttrs(m, attrs);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = appendSecret(m, session_, rec.Data.span());
    // Replace is false: the service is not asked to overwrite an item with equal attributes. This
    // branch runs only when the search found none.
    if (r >= 0) r = sd_bus_message_append(m, "b", 0);
    return r;
  });
  if (!made) return opError("put", made.error());
  const char *item = nullptr, *prompt = nullptr;
  if (int r = sd_bus_message_read(made->get(), "oo", &item, &prompt); r < 0) return opError("put", parseFailure(r));
  // A prompt path means the service wants the user's consent before it creates the item. No prompt
  // is shown from here, so it is dismissed and the put reports kStatusPrompt.
  if (std::string_view(prompt) != "/") {
    c.dismiss(prompt);
    return opError("put", Failure{kStatusPrompt, base::Error::New("the Secret Service asked for a prompt"), ""});
  }
  return {};
}

// Removes all items that match the path, not just the newest, so an older duplicate does not
// surface in a later Get. No match at all counts as success.
base::Error SecretServiceBackend::Delete(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return err;
  std::string p = fstypes::NormalizePath(path);
  std::lock_guard lk(mu_);
  if (closed_) return ErrBackendClosed;
  if (auto err = connectLocked(ctx)) return err;
  Call c(bus_, until(ctx, opts_.budget));
  auto found = searchItems(c, {{"service", serviceName_}, {"account", p}});
  if (!found) return opError("delete", found.error());
  // A separate pass before the first deletion, so one locked match stops the call while all the
  // items are still in place.
  for (const auto& [ip, locked] : *found)
    if (locked) return opError("delete", Failure{kStatusLocked, base::Error::New("a matching item is locked"), ""});
  for (const auto& [ip, locked] : *found) {
    auto reply = c.run(kDest, ip.c_str(), kItemIface, "Delete");
    if (!reply) {
      // An item that went away since the search is deleted all the same.
      if (reply.error().name == "org.freedesktop.Secret.Error.NoSuchObject" ||
          reply.error().name == "org.freedesktop.DBus.Error.UnknownObject")
        continue;
      return opError("delete", reply.error());
    }
    const char* prompt = nullptr;
    if (int r = sd_bus_message_read(reply->get(), "o", &prompt); r < 0) return opError("delete", parseFailure(r));
    // As in Put, a prompt means the deletion has not been carried out, so it is dismissed and the
    // call ends with an error.
    if (std::string_view(prompt) != "/") {
      c.dismiss(prompt);
      return opError("delete", Failure{kStatusPrompt, base::Error::New("the Secret Service asked for a prompt"), ""});
    }
  }
  return {};
}

// Returns the records at or below a prefix, sorted by path. Items that are locked, unreadable or
// without an account are passed over, while a failed search or session ends the call with an
// error.
base::Result<std::vector<StorageRecord>> SecretServiceBackend::List(const base::Deadline& ctx,
                                                                    std::string_view prefix) {
  if (auto err = ctx.Err()) return base::Fail(err);
  std::string pre = fstypes::NormalizePath(prefix);
  // The root prefix becomes empty, which turns the filter below off and lists everything under the
  // service name.
  if (pre == "/") pre.clear();
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(ErrBackendClosed);
  if (auto err = connectLocked(ctx)) return base::Fail(err);
  Call c(bus_, until(ctx, opts_.budget));
  auto found = searchItems(c, {{"service", serviceName_}});
  if (!found) return base::Fail(opError("list", found.error()));
  std::vector<StorageRecord> out;
  for (const auto& [ip, locked] : *found) {
    // A locked item can't be read: it is left out like any unreadable one.
    if (locked) continue;
    auto it = readItem<ItemInfo>(c, ip, locked);
    if (!it || it->locked) continue;
    auto acc = it->attrs.find("account");
    if (acc == it->attrs.end() || acc->second.empty()) continue;
    const std::string& a = acc->second;
    // Matches whole path segments. For the prefix /a, both /a and /a/b pass, but /ab does not,
    // because the character after the prefix is "b" and not "/".
    if (!pre.empty() && a != pre && !(a.starts_with(pre) && a.size() > pre.size() && a[pre.size()] == '/')) continue;
    // Asked for only once an item has passed the filters, so a listing with nothing to read opens
    // no session. Later rounds reuse the cached one.
    if (auto err = sessionLocked(c)) return base::Fail(err);
    auto data = readSecret(c, ip, session_);
    if (!data) continue;
    out.push_back(recordOf(a, *it, std::move(*data)));
  }
  std::sort(out.begin(), out.end(), [](const StorageRecord& x, const StorageRecord& y) { return x.Path < y.Path; });
  return out;
}

// Runs the availability check before handing the backend out, so a missing bus or service shows up
// here and not at the first Get or Put. On failure the backend is released on return.
base::Result<std::shared_ptr<SecretServiceBackend>> OpenSecretService(std::string serviceName,
                                                                     SecretServiceOptions opts) {
  auto b = std::make_shared<SecretServiceBackend>(std::move(serviceName), std::move(opts));
  if (auto err = b->Available(base::Deadline())) return base::Fail(err);
  return b;
}

}  // namespace vault

// The XDG desktop portal's file chooser (org.freedesktop.portal.FileChooser)
// over sd-bus: OpenFile or SaveFile returns a request object, whose Response
// signal carries the answer (0 chosen, 1 cancelled, 2 ended otherwise) and
// the chosen files as file: URIs.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/terminalapp/panels.hpp"

namespace terminalapp {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// Starting the portal on first use may take a few seconds.
constexpr uint64_t kCallTimeoutUsec = 20'000'000;

std::atomic<uint64_t> nextToken{1};

struct Response {
  bool done = false;
  uint32_t code = 2;
  std::vector<std::string> uris;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* r = static_cast<Response*>(userdata);
  r->done = true;
  if (sd_bus_message_read(m, "u", &r->code) < 0) {
    r->code = 2;
    return 0;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    if (key && std::strcmp(key, "uris") == 0 && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      char** v = nullptr;
      if (sd_bus_message_read_strv(m, &v) >= 0 && v) {
        for (char** p = v; *p; ++p) {
          if (r->uris.size() < kMaxPanelPaths) r->uris.emplace_back(*p);
          std::free(*p);
        }
        std::free(v);
      }
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// Appends {key: variant of type t} with a string or boolean value.
int appendOption(sd_bus_message* m, const char* key, const std::string& s) {
  return sd_bus_message_append(m, "{sv}", key, "s", s.c_str());
}
int appendOption(sd_bus_message* m, const char* key, bool b) {
  return sd_bus_message_append(m, "{sv}", key, "b", int(b));
}
// A folder travels as a NUL-terminated byte array.
int appendFolder(sd_bus_message* m, const char* key, const std::string& folder) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", key);
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "ay");
  if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

struct BusCloser {
  sd_bus* b;
  ~BusCloser() { sd_bus_flush_close_unref(b); }
};

}  // namespace

ChooserAnswer portalChooser(const PanelRequest& r, const base::Deadline& closing) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return {};
  BusCloser closeBus{bus};
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);

  // The request object's path is known before the call (the handle_token
  // option), so the answer cannot arrive before we listen for it.
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique || !*unique) return {};
  std::string sender = unique + 1;
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  std::string token = fmt::format("qdterminal{}", nextToken.fetch_add(1));
  std::string handle = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
  Response resp;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, kPortal, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                          onResponse, &resp) < 0)
    return {};

  sd_bus_message* call = nullptr;
  bool save = r.kind == PanelKind::Save;
  int rc = sd_bus_message_new_method_call(bus, &call, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser",
                                          save ? "SaveFile" : "OpenFile");
  // No parent window: the chooser is a window of its own.
  if (rc >= 0) rc = sd_bus_message_append(call, "ss", "", panelTitle(r.kind).c_str());
  if (rc >= 0) rc = sd_bus_message_open_container(call, 'a', "{sv}");
  if (rc >= 0) rc = appendOption(call, "handle_token", token);
  if (rc >= 0 && !panelAcceptLabel(r.kind).empty()) rc = appendOption(call, "accept_label", panelAcceptLabel(r.kind));
  if (rc >= 0) rc = appendOption(call, "modal", false);
  switch (r.kind) {
    case PanelKind::Files:
      if (rc >= 0) rc = appendOption(call, "multiple", true);
      break;
    case PanelKind::Folder:
      if (rc >= 0) rc = appendOption(call, "directory", true);
      if (rc >= 0 && !r.startFolder.empty()) rc = appendFolder(call, "current_folder", r.startFolder);
      break;
    case PanelKind::Share:
      break;
    case PanelKind::Save:
      if (rc >= 0) rc = appendOption(call, "current_name", r.name);
      if (rc >= 0 && !r.downloads.empty()) rc = appendFolder(call, "current_folder", r.downloads);
      break;
  }
  if (rc >= 0) rc = sd_bus_message_close_container(call);
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  if (rc >= 0) rc = sd_bus_call(bus, call, 0, &err, &reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&err);
  if (rc < 0) {
    sd_bus_slot_unref(slot);
    return {};  // no portal, or none with a file chooser: the next chooser is tried
  }
  const char* got = nullptr;
  if (sd_bus_message_read(reply, "o", &got) >= 0 && got && handle != got) {
    // An older portal ignores handle_token: listen on the path it gave.
    handle = got;
    sd_bus_slot_unref(slot);
    slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, kPortal, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                            onResponse, &resp) < 0) {
      sd_bus_message_unref(reply);
      return {true, {}};
    }
  }
  sd_bus_message_unref(reply);

  while (!resp.done) {
    rc = sd_bus_process(bus, nullptr);
    if (rc < 0) break;  // the bus went away: the empty answer
    if (rc > 0) continue;
    if (closing.Done()) {
      // Close the chooser the user still sees.
      sd_bus_call_method_async(bus, nullptr, kPortal, handle.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, "");
      sd_bus_flush(bus);
      break;
    }
    int timeout = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
      timeout = until <= now ? 0 : int(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
    }
    pollfd p[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {closing.WakeFd(), POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
  }
  sd_bus_slot_unref(slot);
  ChooserAnswer a{true, {}};
  if (!resp.done || resp.code != 0) return a;
  for (const auto& u : resp.uris)
    if (std::string p = pathFromURI(u); !p.empty()) a.paths.push_back(p);
  if (r.kind != PanelKind::Files && a.paths.size() > 1) a.paths.resize(1);
  return a;
}

}  // namespace terminalapp

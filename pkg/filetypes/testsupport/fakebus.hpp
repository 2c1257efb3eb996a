// Test support: a private D-Bus session bus (a real dbus-daemon started by
// the test) and services on it whose methods the test scripts with sd-bus.
// The bus's address goes into DBUS_SESSION_BUS_ADDRESS for the code under
// test while a FakeBus lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testsupport/reporter.hpp"

namespace qdtest {

class FakeBus {
 public:
  // Starts dbus-daemon --session; address() is "" when it could not start.
  FakeBus() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
  ~FakeBus() {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;
  const std::string& address() const { return daemon_.Line(); }

 private:
  qdtest::Reporter daemon_{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
  std::optional<std::string> saved_;
};

// One well-known name on the bus, served by a thread of its own. Each method
// is scripted by a function that gets the call and its bus (to reply and to
// emit signals); it returns what an sd-bus method handler returns.
class FakeService {
 public:
  using Method = std::function<int(sd_bus* bus, sd_bus_message* call)>;
  struct MethodSpec {
    std::string in, out;  // signatures
    Method fn;
  };

  // boolProps: read-only boolean properties of the interface, read on the
  // service's thread.
  FakeService(const std::string& address, const std::string& name, const std::string& path,
              const std::string& iface, std::map<std::string, MethodSpec> methods,
              std::map<std::string, std::function<bool()>> boolProps = {})
      : methods_(std::move(methods)), props_(std::move(boolProps)), iface_(iface) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    // The vtable names live as long as this object.
    vtable_.push_back(SD_BUS_VTABLE_START(0));
    for (auto& [m, sig] : methods_) {
      names_.push_back(m);
      vtable_.push_back(SD_BUS_METHOD(names_.back().c_str(), sig.in.c_str(), sig.out.c_str(), &FakeService::dispatch,
                                      SD_BUS_VTABLE_UNPRIVILEGED));
    }
    for (auto& [p, get] : props_) {
      names_.push_back(p);
      vtable_.push_back(SD_BUS_PROPERTY(names_.back().c_str(), "b", &FakeService::getBool, 0, 0));
    }
    vtable_.push_back(SD_BUS_VTABLE_END);
    // names_ was reserved below, so the names vtable_ points at never move.
    if (sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), iface_.c_str(), vtable_.data(), this) < 0) return;
    if (sd_bus_request_name(bus_, name.c_str(), 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeService() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  bool ok() const { return ok_; }

 private:
  static int dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeService*>(userdata);
    auto it = self->methods_.find(sd_bus_message_get_member(m));
    if (it == self->methods_.end()) return -ENOSYS;
    return it->second.fn(sd_bus_message_get_bus(m), m);
  }

  static int getBool(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeService*>(userdata);
    auto it = self->props_.find(property);
    return sd_bus_message_append(reply, "b", int(it != self->props_.end() && it->second()));
  }

  std::map<std::string, MethodSpec> methods_;
  std::map<std::string, std::function<bool()>> props_;
  std::string iface_;
  std::vector<std::string> names_ = [] {
    std::vector<std::string> v;
    v.reserve(64);
    return v;
  }();
  std::vector<sd_bus_vtable> vtable_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads an array of strings from m.
inline std::vector<std::string> readStrv(sd_bus_message* m) {
  std::vector<std::string> out;
  char** v = nullptr;
  if (sd_bus_message_read_strv(m, &v) < 0 || !v) return out;
  for (char** p = v; *p; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(v);
  return out;
}

}  // namespace qdtest

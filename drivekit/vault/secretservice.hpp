// SecretServiceBackend: the credential store's records as items of the
// desktop's Secret Service (org.freedesktop.secrets, as gnome-keyring or
// KeePassXC serve it), one item per record under a fixed service name.
//
// An item carries the attributes "service", "account" (the record's
// normalised path) and "description" (the text of the record's kind), and is
// matched on service and account only. Get reads the newest match; Put
// updates a match's secret and description, else creates the item in the
// default collection; Delete removes every match; List searches by service.
// The item's Created and Modified seconds stand for the record's dates.
//
// The store is used from the user-interface thread before the first frame,
// so nothing here may wait on the user or for long:
//  - nothing is ever unlocked and no collection is made; a prompt the
//    service hands back is dismissed at once and the call fails;
//  - each operation has about two seconds for all of its bus calls (a plain
//    D-Bus client would wait 25 s for one);
//  - a locked match is an error, never an absent item: treating it as
//    absent would let a caller believe a password was removed while it stays.
// The calls go to the bus directly (sd-bus) rather than through libsecret,
// whose calls cannot be bounded nor their prompts refused. Secrets cross the
// user's own session bus in the "plain" session algorithm.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "drivekit/vault/record.hpp"

struct sd_bus;

namespace vault {

// Statuses in the messages ("keychain get error: %d"). The first two are the
// keychain's own numbers; the others name what can go wrong with a Secret
// Service, and the error's cause is the D-Bus error.
inline constexpr int kStatusDuplicate = -25299;
inline constexpr int kStatusNotFound = -25300;
inline constexpr int kStatusNoService = -25291;  // no session bus, or no Secret Service on it
inline constexpr int kStatusLocked = -25308;     // the item or collection is locked
inline constexpr int kStatusTimedOut = -25318;   // the service did not answer in time
inline constexpr int kStatusPrompt = -128;       // the service asked for a prompt; it was dismissed
inline constexpr int kStatusFailed = -25293;     // any other D-Bus failure

struct SecretServiceOptions {
  // The bus to use; empty: the session bus of the environment
  // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  std::string busAddress;
  // What one operation may spend on the bus.
  std::chrono::milliseconds budget{2000};
};

class SecretServiceBackend final : public Backend {
 public:
  SecretServiceBackend(std::string serviceName, SecretServiceOptions opts = {});
  ~SecretServiceBackend() override;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  base::Error Close() override;
  base::Error Delete(const base::Deadline& ctx, std::string_view path) override;
  base::Result<StorageRecord> Get(const base::Deadline& ctx, std::string_view path) override;
  base::Result<std::vector<StorageRecord>> List(const base::Deadline& ctx, std::string_view prefix) override;
  base::Error Put(const base::Deadline& ctx, const StorageRecord& rec) override;

  // No error when the bus is there and org.freedesktop.secrets is owned or
  // can be activated on it; else an error of status kStatusNoService (or
  // kStatusTimedOut). Asks the bus only, never the service.
  base::Error Available(const base::Deadline& ctx);

  const std::string& serviceName() const { return serviceName_; }

 private:
  class Call;
  struct ItemInfo;

  // One bus connection, made on first use and kept until Close.
  base::Error connectLocked(const base::Deadline& dl);
  base::Error sessionLocked(Call& c);
  base::Error availableLocked(const base::Deadline& dl);

  // Serialises every bus call: an sd-bus connection serves one thread.
  std::mutex mu_;
  const std::string serviceName_;
  const SecretServiceOptions opts_;
  ::sd_bus* bus_ = nullptr;
  std::string session_;  // the open "plain" session's object path
  bool closed_ = false;
};

// A new backend on the session bus for `serviceName`, or the reason there is
// no Secret Service to use (no bus, or the name neither owned nor
// activatable). Bounded by the options' budget.
base::Result<std::shared_ptr<SecretServiceBackend>> OpenSecretService(std::string serviceName,
                                                                     SecretServiceOptions opts = {});

}  // namespace vault

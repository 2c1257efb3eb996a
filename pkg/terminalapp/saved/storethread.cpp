/*
 * Runs queued jobs on the store one after another on a single thread and watches the file while
 * idle. run adds a job under mu_ and wakes loop; when every_ passes without a job, loop compares
 * the file's stamp with the last one seen and lists again if it differs. The Slot has no lock of
 * its own because it is used on that thread alone.
 */
#include "pkg/terminalapp/saved/storethread.hpp"

#include <sys/stat.h>

#include "drivekit/vault/jsonbackend.hpp"
#include "pkg/base/log.hpp"

namespace terminalapp {

savedStore* StoreThread::Slot::store() {
  if (store_) return store_.get();
  if (path_.empty()) return nullptr;
  // A held lock is the one failure that gets another try; a different error stays in err_ and ends
  // the call here.
  if (err_ && !base::Is(err_, vault::ErrLockHeld)) return nullptr;
  auto s = openSavedStore(path_);
  if (!s) {
    err_ = s.error();
    base::log::Warn("terminal: the saved connections can't be opened", {{"file", path_}, {"err", err_}});
    return nullptr;
  }
  err_ = {};
  store_ = std::move(*s);
  return store_.get();
}

base::Result<std::vector<savedConn>> StoreThread::Slot::list() {
  savedStore* s = store();
  if (!s) return base::Fail(err_ ? err_ : base::Error::New("no store"));
  // Stamped before the reading: a file replaced meanwhile then differs at the next look and is
  // listed again.
  seen_ = now();
  bad_.clear();
  auto l = s->list(base::Deadline(), &bad_);
  if (!l) base::log::Warn("terminal: the saved connections can't be read", {{"file", path_}, {"err", l.error()}});
  return l;
}

StoreThread::Slot::Stamp StoreThread::Slot::now() const {
  struct stat st {};
  // A missing file gives the default stamp, whose size of -1 no real file has.
  if (::stat(path_.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

StoreThread::StoreThread(std::string path,
                         std::function<void(std::vector<savedConn>, base::Error, std::vector<UnreadableConn>)> changed,
                         std::chrono::milliseconds every)
    : slot_(std::move(path)),
      changed_(std::move(changed)),
      every_(every),
      thread_([this](std::stop_token st) { loop(st); }) {}

StoreThread::~StoreThread() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void StoreThread::run(Job j) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(j));
  }
  cv_.notify_one();
}

void StoreThread::loop(std::stop_token st) {
  for (;;) {
    Job j;
    {
      std::unique_lock lk(mu_);
      bool any = cv_.wait_for(lk, st, every_, [this] { return !jobs_.empty(); });
      if (st.stop_requested()) return;
      if (any) {
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (j) {
      j(slot_);
      // What the job wrote is no news to the windows: it posted its own list.
      if (slot_.store_) slot_.seen_ = slot_.now();
      continue;
    }
    // Nothing asked for a second: has someone else replaced the file? An
    // opening that gave up on another program's lock is tried again too.
    if (slot_.store_ ? slot_.now() == slot_.seen_ : !base::Is(slot_.err_, vault::ErrLockHeld)) continue;
    // Opens the store first when a retry is due. While the lock is still held, changed_ gets an
    // empty list together with the error.
    auto l = slot_.list();
    if (changed_) changed_(l ? std::move(*l) : std::vector<savedConn>{}, slot_.err_, slot_.bad_);
  }
}

}  // namespace terminalapp

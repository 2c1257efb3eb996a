// The saved-connection store's own thread. Opening the store, saving,
// removing and listing run here, one at a time in the order asked, so that
// the UI thread never waits on the store file's lock, which another program
// (or another window) may hold for seconds. Between jobs the thread looks at
// the store file once a second and hands the list on when another program
// replaced the file, so every window shows what the others saved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/terminalapp/saved/saved.hpp"

namespace terminalapp {

class StoreThread {
 public:
  // What the jobs share; touched on the store thread only.
  class Slot {
   public:
    explicit Slot(std::string path) : path_(std::move(path)) {}
    // The open store, opened now when it is not yet. An opening that failed
    // because another program held the lock is tried again at the next
    // call; any other failure stands for the run (the file needs repair,
    // and is never written meanwhile).
    savedStore* store();
    // Why there is no store, or no error.
    const base::Error& err() const { return err_; }
    // The connections, or why they can't be read (logged); the records of
    // the last list that could not be read are in bad().
    base::Result<std::vector<savedConn>> list();
    const std::vector<UnreadableConn>& bad() const { return bad_; }

   private:
    friend class StoreThread;
    std::string path_;
    std::unique_ptr<savedStore> store_;
    base::Error err_;
    std::vector<UnreadableConn> bad_;
    // The version of the file that the last list (or job) saw.
    struct Stamp {
      ino_t ino = 0;
      off_t size = -1;
      int64_t mtimeNs = 0;
      bool operator==(const Stamp&) const = default;
    } seen_;
    Stamp now() const;
  };
  using Job = std::function<void(Slot&)>;

  // changed gets the list and the opening's error, on the store thread,
  // after the file was replaced by someone else or a retried opening ended;
  // every is how often the file is looked at.
  StoreThread(std::string path, std::function<void(std::vector<savedConn>, base::Error, std::vector<UnreadableConn>)> changed,
              std::chrono::milliseconds every = std::chrono::seconds(1));
  // Finishes the job in hand (a lock wait included), drops the rest.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Any thread.
  void run(Job j);

 private:
  void loop(std::stop_token st);

  std::mutex mu_;  // guards jobs_
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  Slot slot_;
  std::function<void(std::vector<savedConn>, base::Error, std::vector<UnreadableConn>)> changed_;
  const std::chrono::milliseconds every_;
  std::jthread thread_;  // last: started after everything it uses
};

}  // namespace terminalapp

// Test support: a transfer seam that records the dialogs it is asked to
// show and runs posted work on the test's thread, in a temporary folder
// that stands for the home folder (Downloads and the settings file in it).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qd-save-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct SeamRig {
  struct Shown {
    std::string title, message;
    TransferSeam::Actions actions;
    std::vector<std::string> labels() const {
      std::vector<std::string> l;
      for (auto& a : actions) l.push_back(a.Label);
      return l;
    }
  };

  TempDir home;
  std::string downloads = home.str("Downloads");
  bool noDownloads = false;  // the Downloads lookup fails
  base::Error revealErr;
  std::vector<std::string> revealed;
  std::vector<Shown> shown;
  int invalidations = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;

  TransferSeam seam() {
    TransferSeam s;
    s.post = [this](std::function<void()> f) {
      {
        std::lock_guard lk(mu);
        posted.push_back(std::move(f));
      }
      cv.notify_all();
    };
    s.invalidate = [this] { invalidations++; };
    s.show = [this](std::string t, std::string m, TransferSeam::Actions a) {
      shown.push_back({std::move(t), std::move(m), std::move(a)});
    };
    s.ask = [](std::string, std::string, std::string, std::function<void(const std::string&)>) {};
    s.settingsPath = [this] { return home.str("config/terminal-app-transfers.json"); };
    s.downloadDir = [this]() -> std::pair<std::string, base::Error> {
      if (noDownloads) return {"", base::Error::New("the home folder is unknown")};
      return {downloads, {}};
    };
    s.reveal = [this](const std::string& p) {
      revealed.push_back(p);
      return revealErr;
    };
    return s;
  }

  // Runs posted work on this thread until pred() holds (false after 20 s).
  template <class Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lk(mu);
        if (posted.empty()) {
          lk.unlock();
          if (pred()) return true;
          lk.lock();
          if (!cv.wait_until(lk, end, [&] { return !posted.empty(); })) return pred();
        }
        batch.swap(posted);
      }
      for (auto& f : batch) f();
    }
  }

  const Shown& last() const { return shown.back(); }
  // Runs the last dialog's action with that label (the dialog closes first).
  void click(const std::string& label) {
    ASSERT_FALSE(shown.empty());
    for (auto& a : shown.back().actions) {
      if (a.Label == label) {
        auto run = a.Run;
        run();
        return;
      }
    }
    FAIL() << "no action " << label << " in \"" << shown.back().title << "\"";
  }
};

}  // namespace terminalapp::testing

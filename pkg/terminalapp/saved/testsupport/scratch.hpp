// Test support of the saved-connection tests: a scratch folder, environment
// overrides, the log captured, checksums by sha256sum, and a keychain that
// records what it is asked.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drivekit/vault/record.hpp"
#include "pkg/base/testsupport/command.hpp"
#include "pkg/base/log.hpp"

namespace qdtest {

// A temporary folder, removed with everything in it.
struct Scratch {
  std::string path;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "qdsaved-XXXXXX").string();
    if (::mkdtemp(t.data())) path = t;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Sets (or, with nullptr, unsets) one variable until the object goes.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The output of a shell command (sh -c), its status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  qdtest::CommandRun r = qdtest::RunCommand(cmd);
  if (status) *status = r.status;
  return std::move(r.out);
}

// sha256sum of a file.
inline std::string sha256File(const std::string& path) {
  std::string out = run("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

// sha256sum of some bytes.
inline std::string sha256(const std::string& data) {
  char name[] = "/tmp/qdsaved-sum-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return "";
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
  std::string sum = sha256File(name);
  ::unlink(name);
  return sum;
}

// Every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { base::log::SetSink({}); }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A keychain that records its deletions and answers them with one error.
class RecordingKeychain final : public vault::Backend {
 public:
  std::string secret;

  void failWith(base::Error e) { fail_ = std::move(e); }
  std::vector<std::string> deleted() const {
    std::lock_guard lk(mu_);
    return deleted_;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  base::Error Delete(const base::Deadline&, std::string_view path) override {
    std::lock_guard lk(mu_);
    deleted_.emplace_back(path);
    return fail_;
  }
  base::Result<vault::StorageRecord> Get(const base::Deadline&, std::string_view path) override {
    vault::StorageRecord r;
    r.Path = std::string(path);
    r.Data = vault::SecureBytes(std::string_view(secret));
    return r;
  }
  base::Result<std::vector<vault::StorageRecord>> List(const base::Deadline&, std::string_view) override {
    return std::vector<vault::StorageRecord>{};
  }
  base::Error Put(const base::Deadline&, const vault::StorageRecord&) override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> deleted_;
  base::Error fail_;
  bool closed_ = false;
};

}  // namespace qdtest

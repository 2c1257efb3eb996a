/*
 * Gives the store's tests a throwaway folder, plain file access that bypasses the backend, and a
 * way to run shell commands and judge how they ended.
 */
#include "drivekit/vault/testsupport/files.hpp"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "drivekit/vault/jsonbackend.hpp"
#include "pkg/base/testsupport/command.hpp"

namespace vault::testing {

TempDir::TempDir() {
  // Under the build folder, not /tmp: saves are flushed to a real disk.
  std::string base = std::filesystem::current_path().string() + "/vault-test-XXXXXX";
  // mkdtemp replaces the X's in place, so base holds the real name afterwards.
  if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (IsStoreTempName(name)) out.push_back(name);
  }
  return out;
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int Run(const std::string& cmd, std::string* out) {
  qdtest::CommandRun r = qdtest::RunCommand(cmd);
  if (r.status == -1) return -1;
  if (out) out->append(r.out);
  // A command ended by a signal gives 128 plus its number, as a shell does: SIGKILL gives 137.
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 128 + WTERMSIG(r.status);
}

}  // namespace vault::testing

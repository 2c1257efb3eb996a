// Test support: a shell command (sh -c) run to its end, what it printed on
// its standard output collected whole. For tests, tools' tests and
// benchmarks that drive a peer program or a script.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <optional>
#include <string>

namespace qdtest {

// What a command printed on its standard output and its wait status as
// pclose gives it (-1 when it could not be started).
struct CommandRun {
  std::string out;
  int status = -1;

  // It ran and exited with 0.
  bool ok() const { return status == 0; }
};

inline CommandRun RunCommand(const std::string& cmd) {
  CommandRun r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.status = ::pclose(f);
  return r;
}

// The standard output of a command that exits with 0; nothing when it could
// not be started, failed or was killed.
inline std::optional<std::string> CommandOutput(const std::string& cmd) {
  CommandRun r = RunCommand(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

}  // namespace qdtest

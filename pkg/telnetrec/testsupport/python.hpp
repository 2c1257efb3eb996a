// Running python3 as a reference in tests: its json module checks that what
// we write is JSON with the values we meant, its urllib the link escaping.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace telnetrec::testing {

// Standard output of `python3 -c script args...` with `input` on standard
// input; "<python3 failed>" when it exits with an error.
inline std::string RunPython(const std::string& script, const std::string& input, const std::string& arg = "") {
  char path[] = "/tmp/telnetrec-py-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(fd);
    return "<write failed>";
  }
  close(fd);
  // The script and argument never hold a single quote.
  std::string cmd = "python3 -c '" + script + "' " + arg + " < " + path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out = "<python3 failed>";
  }
  unlink(path);
  return out;
}

// The values of a JSON text as python reads them, written back sorted and
// in ASCII.
inline std::string PythonJSONValues(const std::string& json) {
  return RunPython("import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True, indent=1))", json);
}

}  // namespace telnetrec::testing

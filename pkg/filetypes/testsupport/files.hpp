// Helpers of the filetypes tests: a temporary folder, files in it, a PNG
// writer and a program runner that captures standard output.
#pragma once

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. It must stay at global scope, since inside the
// namespace it would name a different variable.
extern char** environ;

namespace filetypes::testing {

namespace fs = std::filesystem;

// Owns a fresh folder for the length of a test and removes it with everything in it. Copying is
// deleted because two owners would both delete the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "qd-filetypes-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // An absolute rel replaces the folder instead of being appended, as std::filesystem paths do.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

inline void writeFile(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // chmod and before the caller reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A solid w x h RGBA PNG with the given text chunks.
inline void writePNG(const std::string& path, int w, int h, uint32_t rgba,
                     const std::map<std::string, std::string>& text = {}) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this helper only, so the calling test goes on unless it checks
  // for the failure.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_text> chunks;
  for (const auto& [k, v] : text) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(k.c_str());
    t.text = const_cast<char*>(v.c_str());
    t.text_length = v.size();
    chunks.push_back(t);
  }
  if (!chunks.empty()) png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    // rgba is 0xRRGGBBAA, and storing into a byte keeps the low eight bits: 0x11223344 gives 0x11,
    // 0x22, 0x33, 0x44.
    row[x * 4] = rgba >> 24;
    row[x * 4 + 1] = rgba >> 16;
    row[x * 4 + 2] = rgba >> 8;
    row[x * 4 + 3] = rgba;
  }
  for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

struct RunResult {
  int status = -1;  // exit status, or -1
  std::string out;
};

// Runs argv (looked up on PATH) with extra environment variables, standard
// output captured, standard error dropped.
inline RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = "") {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls run between fork and exec.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Variables that env overrides are left out, so the child does not get two entries of one
    // name.
    if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once envText is complete, because growing the vector could move the
  // strings.
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made by dup2 on
  // descriptor 1 does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // 126 reports a failed chdir and 127 a failed exec, so neither is told apart from a program
    // that exits with that value.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Output is drained to its end before waitpid, since a child blocked on a full pipe would never
  // exit.
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace filetypes::testing

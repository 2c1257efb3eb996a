// Helpers of the store's tests: a private folder, whole-file reads and
// writes, and the temporary files a save may leave.
#pragma once

#include <string>
#include <vector>

namespace vault::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Names of "store-*.json.tmp" files in the folder.
std::vector<std::string> TempFiles(const std::string& dir);
unsigned FileMode(const std::string& path);
bool Exists(const std::string& path);
// Output and exit status of a shell command.
int Run(const std::string& cmd, std::string* out = nullptr);

}  // namespace vault::testing

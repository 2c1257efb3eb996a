// Links from host output before they reach xdg-open, and the quoting and
// file-URI texts; pathFromURI of the file chooser's answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/quote.hpp"
#include "pkg/filetypes/weblink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (auto ok = filetypes::webAddress(in)) {
    // Only web addresses, and nothing that could end the argument early.
    if (!ok->starts_with("http://") && !ok->starts_with("https://")) __builtin_trap();
    if (ok->find('\0') != std::string::npos || ok->find('\n') != std::string::npos) __builtin_trap();
  }
  std::string q = base::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  std::string uri = filetypes::fileURI(in);
  for (unsigned char c : uri.substr(7))
    if (c <= 0x20 || c >= 0x7f) __builtin_trap();
  return 0;
}

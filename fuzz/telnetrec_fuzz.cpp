// Shared connections from someone else: the same bytes as any JSON value, a
// connection record, a share file and a share link. Nothing may crash, and whatever is
// read must come back unchanged through the writer of its form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivekit/json/json.hpp"
#include "pkg/telnetrec/record.hpp"
#include "pkg/telnetrec/shared.hpp"

using namespace telnetrec;

namespace {

// The default port is written as none and read as 0.
Shared normalPort(Shared s) {
  if (s.Port == s.defaultPort()) s.Port = 0;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // The JSON reader alone: any value it reads is written and read the same.
  if (auto n = json::Parse(in)) {
    json::Value v;
    if (!json::DecodeValue(*n, v)) {
      json::Writer w;
      w.Write(v);
      auto again = json::Parse(w.Text());
      json::Value back;
      if (!again || json::DecodeValue(*again, back) || !(back == v)) __builtin_trap();
    }
  }

  if (auto r = ParseConnectionRecord(in)) {
    auto json = r->JSON();
    // A record that was read is valid and holds only finite numbers.
    if (!json) __builtin_trap();
    auto back = ParseConnectionRecord(*json);
    if (!back || !(*back == *r)) __builtin_trap();
  }

  if (auto s = ParseSharedFile(in)) {
    auto file = s->File();
    if (!file) __builtin_trap();
    auto back = ParseSharedFile(*file);
    if (!back || !(*back == *s)) __builtin_trap();
  }

  if (auto s = ParseSharedLink(in)) {
    // Escaping can make the link longer than the one read (raw bytes become
    // %XX); past the link limit it is refused like any other long link.
    std::string link = s->Link();
    auto back = ParseSharedLink(link);
    if (link.size() > kMaxSharedLink) {
      if (back) __builtin_trap();
    } else if (!back || !(*back == normalPort(*s))) {
      __builtin_trap();
    }
  }
  return 0;
}

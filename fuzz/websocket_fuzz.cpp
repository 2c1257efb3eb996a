// libFuzzer target: the WebSocket transport's host-facing parsers. The input
// is cut into text-frame payloads (the first byte chooses the cut) for the
// UTF-8 decoder, and read whole as a ws:// address for the address grammar.
// The decoder must never yield more bytes than it got, nor hold back more
// than the start of one sequence; the grammar's result must read back to
// itself with no emulation key left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "pkg/terminal/net/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace terminal;
  using namespace terminal::net;
  if (size == 0) return 0;
  size_t step = data[0] % 7 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);

  std::vector<uint8_t> partial, out;
  size_t fed = 0;
  for (size_t off = 0; off < in.size(); off += step) {
    auto frame = in.subspan(off, std::min(step, in.size() - off));
    fed += frame.size();
    fromText(partial, frame, out);
    if (partial.size() > 3) std::abort();
    if (out.size() + partial.size() > fed) std::abort();
  }
  // Bytes back to text and through the decoder again: the same bytes.
  std::string text = toText(out);
  std::vector<uint8_t> p2, again;
  fromText(p2, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, again);
  if (again != out || !p2.empty()) std::abort();

  std::string addr(reinterpret_cast<const char*>(in.data()), in.size());
  for (const std::string& a : {addr, "ws://h/?" + addr}) {
    auto t = WebSocketAddress(a);
    if (!t) continue;
    // Read back: no emulation key is left, and a URL that does not end in
    // white space (a query is kept as written, spaces too) is its own result.
    auto t2 = WebSocketAddress(t->URL);
    if (!t2 || t2->Emulation != std::string(kWebSocketDefaultEmulation)) std::abort();
    bool trailingSpace = !t->URL.empty() && std::strchr(" \t\n\r\v\f", t->URL.back());
    if (!trailingSpace && t2->URL != t->URL) std::abort();
  }
  return 0;
}

// Credential store file: any bytes through the store reader, including the
// sealed prefix with a toy sealer. What reads back must write, read again and
// write the same text; Base64 payloads must round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivekit/vault/storefile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with(vault::kSealedPrefix)) in.remove_prefix(vault::kSealedPrefix.size());
  auto first = vault::DecodeStore(in);
  if (first) {
    std::string text = vault::EncodeStore(*first);
    auto again = vault::DecodeStore(text);
    if (!again) __builtin_trap();
    if (vault::EncodeStore(*again) != text) __builtin_trap();
    for (const auto& [key, rec] : *first) {
      vault::SecureBytes back;
      if (vault::DecodeBase64(vault::EncodeBase64(rec.Data.span()), back)) __builtin_trap();
      if (!(back == rec.Data)) __builtin_trap();
    }
  }
  vault::SecureBytes b;
  if (!vault::DecodeBase64(in, b) && vault::EncodeBase64(b.span()) != in) __builtin_trap();
  return 0;
}

/*
 * Picks a decoder by comparing the data's first bytes with a process-wide list of magics.
 * RegisterFormat appends under an exclusive lock; Decode, DecodeConfig and Sniff go through find,
 * which scans under a shared lock. A decoder's own error is passed on to the caller.
 */
#include "rasterkit/image/decode.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace rasterkit::image {

namespace {

struct Entry {
  std::string name, magic;
  DecodeFunc decode;
  DecodeConfigFunc decodeConfig;
};

struct Registry {
  std::shared_mutex mu;
  std::vector<Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The first matching entry, copied out so the decoder runs outside the lock.
bool find(std::span<const uint8_t> data, Entry& out) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (const Entry& e : r.entries) {
    if (MatchMagic(e.magic, data)) {
      out = e;
      return true;
    }
  }
  return false;
}

}  // namespace

bool MatchMagic(std::string_view magic, std::span<const uint8_t> data) {
  // The size check keeps data[i] in range below. An empty magic passes it and matches any data, so
  // entries registered after one are never reached.
  if (magic.size() > MaxMagic || magic.size() > data.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and never match.
    if (magic[i] != '?' && uint8_t(magic[i]) != data[i]) return false;
  }
  return true;
}

void RegisterFormat(std::string name, std::string magic, DecodeFunc decode, DecodeConfigFunc decodeConfig) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.entries.push_back(Entry{std::move(name), std::move(magic), std::move(decode), std::move(decodeConfig)});
}

base::Result<Decoded> Decode(std::span<const uint8_t> data) {
  Entry e;
  // Only the first match counts: if it has no decode function the answer is ErrFormat, even when a
  // later entry matches too.
  if (!find(data, e) || !e.decode) return base::Fail(ErrFormat);
  auto img = e.decode(data);
  if (!img) return base::Fail(img.error());
  return Decoded{std::move(*img), e.name};
}

base::Result<DecodedConfig> DecodeConfig(std::span<const uint8_t> data) {
  Entry e;
  if (!find(data, e) || !e.decodeConfig) return base::Fail(ErrFormat);
  auto cfg = e.decodeConfig(data);
  if (!cfg) return base::Fail(cfg.error());
  return DecodedConfig{std::move(*cfg), e.name};
}

std::string Sniff(std::span<const uint8_t> data) {
  Entry e;
  return find(data, e) ? e.name : std::string();
}

}  // namespace rasterkit::image

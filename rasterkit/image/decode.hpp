// The generic decoder: formats registered by their leading bytes, and
// Decode / DecodeConfig of a byte string of any of them.
//
// Entries are tried in registration order; the first whose magic matches the
// data's first bytes decodes it. "?" in a magic matches any one byte. Only the
// first MaxMagic bytes are ever compared, so a longer magic never matches.
// The list only grows: registering a name again adds a second entry (which
// is how one format is found by two magics). Registration happens at start
// (rasterkit::RegisterAll and the codecs' Register calls); lookups may run on
// any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::image {

using DecodeFunc = std::function<base::Result<std::shared_ptr<Image>>(std::span<const uint8_t>)>;
using DecodeConfigFunc = std::function<base::Result<Config>(std::span<const uint8_t>)>;

// The longest magic that can match: DICOM's 128-byte preamble and "DICM".
inline constexpr size_t MaxMagic = 132;

// No registered magic matches the data.
inline const base::Error ErrFormat = base::Error::Sentinel("image: unknown format");

void RegisterFormat(std::string name, std::string magic, DecodeFunc decode, DecodeConfigFunc decodeConfig);

struct Decoded {
  std::shared_ptr<Image> Img;
  std::string Format;  // the name of the entry that decoded it
};
struct DecodedConfig {
  Config Cfg;
  std::string Format;
};

base::Result<Decoded> Decode(std::span<const uint8_t> data);
base::Result<DecodedConfig> DecodeConfig(std::span<const uint8_t> data);
// The name of the first entry whose magic matches, or "" (no decoding).
std::string Sniff(std::span<const uint8_t> data);

// Does magic (with "?" wildcards) match the start of data?
bool MatchMagic(std::string_view magic, std::span<const uint8_t> data);

}  // namespace rasterkit::image

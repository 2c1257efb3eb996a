// Kitty graphics commands: the parsed control data of one APC G string
// (KittyCommand), the protocol's error replies (KittyError), the tolerant base64 decoder
// and the payload decoder (raw RGB, raw RGBA or PNG, optionally zlib).
//
// Everything here is pure: no state, no locks, safe from any thread. Every
// size the host controls is checked against the limits below before any
// large allocation.
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/graphics/image.hpp"

namespace terminal::graphics {

// A side of a decoded image, in pixels.
inline constexpr int kittyMaxSide = 16384;
// Pixels of one decoded image (64 MiB of RGBA).
inline constexpr int64_t kittyMaxPixels = 16777216;
// Bytes a zlib-compressed PNG payload may inflate to.
inline constexpr size_t kittyMaxInflatedPNG = 64u << 20;
// Base64 text a chunked transmission may gather.
inline constexpr size_t kittyMaxChunked = 96u << 20;

// One parsed command: a value for each one-byte key the host gave.
class KittyCommand {
 public:
  bool has(uint8_t key) const { return given_[key]; }
  // The key's value, 0 when absent.
  int64_t get(uint8_t key) const { return given_[key] ? v_[key] : 0; }
  // The key's value as a byte, or def when absent.
  uint8_t chr(uint8_t key, uint8_t def) const { return given_[key] ? static_cast<uint8_t>(v_[key]) : def; }
  void set(uint8_t key, int64_t v) {
    given_.set(key);
    v_[key] = v;
  }

 private:
  std::bitset<256> given_;
  std::array<int64_t, 256> v_{};
};

// Parses the control data (the bytes between "G" and the first ";"). The
// keys a, t, o and d carry one character; every other key a signed decimal
// 64-bit integer. Fails with "bad key" or "bad number for <key>".
std::expected<KittyCommand, std::string> parseKitty(std::string_view control);

// A protocol error as the host sees it: "<code>:<msg>".
struct KittyError {
  std::string code;
  std::string msg;
  std::string Error() const { return code + ":" + msg; }
  bool operator==(const KittyError&) const = default;
};

// The protocol's errors.
namespace kerrs {
inline const KittyError tooMuchData{"EFBIG", "the data is too big"};
inline const KittyError directOnly{"EPERM", "only direct transmission is allowed, not files or shared memory"};
inline const KittyError badAction{"EINVAL", "unsupported action"};
inline const KittyError notBase64{"EINVAL", "the data isn't base64"};
inline const KittyError badSize{"EINVAL", "the size isn't right"};
inline const KittyError notZlib{"EINVAL", "the data isn't zlib"};
inline const KittyError imageTooBig{"EFBIG", "the image is too big"};
inline const KittyError notEnoughData{"ENODATA", "not enough image data"};
inline const KittyError notPNG{"EINVAL", "not a PNG"};
inline const KittyError badFormat{"EINVAL", "unsupported format"};
inline const KittyError noImage{"ENOENT", "no such image"};
inline const KittyError virtualRelative{"EINVAL", "a virtual placement can't be relative"};
inline const KittyError partOutside{"EINVAL", "the part to show is outside the image"};
inline const KittyError frameOutside{"EINVAL", "the frame's data is outside the image"};
inline const KittyError noFrame{"ENOENT", "no such frame"};
inline const KittyError tooManyFrames{"ENOSPC", "too many frames"};
inline const KittyError rectOutside{"EINVAL", "the rectangle is outside the image"};
inline const KittyError rectsOverlap{"EINVAL", "the rectangles overlap"};
inline const KittyError cycle{"ECYCLE", "the placement would be its own parent"};
inline const KittyError tooDeep{"ETOODEEP", "too many relative placements in a chain"};
inline const KittyError noParent{"ENOPARENT", "no such parent placement"};
}  // namespace kerrs

// Decodes standard-alphabet base64. Trailing "=" and line breaks are
// ignored, a missing final padding is accepted, and padding inside the
// text ends a quantum (chunked senders pad every chunk, so the gathered
// text of a chunked transmission holds padding between chunks). Nothing
// when the text is not base64.
std::optional<std::vector<uint8_t>> kittyBase64(std::string_view text);

// Decodes a command's payload (base64 text) into a straight-alpha RGBA
// image by its keys f (24, 32 or 100; 0 or absent is 32), s and v (raw
// width and height) and o ("z": zlib).
std::expected<RGBA, KittyError> decodeKitty(const KittyCommand& cmd, std::string_view payload);

}  // namespace terminal::graphics

// Prestel telesoftware: files that a Viewdata service carries as a run of
// ordinary pages, one block of encoded text per page (frame).
//
// ParseFrame finds and checks the block in the bytes of one received frame
// and decodes its body; a Session follows one download frame by frame and
// says which keys to send next ("#" for the next frame, "0" after frame z,
// "*00" for the same frame again) and when the file is complete. Nothing here
// talks to the host: the Downloader feeds frames in and sends the replies.
//
// The frame format: a code is "|" and one code character (written |A, |Z...).
// A block is |A, the body, |Z and a three-digit decimal checksum, the XOR of
// the body's 7-bit characters. In the body, plain characters are data plus
// the shift in force ("}" is a space), |0-|5 set the shift, |E is "|", |} is
// "}", |L a line end, |F the end of the file, |G names the frame letter and
// starts frame information that runs to |I, other codes start skipping too.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace terminal::videotex::telesoftware {

inline const base::Error ErrNoBlock = base::Error::Sentinel("telesoftware: no complete block in the frame");
inline const base::Error ErrChecksum = base::Error::Sentinel("telesoftware: checksum error");
inline const base::Error ErrParity = base::Error::Sentinel("telesoftware: parity error");
inline const base::Error ErrRange = base::Error::Sentinel("telesoftware: character outside 0-255 after the shift");
inline const base::Error ErrSeveralBlocks =
    base::Error::Sentinel("telesoftware: several blocks on a frame are not supported");
inline const base::Error ErrBadHeader = base::Error::Sentinel("telesoftware: bad header frame");
inline const base::Error ErrOutOfOrder = base::Error::Sentinel("telesoftware: frame out of order");
inline const base::Error ErrTooManyRetries = base::Error::Sentinel("telesoftware: too many retries");
// A header may announce 999 frames (length unknown) and the host may never
// send |F: the decoded file is capped so such a host cannot grow it without
// end.
inline constexpr size_t kMaxFileBytes = size_t(16) << 20;
inline const base::Error ErrFileTooLarge =
    base::Error::Sentinel("telesoftware: the file is larger than the 16 MiB limit");

struct Options {
  // The bytes written for each line end of the decoded file; empty means CR.
  std::string EOL;
  // Refuse frames holding a byte with odd parity.
  bool CheckParity = false;
  // How many times in a row a frame may be asked for again; 0 or less is 5.
  int MaxRetries = 0;

  std::string eol() const { return EOL.empty() ? std::string("\r") : EOL; }
  int retries() const { return MaxRetries > 0 ? MaxRetries : 5; }
};

enum class tokKind : uint8_t { data = 0, lineEnd = 1 };

struct tok {
  uint8_t b = 0;
  tokKind k = tokKind::data;
};

struct HeaderInfo {
  std::string Name;  // as sent, not cleaned
  int Length = 0;    // frames announced; 999 for an unknown number
};

// One decoded block.
struct Block {
  uint8_t Letter = 0;  // "a"-"z" from |G; 0 when the block names none
  bool Eof = false;    // the block holds |F (EOF itself is a macro of <cstdio>)
  int EndShift = 0;    // shift in force at the end, carried into the next frame
  bool ChecksumAlt = false;  // the checksum matched only without the |F pairs
  std::vector<tok> toks;

  // The file name (data before the first line end) and the three-digit
  // length after it; errors wrap ErrBadHeader.
  base::Result<HeaderInfo> Header() const;
  // The tokens as bytes, each line end written as eol.
  std::vector<uint8_t> Data(std::string_view eol) const;
};

// The block of one frame, decoded with the given starting shift.
base::Result<Block> ParseFrame(std::span<const uint8_t> frame, int shift, const Options& opt);

// A finished download.
struct File {
  std::string Name;           // cleaned
  std::vector<uint8_t> Data;  // line ends as Options.EOL
  int Frames = 0;             // data frames (the header frame not counted)
  std::vector<std::string> Warnings;
};

// What a Session makes of one frame: exactly one of a reply to send, a
// finished file, or an error (the download has failed).
struct FrameResult {
  std::string Reply;
  std::optional<File> Done;
  base::Error Err;
};

// One download, from the header frame to the end of the file. Not safe for
// concurrent use: the Downloader calls it under its own lock. Made afresh for
// every download and dropped once Frame has returned a file or an error.
class Session {
 public:
  explicit Session(Options opt) : opt_(std::move(opt)) {}

  FrameResult Frame(std::span<const uint8_t> frame);

 private:
  FrameResult header(std::span<const uint8_t> frame);
  FrameResult retry(const base::Error& cause);
  FrameResult finish();

  Options opt_;
  bool started_ = false;
  std::string name_;
  int declared_ = 0;
  uint8_t last_ = 0;
  int shift_ = 0;
  std::vector<uint8_t> data_;
  int got_ = 0;
  int retries_ = 0;
  std::vector<std::string> warnings_;
};

// Only the characters 0x20-0x7E that are not / \ : * ? " < > |, trimmed of
// spaces at both ends.
std::string cleanName(std::string_view name);

// "z" is followed by "a".
constexpr uint8_t nextLetter(uint8_t c) { return c >= 'z' || c < 'a' ? 'a' : uint8_t(c + 1); }
// The reply after an accepted frame: "0" after frame z (the service's route
// to the page with the next frames), "#" after every other.
inline std::string nextKeys(uint8_t last) { return last == 'z' ? "0" : "#"; }

}  // namespace terminal::videotex::telesoftware

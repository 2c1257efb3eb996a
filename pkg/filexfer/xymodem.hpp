// XMODEM (128-byte blocks, checksum or CRC-16; 1024-byte blocks when
// sending to a CRC receiver with Use1K) and YMODEM batches (block 0 names
// each file), with YMODEM-G streaming on the receiving side and honoured
// when a receiver asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/io.hpp"
#include "pkg/filexfer/options.hpp"

namespace filexfer {

base::Error SendXModem(base::Deadline ctx, Port& port, Reader& r, Options opt);
// The bytes written to w, and the error that ended the transfer.
std::pair<int64_t, base::Error> ReceiveXModem(base::Deadline ctx, Port& port, Writer& w, Options opt);

base::Error SendYModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt);
// The number of files received whole, and the error that ended the batch.
std::pair<int, base::Error> ReceiveYModem(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt);

// The YMODEM (and ZMODEM) file header: "name\0size mtime mode", the time and
// mode in octal.
std::vector<uint8_t> header(const SendFile& f);

struct ParsedHeader {
  std::string name;                  // cleaned
  int64_t size = -1;                 // -1 when absent
  std::optional<TimePoint> modTime;  // unset when absent
  uint32_t mode = 0;
  bool endOfBatch = false;           // an empty name: no more files
};
ParsedHeader parseHeader(std::span<const uint8_t> data);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection.
uint16_t crc16(std::span<const uint8_t> data, uint16_t crc = 0);

}  // namespace filexfer

// The JSON store file: one object whose members are the records, keyed by
// path, each { "Path", "Type", "Data" (Base64), "CreatedAt", "UpdatedAt" }.
// Reading is the classic JSON reader's (names without regard to case, unknown
// members ignored, null for the whole file is an empty store); Base64 and
// times are read strictly. Error texts never quote the file's bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "drivekit/vault/record.hpp"
#include "pkg/base/result.hpp"

namespace vault {

// Keys in byte order, which is the order the file lists them in.
using RecordMap = std::map<std::string, StorageRecord>;

// The first bytes of a sealed store file.
inline constexpr std::string_view kSealedPrefix = "QDSEALED1\n";

// Empty or white-space-only content is an empty store.
base::Result<RecordMap> DecodeStore(std::string_view content);
// The plain form with its final line feed: "{}\n" for an empty store.
std::string EncodeStore(const RecordMap& records);
// The same, appended to `out`.
void EncodeStoreTo(const RecordMap& records, std::string& out);

std::string EncodeBase64(std::span<const uint8_t> data);
void AppendBase64(std::span<const uint8_t> data, std::string& out);
// Standard alphabet with padding; anything else (line breaks, missing
// padding, stray bits in the last group) is refused.
base::Error DecodeBase64(std::string_view text, SecureBytes& out);

}  // namespace vault

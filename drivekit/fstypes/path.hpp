// The one normal form of a store path: rooted, "/"-separated, cleaned
// lexically. Backslashes are ordinary characters; a leading drive letter
// ("D:") is dropped so paths written on Windows land on the same record.
#pragma once

#include <string>
#include <string_view>

namespace fstypes {

std::string NormalizePath(std::string_view p);

// The last element of a path: trailing slashes dropped, "/" for a path of
// slashes only, "." for an empty path.
std::string BaseName(std::string_view p);

}  // namespace fstypes

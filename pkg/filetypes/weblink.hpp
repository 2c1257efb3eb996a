// Checking a web link before it is handed to the desktop, and the texts
// that carry paths and addresses: pure functions of their input (links come
// from host output and users).
#pragma once

#include <string>

#include "pkg/base/result.hpp"

namespace filetypes {

// The address as it will be opened: it must parse as a URL (RFC 3986) with
// the scheme http or https (any case; lower-cased here) and a host.
// Otherwise "only web addresses can be opened: " and the quoted address;
// "invalid address" for a text holding NUL or a line feed.
base::Result<std::string> webAddress(const std::string& address);

// A file: URI for an absolute path, each byte outside the unreserved set
// and "/" percent-encoded (RFC 8089, RFC 3986).
std::string fileURI(const std::string& absPath);

}  // namespace filetypes

// File names for what arrives: made harmless (safeName), never over an
// existing file (saveNew), and the default place for them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace terminalapp {

// Trims white space, then dots and spaces, at both ends; keeps at most the
// first 100 bytes (cut before a UTF-8 character that would not fit whole);
// an empty result is "telesoftware.bin"; a stem that is a reserved device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case) gets a leading "_".
std::string safeName(std::string_view name);

// Writes all of data to fd (again after EINTR); 0, or the errno of the
// failed write (EIO for a write that wrote nothing).
int writeAll(int fd, std::span<const uint8_t> data);

// Candidate n (1 to 999) of a name: the name itself, then "stem (n).ext".
std::string numberedName(std::string_view name, int n);

// Writes data under the first free numbered name in folder (made with its
// parents), created exclusively with mode 0644; with no data it reserves the
// name. A half-written file is deleted. "no free name for the file in DIR"
// when all 999 are taken.
base::Result<std::string> saveNew(const std::string& folder, const std::string& name,
                                  std::span<const uint8_t> data);

// The user's home folder joined with "Downloads" (XDG_DOWNLOAD_DIR of
// user-dirs.dirs when it names one), or the home lookup's error.
std::pair<std::string, base::Error> defaultDownloadDir();

}  // namespace terminalapp

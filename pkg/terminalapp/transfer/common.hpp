// Small helpers the transfer files share.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/text.hpp"
#include "pkg/filexfer/errors.hpp"

namespace terminalapp::xferdetail {

inline std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The transfer was cancelled here: from the menu, the strip, or a closing tab.
inline bool cancelled(const base::Error& e) { return e.Is(filexfer::ErrCancelled) || e.Is(base::ErrCanceled); }

}  // namespace terminalapp::xferdetail

// Small helpers the transfer files share.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/filexfer/errors.hpp"

namespace terminalapp::xferdetail {

// The transfer was cancelled here: from the menu, the strip, or a closing tab.
inline bool cancelled(const base::Error& e) { return e.Is(filexfer::ErrCancelled) || e.Is(base::ErrCanceled); }

}  // namespace terminalapp::xferdetail

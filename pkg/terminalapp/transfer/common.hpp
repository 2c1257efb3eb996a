// Small helpers the transfer files share.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/filexfer/errors.hpp"

namespace terminalapp::xferdetail {

inline std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The transfer was cancelled here: from the menu, the strip, or a closing tab.
inline bool cancelled(const base::Error& e) { return e.Is(filexfer::ErrCancelled) || e.Is(base::ErrCanceled); }

}  // namespace terminalapp::xferdetail

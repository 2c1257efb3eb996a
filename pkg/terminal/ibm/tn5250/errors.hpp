// Building DataErrors inside the package.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250 {

template <class... A>
DataError derr(uint32_t code, fmt::format_string<A...> f, A&&... args) {
  return DataError{code, fmt::format(f, std::forward<A>(args)...)};
}

}  // namespace tn5250

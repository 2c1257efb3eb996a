// Errors of the 3270 data stream: the sentinel's text, ": ", then the reason.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace tn3270 {

template <class... A>
base::Error bad(fmt::format_string<A...> f, A&&... args) {
  return base::Error::WithCause(ErrBadDataStream.Text() + ": " + fmt::format(f, std::forward<A>(args)...),
                                ErrBadDataStream);
}

// Bytes in hex separated by blanks ("01 f2").
std::string hexList(std::span<const uint8_t> b);

}  // namespace tn3270

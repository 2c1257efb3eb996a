// Quote: paths in error messages are shown exactly, in double quotes.
#pragma once

#include "pkg/base/quote.hpp"

namespace trust {

using base::Quote;

}  // namespace trust

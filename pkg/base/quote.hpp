// Quote: a text in double quotes with special characters escaped, the form
// messages use to show a path or an address exactly as it was given.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Backslash and double quote are escaped; \a \b \f \n \r \t \v keep their
// short forms; other control bytes and bytes that are not valid UTF-8 become
// \xNN, C1 controls (U+0080..U+009F) \u00NN; other valid UTF-8 sequences are
// kept as they are.
std::string Quote(std::string_view s);

}  // namespace base

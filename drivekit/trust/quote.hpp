// Quote: a text in double quotes with special characters escaped, the form
// error messages use to show a path exactly ("reading ... %q").
#pragma once

#include <string>
#include <string_view>

namespace trust {

// Backslash and double quote are escaped; \a \b \f \n \r \t \v keep their
// short forms; other control bytes and bytes that are not valid UTF-8 become
// \xNN; valid UTF-8 sequences are kept as they are.
std::string Quote(std::string_view s);

}  // namespace trust

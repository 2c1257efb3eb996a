// Result<T>: a value or an Error, as std::expected.
#pragma once

#include <expected>

#include "pkg/base/error.hpp"

namespace base {

template <class T>
using Result = std::expected<T, Error>;

// `return base::Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}

// The Error of a Result, or no error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace base

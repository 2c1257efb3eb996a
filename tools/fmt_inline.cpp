// fmt's one compiled function that the codecs call (fmt::vformat, behind
// every fmt::format), built into rkconvert from fmt's header-only form. With
// it and the C++ runtime linked statically (tools/CMakeLists.txt), the tool
// needs no libfmt, and so no shared libstdc++, at start: a process must not
// carry two C++ runtimes, which libfmt's own libstdc++ beside the static one
// would be. rkconvert_test checks which shared objects the tool needs.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include <string>

namespace {
// Taking its address makes the compiler emit the inline definition, which
// then resolves the codec libraries' calls.
[[gnu::used]] std::string (*const keepVformat)(fmt::string_view, fmt::format_args) = &fmt::vformat;
}  // namespace

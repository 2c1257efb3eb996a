// Finding an extension in a GL or GLX extension string.
#include "pkg/ui/gfx/x11present.hpp"

#include <gtest/gtest.h>

namespace gfx {
namespace {

TEST(HasExtension, MatchesWholeNamesOnly) {
  struct Case {
    const char* list;
    const char* ext;
    bool want;
  } cases[] = {
      {"GLX_ARB_create_context GLX_MESA_copy_sub_buffer GLX_SGI_swap_control", "GLX_MESA_copy_sub_buffer", true},
      {"GLX_MESA_copy_sub_buffer", "GLX_MESA_copy_sub_buffer", true},
      {"GLX_MESA_copy_sub_buffer ", "GLX_MESA_copy_sub_buffer", true},  // Mesa ends its list with a space
      {"GLX_ARB_create_context GLX_MESA_copy_sub_buffer", "GLX_MESA_copy_sub_buffer", true},
      {"GLX_ARB_create_context  GLX_MESA_copy_sub_buffer", "GLX_MESA_copy_sub_buffer", true},
      // A longer name that starts with it, or one it ends, is another extension.
      {"GLX_MESA_copy_sub_buffer_v2 GLX_SGI_swap_control", "GLX_MESA_copy_sub_buffer", false},
      {"XGLX_MESA_copy_sub_buffer", "GLX_MESA_copy_sub_buffer", false},
      {"GLX_MESA", "GLX_MESA_copy_sub_buffer", false},
      {"", "GLX_MESA_copy_sub_buffer", false},
      {"GLX_A  GLX_B", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasExtension(c.list, c.ext), c.want) << '"' << c.list << "\" / " << c.ext;
}

}  // namespace
}  // namespace gfx

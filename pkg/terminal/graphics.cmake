# Inline graphics: the RGBA image facility, the sixel decoder, the Tektronix
# 4014 state machine and the graphics placement layer that the xterm
# emulation drives.
qd_terminal_part(terminal_graphics
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sixel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tektronix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tektronix_svg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
  PUBLIC_DEPS terminal_core base fmt::fmt)

qd_test(terminal_graphics_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sixel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tektronix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement_test.cpp
  DEPS terminal_graphics)

# The same through the real xterm emulation (byte filter, VT engine).
qd_test(terminal_graphics_xterm_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/placement_xterm_test.cpp
  DEPS terminal_xterm)

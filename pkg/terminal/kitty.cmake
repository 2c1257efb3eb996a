# The kitty graphics protocol of the xterm emulation: command parsing and
# payload decoding (base64, zlib, PNG), image storage under a memory quota,
# display and deletion, animation, Unicode placeholders and relative
# placements, over the graphics placement layer.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)

qd_terminal_part(terminal_kitty
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kittycmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittydecode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kitty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittydisplay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittyanim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittyplace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittyrel.cpp
  PUBLIC_DEPS terminal_graphics terminal_core vt base ZLIB::ZLIB PNG::PNG fmt::fmt)

qd_test(terminal_kitty_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kitty_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittydisplay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittyanim_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittyplace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kitty_client_test.cpp
  DEPS terminal_kitty)

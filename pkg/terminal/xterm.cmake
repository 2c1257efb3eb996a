# The xterm emulation: the byte filter (character sets, reports, VT52), the
# kitty keyboard protocol, mouse and focus reports, the xterm itself over the
# VT engine, the options and palettes, and the emulation registry.
qd_terminal_part(terminal_xterm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vtfilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vtfilter_csi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nrc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vt52.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittykeys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mousereport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emuoptions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xterm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xterm_input.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  PUBLIC_DEPS terminal_core terminal_graphics terminal_prestel vt base fmt::fmt Threads::Threads
              $<TARGET_NAME_IF_EXISTS:terminal_kitty>
  DEPS utf8proc)
# The kitty graphics protocol (kitty.cmake, included before this file) when
# it is built.
if(TARGET terminal_xterm AND TARGET terminal_kitty)
  target_compile_definitions(terminal_xterm PUBLIC QD_XTERM_KITTY)
endif()

qd_test(terminal_xterm_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vtfilter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kittykeys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mousereport_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xterm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  DEPS terminal_xterm)

# Against real programs on a pseudo-terminal (vttest beside tmux, vim); the
# transports come from terminal_net (net.cmake, included before this file).
if(TARGET terminal_net)
  qd_test(terminal_xterm_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xterm_peer_test.cpp
    DEPS terminal_xterm terminal_net)
endif()
# vtreplay --emulation against --engine on the VT engine's recorded sessions.
if(TARGET terminal_xterm_peer_test)
  target_compile_definitions(terminal_xterm_peer_test PRIVATE
    VT_TESTDATA="${PROJECT_SOURCE_DIR}/pkg/vt/testdata"
    VTREPLAY_PATH="$<TARGET_FILE:vtreplay>")
  add_dependencies(terminal_xterm_peer_test vtreplay)
endif()

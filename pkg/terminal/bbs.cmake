# ANSI-BBS: the PC ANSI byte filter (code page 437, PC colour sequences, iCE
# colours) over an 80 x 25 xterm in BBS mode.
qd_terminal_part(terminal_bbs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bbs/filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bbs/ansibbs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bbs/register.cpp
  PUBLIC_DEPS terminal_xterm terminal_core vt base)
# The registry (in terminal_xterm, below this library) learns of ANSI-BBS
# from register.cpp's initialiser; asking the linker for its symbol keeps it
# in every program that links terminal_bbs.
if(TARGET terminal_bbs)
  target_link_options(terminal_bbs INTERFACE "LINKER:--undefined=qd_terminal_bbs_registered")
endif()

qd_test(terminal_bbs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bbs/filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bbs/ansibbs_test.cpp
  DEPS terminal_bbs)

# Real art: ansilove's example files through the registry's emulation,
# compared cell by cell with ansilove's own pictures of them.
find_package(PNG)
if(PNG_FOUND)
  qd_test(terminal_bbs_art_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bbs/ansibbs_art_test.cpp
    DEPS terminal_bbs PNG::PNG)
endif()

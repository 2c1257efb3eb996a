# Minitel: the display processor's character shapes (videotex/minitelfont),
# kept apart until the videotex family gathers Prestel and Minitel in one
# library.
qd_terminal_part(terminal_minitelfont
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/videotex/minitelfont.cpp
  PUBLIC_DEPS terminal_core)
if(TARGET terminal_minitelfont)
  qd_embed(terminal_minitelfont minitelEF9345G0Text
    ${CMAKE_CURRENT_LIST_DIR}/videotex/minitelfont_ef9345_g0.txt terminal::videotex)
endif()

qd_test(terminal_minitelfont_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/videotex/minitelfont_test.cpp
  DEPS terminal_minitelfont)

# The glyph contact sheet (tools/minitelfont_sheet) is built by its own folder.

# Prestel/Viewdata: the page emulation, the character generator's shapes and
# the videotex helpers (palette, mosaic characters) it shares with Minitel.
qd_terminal_part(terminal_prestel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/prestel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prestelfont.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videotex.cpp
  PUBLIC_DEPS terminal_core)
if(TARGET terminal_prestel)
  qd_embed(terminal_prestel prestelSAAEnglishText
    ${CMAKE_CURRENT_LIST_DIR}/prestelfont_saa5050_english.txt terminal)
endif()

qd_test(terminal_prestel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/prestel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prestelfont_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videotex_test.cpp
  DEPS terminal_prestel)

# The glyph contact sheet (tools/prestelfont_sheet), the benchmark
# (bench/prestel_bench) and the fuzz target (fuzz/prestel_fuzz) are built by
# their own folders.

# A page of our own (prestel_testpage.vtx) served by socat on loopback into a
# real session through the telnet transport (net.cmake, included before this
# file).
if(TARGET terminal_net AND TARGET terminal_prestel)
  qd_test(terminal_prestel_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/prestel_session_test.cpp
    DEPS terminal_prestel terminal_net)
  if(TARGET terminal_prestel_session_test)
    target_compile_definitions(terminal_prestel_session_test PRIVATE
      PRESTEL_TESTPAGE="${CMAKE_CURRENT_LIST_DIR}/prestel_testpage.vtx")
  endif()
endif()

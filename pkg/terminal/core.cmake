# Session core: value types, the Emulator and Transport interfaces, inputQueue,
# the session Term with its transfer hand-over and text queries.
qd_terminal_part(terminal_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inputqueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/term.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textquery.cpp
  PUBLIC_DEPS base
  DEPS re2 utf8proc)

qd_test(terminal_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/types_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/blocklist_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inputqueue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/term_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textquery_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/term_stress_test.cpp
  DEPS terminal_core)
if(TARGET terminal_core_test)
  target_compile_definitions(terminal_core_test PRIVATE QD_TERMINAL_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
endif()

# The session against real transfer peers (lrzsz, C-Kermit) on a pseudo-terminal;
# defined once every family is in, since the transports come from terminal_net.
set(QD_TERMINAL_CORE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(qd_terminal_core_peer_test)
  if(TARGET terminal_net)
    qd_test(terminal_core_peer_test
      SOURCES ${QD_TERMINAL_CORE_DIR}/term_peer_test.cpp
      DEPS terminal_core terminal_net)
  endif()
endfunction()
cmake_language(DEFER CALL qd_terminal_core_peer_test)

# Transports: the connection layer, pseudo-terminal, telnet (with its
# authentication exchange) and raw TCP.
qd_terminal_part(terminal_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pollfd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netconn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rawtcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnet_dial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnetauth.cpp
  # terminal_tls builds on the connection layer here, and the telnet and raw
  # dial starts TLS through it: the two static libraries depend on each other,
  # which CMake resolves by repeating them on the link line.
  PUBLIC_DEPS terminal_core base trust $<TARGET_NAME_IF_EXISTS:terminal_tls> fmt::fmt Threads::Threads)

qd_test(terminal_net_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/netconn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pty_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnet_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnetauth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnetd_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telnet_tls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlstest_peer.cpp
  DEPS terminal_net)

# The program the telnet tests' real server (telnetd behind socat) runs.
add_executable(terminal_telnet_testprog ${CMAKE_CURRENT_LIST_DIR}/telnet_testprog.cpp)
add_dependencies(terminal_net_test terminal_telnet_testprog)
# The TLS tests share the test PKI and peer helpers of the TLS family.
target_compile_definitions(terminal_net_test PRIVATE
  TELNET_TESTPROG="$<TARGET_FILE:terminal_telnet_testprog>"
  QD_TLS_TESTDATA_DIR="${CMAKE_CURRENT_LIST_DIR}/testdata/tls")

# A local session end to end (Term, the xterm emulation, a program on a
# pseudo-terminal). The xterm family is defined after this file, so the test
# is declared once the whole folder has been read.
function(_qd_net_localsession_test)
  if(TARGET terminal_net AND TARGET terminal_xterm)
    qd_test(terminal_localsession_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/localsession_test.cpp
      DEPS terminal_net terminal_xterm)
  endif()
endfunction()
cmake_language(DEFER CALL _qd_net_localsession_test)

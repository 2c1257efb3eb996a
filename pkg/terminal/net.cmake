# Transports: the connection layer, pseudo-terminal, telnet (with its
# authentication exchange) and raw TCP.
qd_terminal_part(terminal_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pollfd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netconn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
  PUBLIC_DEPS terminal_core base fmt::fmt Threads::Threads)

qd_test(terminal_net_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/netconn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pty_test.cpp
  DEPS terminal_net)

# TLS for the network transports (client connection over OpenSSL 3, the start
# with its probe, failure wording) and the WebSocket transport (Boost.Beast).
find_package(OpenSSL REQUIRED)
# Beast, Asio and URL from Debian's Boost 1.81 (headers in /usr/include/boost).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)

qd_terminal_part(terminal_tls
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tlserror.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsconn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/starttls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket_address.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket_text.cpp
  PUBLIC_DEPS terminal_net terminal_core trust base OpenSSL::SSL OpenSSL::Crypto fmt::fmt
  DEPS Boost::headers Boost::url)

qd_test(terminal_tls_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tlstest_peer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsconn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
  DEPS terminal_tls
  LABELS network)
if(TARGET terminal_tls_test)
  # Where mkcerts.sh and the scripted servers are (QD_TLS_TESTDATA overrides).
  target_compile_definitions(terminal_tls_test PRIVATE QD_TLS_TESTDATA_DIR="${CMAKE_CURRENT_LIST_DIR}/testdata/tls")
endif()

# Helpers shared by every package's CMakeLists.txt.

# A target whose source file is missing stops the configure, on every machine:
# skipping it would hide a moved or misspelt file until someone missed the
# target. Generated sources (under the build folder) are made later.
function(qd_require_sources)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src} AND NOT src MATCHES "^${CMAKE_BINARY_DIR}")
      message(FATAL_ERROR "${src} does not exist")
    endif()
  endforeach()
endfunction()

# qd_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library; headers are included as "pkg/base/error.hpp" from the
# source root, so the include root is public.
function(qd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  qd_require_sources(${A_SOURCES})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# qd_test(NAME SOURCES ... DEPS ... [LABELS ...] [ENV ...] [TIMEOUT s]
#         [DEFINES ...] [OPTIONS ...] [NEEDS target ...])
# One GoogleTest executable registered with CTest test by test. DEFINES and
# OPTIONS are the test's own compile definitions and options; NEEDS names
# targets (programs the test runs) built before it. They are arguments
# rather than calls after qd_test because the fuzzing build defines no test
# target to call them on.
function(qd_test name)
  # The fuzzing build (QD_FUZZ) defines no tests.
  if(QD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;DEFINES;OPTIONS;NEEDS" ${ARGN})
  qd_require_sources(${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  # Test sources are built for debugging at about half the compile time of
  # -O2 (the code they test keeps its own flags); -Og after the
  # configuration's -O2 wins.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  if(A_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_OPTIONS})
  endif()
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Only the properties that are set: an empty value would shift the list.
  # The time limit is also the cost CTest orders a parallel run by, so the
  # long tests, which have the long limits, start first rather than last
  # (until CTest has measured times of its own).
  set(props TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Under AddressSanitizer, leaks are looked for with the suppressions of
  # system libraries' lifelong caches; not in tests with a window, whose
  # libraries' allocations (libdbus through SDL, Mesa) leave stacks too
  # short to match any suppression.
  set(lsan "")
  if(QD_SANITIZE STREQUAL "address")
    if("gui" IN_LIST A_LABELS)
      set(lsan "LSAN_OPTIONS=set:detect_leaks=0")
    else()
      set(lsan "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
    endif()
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  if(lsan)
    list(APPEND props ENVIRONMENT_MODIFICATION "${lsan}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qd_embed(TARGET VAR FILE NAMESPACE)
# Turns a data file into a C++ byte array at build time:
#   namespace NS { extern const unsigned char VAR[]; extern const std::size_t VAR_size; }
function(qd_embed target var file ns)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${var}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DVAR=${var} -DNS=${ns}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

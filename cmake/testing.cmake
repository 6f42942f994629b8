# GoogleTest: Debian's packaged library natively; for the Windows build, the
# sources that Debian's googletest package ships, compiled with our toolchain.
if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Third-party code: keep its warnings out of ours.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
  set(KVLN_GTEST_MAIN GTest::gtest_main)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(KVLN_GTEST_MAIN GTest::gtest_main)
endif()

# One test executable is one ctest test: under Wine a process start is the
# expensive part, so the cases of an executable run in one process.
function(kvln_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${KVLN_GTEST_MAIN} GTest::gmock)
  # Fixtures use designated initializers that leave defaulted fields out.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# kvln_use_test_server(TEST [FILES DIR]): runs the test executable TEST (made
# by kvln_add_test) under cmake/with-test-server, which starts
# libs/platform/testing/test_server.py and exports its addresses as
# KVLN_TEST_* variables; with FILES, DIR is what the server's /files/ route
# serves. The wrapper goes in front of the emulator (Wine) of the Windows
# build: ctest puts a target's CROSSCOMPILING_EMULATOR (or, from CMake 3.29
# on, its TEST_LAUNCHER) before the program.
function(kvln_use_test_server name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILES" "")
  set(wrapper ${CMAKE_SOURCE_DIR}/cmake/with-test-server)
  if(arg_FILES)
    list(APPEND wrapper --files ${arg_FILES})
  endif()
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${name} PROPERTY TEST_LAUNCHER ${wrapper})
  else()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${wrapper}
                                                                  ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endfunction()

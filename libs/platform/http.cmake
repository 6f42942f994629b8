# The HTTP client (libs/platform/http.h): WinHTTP on Windows, libcurl
# natively, a gzip decoder of our own for both; and the loopback test server
# that its tests, and later the installer's, run against.

target_sources(kvln_platform PRIVATE
  libs/platform/gzip_decoder.cc
  libs/platform/http_internal.cc
)
target_link_libraries(kvln_platform PRIVATE ZLIB::ZLIB)
if(WIN32)
  target_sources(kvln_platform PRIVATE libs/platform/http_win32.cc)
  target_link_libraries(kvln_platform PUBLIC winhttp shlwapi)
else()
  find_package(CURL REQUIRED)
  target_sources(kvln_platform PRIVATE libs/platform/http_posix.cc)
  target_link_libraries(kvln_platform PUBLIC CURL::libcurl)
endif()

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

kvln_add_test(gzip_decoder_test libs/platform/gzip_decoder_test.cc)
target_link_libraries(gzip_decoder_test PRIVATE kvln_platform kvln_testing ZLIB::ZLIB)

kvln_add_test(http_test libs/platform/http_test.cc)
target_link_libraries(http_test PRIVATE kvln_platform kvln_testing)
kvln_use_test_server(http_test)

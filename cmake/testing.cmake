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

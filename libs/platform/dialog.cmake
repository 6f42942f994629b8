# The dialog toolkit (dialog.h): Win32 dialogs on Windows, the console on the
# native build. Included by the top-level list file after kvln_platform.
#
# On Windows it also provides kvln_app_resources, an object library with the
# application manifest (Common Controls 6, per-monitor DPI awareness, asInvoker)
# and the version information; link it into each GUI program:
#   target_link_libraries(<program> PRIVATE kvln_app_resources)
# and ui_probe, the UI automation helper for tests under Wine.
if(WIN32)
  target_sources(kvln_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dialog_win32.cc)
  target_link_libraries(kvln_platform PUBLIC comctl32 user32 gdi32)

  enable_language(RC)
  set(KVLN_APP_VERSION "1.0.0.0" CACHE STRING
      "Version of the Windows programs (four numbers), in their version information")
  string(REPLACE "." "," KVLN_APP_VERSION_COMMAS "${KVLN_APP_VERSION}")
  set(KVLN_APP_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/win32/app.manifest)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/win32/app.rc.in
                 ${CMAKE_BINARY_DIR}/generated/app.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/generated/app.rc PROPERTIES
                              OBJECT_DEPENDS ${KVLN_APP_MANIFEST})
  add_library(kvln_app_resources OBJECT ${CMAKE_BINARY_DIR}/generated/app.rc)

  add_executable(ui_probe ${CMAKE_CURRENT_LIST_DIR}/testing/ui_probe_win32.cc)
  target_link_libraries(ui_probe PRIVATE kvln_platform user32 shell32)

  kvln_add_test(dialog_test ${CMAKE_CURRENT_LIST_DIR}/dialog_win32_test.cc)
  target_link_libraries(dialog_test PRIVATE kvln_platform kvln_testing kvln_app_resources)
  # The test drives its dialogs through ui_probe.exe, found beside it.
  add_dependencies(dialog_test ui_probe)

  find_program(KVLN_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME dialog_imports_system_dlls_only
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-imports ${KVLN_OBJDUMP}
                   $<TARGET_FILE:dialog_test> $<TARGET_FILE:ui_probe>)
else()
  target_sources(kvln_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dialog_posix.cc)

  kvln_add_test(dialog_test ${CMAKE_CURRENT_LIST_DIR}/dialog_posix_test.cc)
  target_link_libraries(dialog_test PRIVATE kvln_platform kvln_testing)
endif()

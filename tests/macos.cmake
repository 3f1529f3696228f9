# What only the macOS back-end has (the channel of either build: core.cmake),
# and the macOS build's exports.
if(TARGET TolvexSKF_macos)
  tolvex_add_macos_test(macos_test macos_test.cpp)
  # The back-end against IOKit's strict points, and the stand-in's strictness.
  tolvex_add_macos_test(macos_iokit_test macos_iokit_test.cpp)
  add_test(NAME macos.exported_symbols COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.sh
    $<TARGET_FILE:TolvexSKF_macos> libTolvexSKF_macos.so.1 libtolvex-iokit-standin.so)
endif()

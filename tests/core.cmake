# The channel of either build, then what only the libusb back-end has (the
# macOS back-end's own: macos.cmake).
tolvex_add_test(channel_test channel_test.cpp)
tolvex_add_linux_test(channel_linux_test channel_linux_test.cpp)
tolvex_add_test(core_test core_test.cpp)
add_test(NAME exported_symbols COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.sh $<TARGET_FILE:TolvexSKF>)
tolvex_add_test(secrets_test secrets_test.cpp)
foreach(target secrets_test secrets_test_macos)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE -Wl,-z,now)
  endif()
endforeach()
# A host program that defines some of the library's exported names itself.
tolvex_add_test(interposition_test interposition_test.cpp)
set_target_properties(interposition_test PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(interposition_test PRIVATE ${CMAKE_DL_LIBS})
if(TARGET interposition_test_macos)
  set_target_properties(interposition_test_macos PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(interposition_test_macos PRIVATE ${CMAKE_DL_LIBS})
endif()
# Each library header compiles alone, every export runs inside the boundary
# guard, no type is defined in two headers.
add_test(NAME library_sources COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/library_sources.sh ${CMAKE_SOURCE_DIR}
  ${CMAKE_CXX_COMPILER})

tolvex_add_linux_test(channel_test channel_test.cpp)  # the libusb back-end itself
tolvex_add_test(core_test core_test.cpp)
add_test(NAME exported_symbols COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.sh $<TARGET_FILE:TolvexSKF>)

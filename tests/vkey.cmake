# The virtual key and the virtual bus, driven through raw libusb calls; no library code.
add_executable(vkey_test ${CMAKE_CURRENT_SOURCE_DIR}/vkey_test.cpp)
target_link_libraries(vkey_test PRIVATE tolvex_vbus GTest::gtest_main OpenSSL::Crypto Threads::Threads)
gtest_discover_tests(vkey_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

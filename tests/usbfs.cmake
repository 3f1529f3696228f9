# The real-libusb tier: the library linked as a user links it, against Debian's
# libusb-1.0.so.0 (never the virtual bus: no tolvex_vbus here, so no RUNPATH to
# build/vbus), with the virtual keys behind an emulated usbfs. The executable
# re-executes itself under the umockdev preload (and the AddressSanitizer runtime
# in front of it in a sanitizer build).
add_executable(usbfs_test usbfs_test.cpp scenarios.cpp)
target_link_libraries(usbfs_test PRIVATE TolvexSKF tolvex_usbfs PkgConfig::LIBUSB GTest::gtest OpenSSL::Crypto
  Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(usbfs_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)
# In the sanitizer build the program is built, and its tests pass, but now and then
# the process aborts silently while exiting (umockdev's worker thread against the
# sanitizer runtime's exit), so there it is not registered.
if(NOT TOLVEX_SANITIZE)
  gtest_discover_tests(usbfs_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS usbfs)
endif()

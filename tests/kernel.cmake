# The real-kernel tier: the library as a user links it, on Debian's libusb-1.0,
# against a Debian 12 kernel's usbfs and usbhid under QEMU, the virtual keys
# plugged through vhci_hcd (vkey/usbip). scripts/kernel_guest.sh builds the guest
# around kernel_test and boots it once per CTest test. Plain build only: the
# sanitizer runtimes have no place in the guest, and the tier tests the kernel's
# behaviour, which they would not change.
if(TOLVEX_SANITIZE OR TOLVEX_SANITIZE_THREAD OR NOT TARGET tolvex_usbip)
  return()
endif()

add_executable(kernel_test kernel_test.cpp kernel_tier.cpp scenarios.cpp)
target_link_libraries(kernel_test PRIVATE TolvexSKF tolvex_usbip PkgConfig::LIBUSB GTest::gtest OpenSSL::Crypto
  Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(kernel_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)

set(TOLVEX_KERNEL_GUEST ${CMAKE_SOURCE_DIR}/scripts/kernel_guest.sh ${CMAKE_BINARY_DIR}/kernel-guest)
# One boot for the whole tier, with its own time-out: an exchange costs 0.2 to 0.7 s
# under TCG on a loaded 2-core machine (the no-leak road makes 50 here). The
# two-thread roads are left to the other tiers: what they test is the library's
# own lock between callers, which the kernel does not change, and here they would
# add some 1,000 exchanges.
add_test(NAME kernel.scenarios
  COMMAND ${TOLVEX_KERNEL_GUEST} $<TARGET_FILE:kernel_test> --gtest_filter=-KernelMeasure.*:*Two*)
set_tests_properties(kernel.scenarios PROPERTIES LABELS kernel TIMEOUT 1500 RESOURCE_LOCK kernel_guest
  SKIP_RETURN_CODE 77 ENVIRONMENT KERNEL_GUEST_SECONDS=1440)
# The cost of an exchange on this tier, only through `make bench`.
add_test(NAME kernel.bench COMMAND ${TOLVEX_KERNEL_GUEST} $<TARGET_FILE:kernel_test> --gtest_filter=KernelMeasure.*)
set_tests_properties(kernel.bench PROPERTIES LABELS bench TIMEOUT 600 RESOURCE_LOCK kernel_guest
  SKIP_RETURN_CODE 77)

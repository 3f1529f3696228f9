# The real-kernel tier: the library as a user links it, on Debian's libusb-1.0,
# against a Debian 12 kernel's usbfs and usbhid under QEMU, the virtual keys
# plugged through vhci_hcd (vkey/usbip). scripts/kernel_guest.sh builds the guest
# around kernel_test and boots it once per CTest test. Plain build only: the
# sanitizer runtimes have no place in the guest, and the tier tests the kernel's
# behaviour, which they would not change.
add_executable(kernel_test kernel_test.cpp kernel_tier.cpp scenarios.cpp)
target_link_libraries(kernel_test PRIVATE TolvexSKF tolvex_usbip PkgConfig::LIBUSB GTest::gtest OpenSSL::Crypto
  Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(kernel_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)

if(NOT TOLVEX_SANITIZE AND NOT TOLVEX_SANITIZE_THREAD)
  set(TOLVEX_KERNEL_GUEST ${CMAKE_SOURCE_DIR}/scripts/kernel_guest.sh ${CMAKE_BINARY_DIR}/kernel-guest)
  # One boot for the whole tier; its own time-out, above the suite's per-test one.
  add_test(NAME kernel.scenarios
    COMMAND ${TOLVEX_KERNEL_GUEST} $<TARGET_FILE:kernel_test> --gtest_filter=-KernelMeasure.*)
  set_tests_properties(kernel.scenarios PROPERTIES LABELS kernel TIMEOUT 600 RESOURCE_LOCK kernel_guest
    SKIP_RETURN_CODE 77)
  # The cost of an exchange on this tier, only through `make bench`.
  add_test(NAME kernel.bench COMMAND ${TOLVEX_KERNEL_GUEST} $<TARGET_FILE:kernel_test> --gtest_filter=KernelMeasure.*)
  set_tests_properties(kernel.bench PROPERTIES LABELS bench TIMEOUT 600 RESOURCE_LOCK kernel_guest
    SKIP_RETURN_CODE 77)
endif()

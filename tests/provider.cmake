# The OpenSSL provider in Debian's openssl command (plain build only: the
# command is not built with the sanitizer runtime).
if(TARGET tolvex-provider AND NOT TOLVEX_SANITIZE)
  add_test(NAME provider_openssl COMMAND ${CMAKE_SOURCE_DIR}/tests/provider_openssl_test.sh
    $<TARGET_FILE:tolvex-provider> $<TARGET_FILE:skftool> $<TARGET_FILE_DIR:tolvex_vbus>)
  set_tests_properties(provider_openssl PROPERTIES TIMEOUT 180)
endif()

# The provider in-process (plain and sanitizer builds), on the virtual bus in test mode.
if(TARGET tolvex-provider)
  add_executable(provider_test provider_test.cpp)
  target_link_libraries(provider_test PRIVATE tolvex_token tolvex_vbus GTest::gtest_main OpenSSL::Crypto)
  target_include_directories(provider_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(provider_test PRIVATE TOLVEX_PROVIDER_DIR="$<TARGET_FILE_DIR:tolvex-provider>")
  add_dependencies(provider_test tolvex-provider)
  gtest_discover_tests(provider_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()

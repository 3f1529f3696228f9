# The PKCS#11 module: its own tests (a client written here, in-process on the
# virtual bus, under the sanitizers too), and the real Debian clients against it
# (plain build only: the clients are not built with the sanitizer runtime).
if(TARGET tolvex-pkcs11)
  add_executable(pkcs11_module_test pkcs11_module_test.cpp)
  target_link_libraries(pkcs11_module_test PRIVATE TolvexSKF tolvex_vbus ${CMAKE_DL_LIBS}
    GTest::gtest_main OpenSSL::Crypto Threads::Threads)
  target_include_directories(pkcs11_module_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/pkcs11 ${P11KIT_INCLUDE_DIRS})
  target_compile_definitions(pkcs11_module_test PRIVATE TOLVEX_PKCS11_MODULE="$<TARGET_FILE:tolvex-pkcs11>")
  add_dependencies(pkcs11_module_test tolvex-pkcs11)
  gtest_discover_tests(pkcs11_module_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

  if(NOT TOLVEX_SANITIZE)
    add_test(NAME pkcs11_clients COMMAND ${CMAKE_SOURCE_DIR}/tests/pkcs11_clients_test.sh
      $<TARGET_FILE:tolvex-pkcs11> $<TARGET_FILE:skftool> $<TARGET_FILE_DIR:tolvex_vbus>)
    set_tests_properties(pkcs11_clients PROPERTIES TIMEOUT 180)
  endif()
endif()

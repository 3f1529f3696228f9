# Random numbers, session keys and SM4, digests, MACs and HMACs.
tolvex_add_test(sym_test sym_test.cpp)
tolvex_add_test(digest_test digest_test.cpp)
tolvex_add_test(mac_test mac_test.cpp)

# The key model's SM4 and hash-session commands on their own; no library code.
add_executable(vkey_sym_test ${CMAKE_CURRENT_SOURCE_DIR}/vkey_sym_test.cpp)
target_link_libraries(vkey_sym_test PRIVATE tolvex_vbus GTest::gtest_main OpenSSL::Crypto Threads::Threads)
gtest_discover_tests(vkey_sym_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

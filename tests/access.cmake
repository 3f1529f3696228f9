tolvex_add_test(access_test access_test.cpp)

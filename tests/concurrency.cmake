# Several callers on one key: threads with their own handles (both builds), and
# processes sharing the developer's virtual key through one state file. The
# process test that waits out the key's lock bound runs in the plain pass only.
tolvex_add_test(concurrency_test concurrency_test.cpp)
tolvex_add_linux_test(concurrency_process_test concurrency_process_test.cpp)
target_compile_definitions(concurrency_process_test PRIVATE TOLVEX_KEY_WAIT_MS=20000)
# It calls nothing of the bus's control API (that would put the bus in test
# mode); keep the drop-in libusb linked all the same, so the library binds to it.
target_link_options(concurrency_process_test PRIVATE -Wl,--no-as-needed)
